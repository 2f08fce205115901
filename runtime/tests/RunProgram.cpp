/*
 * Forks and executes a program, collects its output through one pipe and then waits for it to end.
 * Standard output and standard error share that pipe, so they arrive in the order written. With an
 * empty argument vector or no pipe, the result keeps its default status.
 */
#include "RunProgram.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options)
{
    RunResult result;
    int out[2];
    // O_CLOEXEC closes both pipe ends at exec; the copies dup2 makes on 1 and 2 do not inherit the
    // flag and stay open.
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0)
        return result;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the vector by this null.
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (options.umask)
            ::umask(*options.umask);
        for (const auto& [name, value] : options.environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        if (options.user) {
            const gid_t group = *options.user;
            // Groups are changed before the user, because without root's rights the process could
            // no longer change them.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                ::setresuid(*options.user, *options.user, *options.user) != 0) {
                std::perror("cannot become the other user");
                ::_exit(126);
            }
        }
        ::execv(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    ssize_t n;
    // Read returns 0 once no write end is open, which is why the parent closed its own first.
    // Reading before waiting keeps a child from blocking on a full pipe.
    while ((n = ::read(out[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (pid > 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by signal 9 gives 128 + 9 = 137.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}
