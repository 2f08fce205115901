// How a process the runtime started ended, in the words its messages use, and
// reading the small files /proc keeps of a process. Header-only: the runtime's
// channel and pinpad-check's test processes say a death the same way.
#pragma once

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace comrt::remote {

// "exited with status 3", "aborted (SIGABRT)", "was killed (SIGKILL)",
// "was killed by SIGSEGV (Segmentation fault)".
inline std::string describeEnd(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(signal);
        const std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
        if (signal == SIGABRT)
            return "aborted (" + name + ")";
        if (signal == SIGKILL)
            return "was killed (" + name + ")";
        return "was killed by " + name + " (" + strsignal(signal) + ")";
    }
    return "ended";
}

// A small file of /proc, whole, through read(): a stream's read of a process that is
// ending throws (ESRCH), and a process that just ended reads as empty.
inline std::string readProcFile(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

} // namespace comrt::remote
