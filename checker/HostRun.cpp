/*
 * Runs one group of checks in a separate process, so that a hang or crash there becomes a result
 * instead of ending the checker. The host sends tab-separated lines through a report pipe; each
 * complete line is turned into a record of the run, stamped with the current stage where it is a
 * call, a field or a description. A stage line is answered with GO on a second pipe. The call
 * named last and not yet done decides how long silence is allowed. The loop ends at end of file or
 * by a kill, and only then is the process reaped and its end put into words.
 */
#include "HostRun.h"

#include "Protocol.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace check {

namespace {

// A call other than the exchange that takes this long is taken for a hang.
constexpr int kCallBoundMs = 10000;

// Empty fields count: a finding without a hint ends in a tab.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        out.push_back(line.substr(from, tab - from));
    // The rest after the last tab is a field too, so n tabs give n + 1 fields; the size checks in
    // take() count on that.
    out.push_back(line.substr(from));
    return out;
}

// Read as unsigned because failure codes such as 80004005 have the top bit set; text that is no
// number gives 0, which is S_OK.
HRESULT parseHr(const std::string& text) { return static_cast<HRESULT>(std::strtoul(text.c_str(), nullptr, 16)); }

std::string describeEnd(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    // waitpid is called without WUNTRACED, so a process that did not exit was ended by a signal.
    const int signal = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(signal);
    const std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
    if (signal == SIGABRT)
        return "aborted (" + name + ")";
    return "was killed by " + name + " (" + strsignal(signal) + ")";
}

void take(HostRun& run, const std::string& line, std::string& stage, const HostSettings& settings, int control)
{
    const auto f = fields(line);
    if (f.empty())
        return;
    if (f[0] == "CALL" && f.size() >= 2) {
        // Stays set until the DONE line clears it, so after a hang or a death it still names the
        // call that never returned.
        run.inCall = f[1];
    } else if (f[0] == "DONE" && f.size() >= 5) {
        CallRecord c{f[1], parseHr(f[2]), std::atoll(f[3].c_str()), f[4].empty() ? '-' : f[4][0], 0, {}, {}};
        // Delay and description are optional: with fewer than seven fields they stay zero and
        // empty.
        if (f.size() >= 7) {
            c.delayMicros = std::atoll(f[5].c_str());
            c.description = fromHex(f[6]);
        }
        c.stage = stage;
        run.calls.push_back(std::move(c));
        run.inCall.clear();
    } else if (f[0] == "READ" && f.size() >= 4) {
        FieldRead r{f[1], static_cast<unsigned>(std::atoi(f[2].c_str())), false, false, 0, {}, stage};
        // The two-character prefix tells the kind: "n:" is a field that was not written and keeps
        // number 0, "t:" is text in hex, and after another prefix a decimal number follows.
        r.written = f[3].rfind("n:", 0) != 0;
        r.text = f[3].rfind("t:", 0) == 0;
        if (r.text)
            r.value = fromHex(f[3].substr(2));
        else if (r.written)
            r.number = std::atoll(f[3].c_str() + 2);
        run.fields.push_back(std::move(r));
    } else if (f[0] == "SAID" && f.size() >= 4) {
        run.descriptions.push_back({f[1], std::atoi(f[2].c_str()), fromHex(f[3]), stage});
    } else if (f[0] == "STAGE" && f.size() >= 2) {
        stage = f[1];
        // Runs before GO is written, so what the callback prepares is ready when the host reads
        // the answer.
        if (settings.onStage)
            settings.onStage(stage);
        if (control >= 0 && ::write(control, "GO\n", 3) != 3) {
            // The host is gone; its end is read from the report pipe.
        }
    } else if (f[0] == "FIND" && f.size() >= 7) {
        run.findings.push_back({f[1], f[2], f[3], parseHr(f[4]), f[5], f[6]});
    } else if (f[0] == "END") {
        // Without this line even an exit with status 0 counts as an early end, and runHost
        // describes it.
        run.ended = true;
    }
}

} // namespace

HostRun runHost(const std::string& group, const HostSettings& settings)
{
    HostRun run;
    int report[2], control[2];
    // Close-on-exec keeps the original pipe ends out of the host; the dup2 copies do not carry the
    // flag, so those two stay open.
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
        run.ending = std::string("could not be started: ") + std::strerror(errno);
        return run;
    }
    // Taken before the fork: if the checker dies before the child has asked for its death signal,
    // the child sees another parent and leaves.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0); // children the connector leaves behind go with the host
        ::dup2(report[1], kReportFd);
        ::dup2(control[0], kControlFd);
        ::dup2(2, 1); // what the connector prints stays apart from the checker's report
        ::setenv("COMRT_REGISTRY", settings.registry.c_str(), 1);
        // Set after the registry, so an entry of the same name here would replace it.
        for (const auto& [name, value] : settings.environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::execl(settings.program.c_str(), settings.program.c_str(), group.c_str(), nullptr);
        std::fprintf(stderr, "norbex-check: cannot run %s: %s\n", settings.program.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(control[0]);
    // Holds the unfinished tail of a line between reads, as a read may end in the middle of one.
    std::string pending, stage;
    auto lastChange = std::chrono::steady_clock::now();
    for (;;) {
        const bool inExchange = run.inCall == "NorbexInterface.Exchange";
        // The bound is on silence, not on the whole run: 60 s between calls, 10 s inside an
        // ordinary call, and for the exchange its own time-out plus a margin.
        const int bound = run.inCall.empty() ? 60000
                          : inExchange       ? settings.timeoutMs + kExchangeHangMarginMs
                                             : kCallBoundMs;
        const auto waited = std::chrono::steady_clock::now() - lastChange;
        // Worked out afresh on each pass, so an interrupted poll does not start the wait again: 4
        // s into a 10 s bound, 6000 ms are left.
        const int left =
            bound - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        pollfd p{report[0], POLLIN, 0};
        const int n = left <= 0 ? 0 : ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            run.hung = true;
            run.ending = inExchange ? "did not return within " + std::to_string(bound / 1000) + " s, " +
                                          std::to_string(kExchangeHangMarginMs / 1000) + " s past the time-out of " +
                                          std::to_string(settings.timeoutMs) + " ms it was given, and was killed"
                                    : "did not return within " + std::to_string(bound / 1000) + " s and was killed";
            ::kill(pid, SIGKILL);
            ::kill(-pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(report[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file comes once all copies of the write end are closed, which is why the parent
        // closed its own after the fork.
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            take(run, pending.substr(0, end), stage, settings, control[1]);
        lastChange = std::chrono::steady_clock::now();
    }
    ::close(report[0]);
    ::close(control[1]);
    // The control pipe is closed before this wait, so a host still waiting for GO reads end of
    // file and does not keep the checker here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(-pid, SIGKILL);
    // A hang has its text already; describing the status here would replace it with the checker's
    // own SIGKILL.
    if (!run.ended && !run.hung)
        run.ending = describeEnd(status);
    run.stage = stage;
    return run;
}

} // namespace check
