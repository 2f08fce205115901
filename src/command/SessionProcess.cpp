#include "SessionProcess.h"

#include "OutcomeCodec.h"
#include "WriteAll.h"
#include "remote/ProcessWords.h"

#include <comrt/comrt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace check {

namespace {

using comrt::remote::readProcFile;

// The test's side: its log goes to the command as frames, and what the test found
// so far before each connector call, so that it is kept whatever the call does.
// A command that went away ends the process.
class PipeLog final : public TestLog {
public:
    explicit PipeLog(int events) : m_events(events) {}
    void watch(const TConnectionTest* test) { m_test = test; }

    void AddToLog(const std::string& text) override { send(wire::Kind::Line, text); }
    void Calling(const char* call) override
    {
        if (call && m_test)
            sendOutcome(m_test->Outcome());
        send(wire::Kind::Calling, call ? call : "");
    }
    void LineRecordBegan(const line::Record& record) override
    {
        char text[64];
        std::snprintf(text, sizeof text, "%d %lld %d", record.fd(), static_cast<long long>(record.beganNs()),
                      static_cast<int>(record.scope()));
        send(wire::Kind::LineRecord, text);
    }
    void sendOutcome(const TestOutcome& outcome) { send(wire::Kind::Outcome, wire::encode(outcome)); }
    void send(wire::Kind kind, std::string_view payload)
    {
        if (!WriteAll(m_events, wire::frame(kind, payload)))
            ::_exit(0);
    }

private:
    int m_events;
    const TConnectionTest* m_test = nullptr;
};

[[noreturn]] void serve(int commands, int events, const TestInputs& inputs)
{
    // What the connector prints must not come before the command's status line.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        std::signal(signal, SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        PipeLog log(events);
        TConnectionTest test(log);
        log.watch(&test);
        for (char command = 0; ::read(commands, &command, 1) == 1 && command == 'R';) {
            const auto start = std::chrono::steady_clock::now();
            try {
                test.Run(inputs);
            } catch (...) {
                // In the outcome: what the window's error box would show.
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            log.sendOutcome(test.Outcome());
            char text[32];
            std::snprintf(text, sizeof text, "%.9f", seconds);
            log.send(wire::Kind::Ended, text);
        }
        // A failure inside DoDone leaves the references held; they go before the apartment.
        test.ClearVars();
    }
    CoUninitialize();
    std::fflush(nullptr);
    // Through exit(), so that the sanitizers' checks at exit run in this process too.
    std::exit(0);
}

// `root` and every process below it, found through each task's children.
std::vector<pid_t> treeOf(pid_t root)
{
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size() && tree.size() < 4096; ++i) {
        const std::string tasks = "/proc/" + std::to_string(tree[i]) + "/task/";
        // Every thread's children: a thread other than the main one may have started one.
        if (auto* dir = ::opendir(tasks.c_str())) {
            while (const dirent* task = ::readdir(dir)) {
                if (task->d_name[0] == '.')
                    continue;
                const std::string children = readProcFile(tasks + task->d_name + "/children");
                for (const char* at = children.c_str(); *at;) {
                    char* end = nullptr;
                    const long pid = std::strtol(at, &end, 10);
                    if (end == at)
                        break;
                    tree.push_back(static_cast<pid_t>(pid));
                    at = end;
                }
            }
            ::closedir(dir);
        }
    }
    return tree;
}

bool gone(pid_t pid)
{
    const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

} // namespace

void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void reapEnded()
{
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

bool SessionProcess::start(std::string& why)
{
    int commands[2], events[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) {
        why = std::string("cannot start the test's process: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(events, O_CLOEXEC) != 0) {
        why = std::string("cannot start the test's process: ") + std::strerror(errno);
        ::close(commands[0]);
        ::close(commands[1]);
        return false;
    }
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("cannot start the test's process: ") + std::strerror(errno);
        for (const int fd : {commands[0], commands[1], events[0], events[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0) {
        ::close(commands[1]);
        ::close(events[0]);
        // It ends with the command, however the command ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        serve(commands[0], events[1], m_inputs);
    }
    ::close(commands[0]);
    ::close(events[1]);
    m_pid = pid;
    m_commands = commands[1];
    m_events = events[0];
    m_death.clear();
    m_buffer.clear();
    return true;
}

bool SessionProcess::send(char command)
{
    return m_commands >= 0 && WriteAll(m_commands, std::string_view(&command, 1));
}

void SessionProcess::reaped(int status)
{
    m_death = comrt::remote::describeEnd(status);
    m_pid = -1;
    for (int* fd : {&m_commands, &m_events}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    // What it started and left (its connector's host) goes with it.
    reapEnded();
}

SessionProcess::End SessionProcess::runOne(Clock::time_point deadline, int stopFd, TestSoFar& soFar)
{
    soFar = TestSoFar{};
    if (m_pid < 0)
        return End::Died;
    send('R');
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return End::TimedOut;
        pollfd fds[2] = {{m_events, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready < 0 && errno != EINTR)
            return End::TimedOut;
        if (stopFd >= 0 && (fds[1].revents & POLLIN))
            return End::Stopped;
        if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(m_events, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            // Its end of the pipe closed: the process is ending; its status says how.
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped(status);
            return End::Died;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
        std::vector<wire::Frame> frames;
        if (!wire::takeFrames(m_buffer, frames)) {
            kill();
            m_death = "spoke out of turn on its pipe";
            return End::Died;
        }
        for (wire::Frame& f : frames) {
            switch (f.kind) {
            case wire::Kind::Line: soFar.lines.push_back(std::move(f.payload)); break;
            case wire::Kind::Calling: soFar.calling = std::move(f.payload); break;
            case wire::Kind::Outcome:
                if (auto outcome = wire::decode(f.payload)) {
                    soFar.outcome = std::move(*outcome);
                    break;
                }
                // Its lines so far stay; what it found cannot be known.
                kill();
                m_death = "sent a report that cannot be read";
                return End::Died;
            case wire::Kind::LineRecord: {
                int fd = -1, scope = 0;
                long long began = 0;
                if (std::sscanf(f.payload.c_str(), "%d %lld %d", &fd, &began, &scope) != 3)
                    break;
                // Opened again from here: what was recorded stays when the test's process is ended.
                const int own = fd < 0
                                    ? -1
                                    : ::open(("/proc/" + std::to_string(m_pid) + "/fd/" + std::to_string(fd)).c_str(),
                                             O_RDONLY | O_CLOEXEC);
                soFar.line = std::make_shared<line::Record>(line::Record::adopt(
                    own, began, fd >= 0 && own < 0 ? line::Scope::NoRecord : static_cast<line::Scope>(scope)));
                break;
            }
            case wire::Kind::Ended:
                soFar.seconds = std::strtod(f.payload.c_str(), nullptr);
                soFar.calling.clear();
                return End::Ended;
            }
        }
    }
}

void SessionProcess::end(int graceMs)
{
    if (m_pid < 0)
        return;
    ::close(m_commands);
    m_commands = -1;
    const auto until = Clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid || (got < 0 && errno != EINTR)) {
            reaped(status);
            return;
        }
        if (Clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill();
}

void SessionProcess::kill()
{
    if (m_pid < 0)
        return;
    // Stopped first, so that none of them starts another while the rest are found.
    std::vector<pid_t> tree = treeOf(m_pid);
    for (const pid_t pid : tree)
        ::kill(pid, SIGSTOP);
    tree = treeOf(m_pid);
    for (const pid_t pid : tree) {
        // A host leads a group of its own; what it started is in it.
        if (::getpgid(pid) == pid && pid != ::getpgrp())
            ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped(status);
    // The others were orphaned to this process (a subreaper) or reaped by their own parents.
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (const pid_t pid : tree) {
        while (pid != tree.front() && !gone(pid) && Clock::now() < until) {
            ::waitpid(pid, nullptr, WNOHANG);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::waitpid(pid, nullptr, WNOHANG);
    }
    reapEnded();
}

} // namespace check
