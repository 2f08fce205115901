// pinpad-check: the connection test of "Connection Test ", without a window:
// the same steps, connector, settings and log lines, for a station's timer, a
// fleet's monitoring and a connector's pipeline. It loads no widget library.
#include "Report.h"

#include "ConnectionTest.h"
#include "StrToIntDef.h"
#include "UConst.h"

#include <comrt/WideText.h>
#include <pintext/Visible.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <getopt.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The defaults named in this text are typed by hand: 210 repeats Options::timeoutSeconds, and the
// terminal id stands for UConst::kTerminalIdPreset. A change to either has to be made here as
// well.
constexpr const char* kUsage = R"(Usage: pinpad-check [OPTION...]
Runs the connection test of the tester's "Connection Test " button: the
registered connector, its settings, the same steps and log lines.
  --terminal-id TEXT  the terminal id, by the window's integer rule (default 40000013)
  --com-port N        use serial port N, as "Use COM Port" ticked with N does
  --timeout SECONDS   bound each test (default 210: the exchange's 180 s and its set-up)
  --warn-ms MS        a test that passes slower than this is a WARNING
  --count N           run N tests in one connector session (default 1)
  --interval SECONDS  wait this long between them (default 0)
  --json              print one JSON object instead of the log and status lines
  --junit FILE        write JUnit XML too, one test case per test
  --metrics FILE      write node exporter text-file metrics too (replaced whole)
  --help, --version
Exit status: 0 OK, 1 WARNING, 2 CRITICAL (the terminal was not reached, or the
test failed), 3 UNKNOWN (the test could not run, a time-out, a usage error).
)";

// The settings of one run, with the defaults that hold when an option is absent. Session keeps a
// reference to this object and reads it from the tests' thread without a lock, so nothing in it
// may change once the session has started.
struct Options {
    std::string terminalId = UConst::kTerminalIdPreset;
    bool useComPort = false;
    std::string comPort;
    int timeoutSeconds = 210;
    long long warnMs = 0;
    int count = 1;
    double intervalSeconds = 0;
    bool json = false;
    // An empty path means that report was not asked for.
    std::string junit, metrics;
};

// Returns the exit status so that main can report the error and leave in one statement. The
// message goes to stderr, which keeps stdout free for the log or the JSON.
int usageError(const std::string& why)
{
    std::fprintf(stderr, "pinpad-check: %s (see pinpad-check --help)\n", why.c_str());
    return check::kUnknown;
}

// Whether the window's integer rule takes `text` as a number (it gives any other text the default).
bool isInteger(const std::string& text) { return StrToIntDef(text, 0) == StrToIntDef(text, 1); }

// Takes the text only when all of it is one decimal number within the bounds: "30" gives 30, while
// "30s" stops at the "s" and gives nothing, as does an empty text.
std::optional<long long> number(const char* text, long long least, long long most)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (!*text || *end || errno || v < least || v > most)
        return std::nullopt;
    return v;
}

// Fractions are accepted, so "0.5" is half a second. The comparison is written as !(v >= 0)
// because NaN fails every comparison and would slip past v < 0; infinity falls to the upper bound
// of one day.
std::optional<double> seconds(const char* text)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!*text || *end || !(v >= 0) || v > 86400)
        return std::nullopt;
    return v;
}

// Gives the same instant twice, as UTC text and through `unix` as seconds since the epoch. Both
// come from one reading of the clock, so they cannot disagree.
std::string nowIso(double& unix)
{
    const auto now = std::chrono::system_clock::now();
    unix = std::chrono::duration<double>(now.time_since_epoch()).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A log line as the window shows it, in the locale's encoding: the lines it
// makes (a CR LF in it starts another), each character made visible.
std::vector<std::string> shownLines(const std::string& text)
{
    const std::string shown = comrt::toLocal8Bit(pintext::visible(comrt::fromLocal8Bit(text)));
    std::vector<std::string> lines;
    // A text without a line break gives one line, even when it is empty, and a break at the end
    // gives an empty last line: "a\nb" becomes "a" and "b", "a\n" becomes "a" and "".
    for (size_t from = 0;;) {
        const size_t end = shown.find('\n', from);
        lines.push_back(shown.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos)
            return lines;
        from = end + 1;
    }
}

// The tests' thread and what it shares with the main one, which watches the time.
class Session final : public TestLog {
public:
    // Keeps a reference to `options`, not a copy, so the caller's object has to outlive the
    // session and its thread.
    Session(const Options& options, bool printLines) : m_options(options), m_printLines(printLines) {}

    // Runs on the tests' thread. The text is converted before the lock is taken, so the main
    // thread is held up only while the finished lines are stored and printed.
    void AddToLog(const std::string& text) override
    {
        const std::vector<std::string> lines = shownLines(text);
        std::lock_guard lock(m_mutex);
        for (const std::string& line : lines) {
            m_current.lines.push_back(line);
            if (m_printLines)
                std::printf("%s\n", line.c_str());
        }
        // Into a pipe or a file stdout is buffered in blocks; without the flush a reader would see
        // nothing while a connector call holds the test up.
        if (m_printLines)
            std::fflush(stdout);
    }

    // Kept apart from the constructor because runAll uses the mutex, the condition and the
    // counters, which are declared after m_thread and must exist before the thread runs.
    void start()
    {
        m_thread = std::thread([this] { runAll(); });
    }
    // Has to be called before the session is destroyed, since destroying a std::thread that is
    // still joinable ends the program. The one way round it is leaving by _exit, as main does
    // after a time-out.
    void join() { m_thread.join(); }

    // Waits for the next test to end, or for its bound to pass (then it is returned as timed out).
    check::Run next()
    {
        std::unique_lock lock(m_mutex);
        // This wait has no bound: the pause of --interval comes before m_begun is raised, so it
        // does not count against the test's time.
        m_changed.wait(lock, [&] { return m_begun > m_taken; });
        const auto deadline = m_startedAt + std::chrono::seconds(m_options.timeoutSeconds);
        // wait_until returns the condition's last value, so a test that has finished by the time
        // the deadline is noticed still counts as finished. The deadline is on the steady clock,
        // which a change of the system time does not move.
        if (!m_changed.wait_until(lock, deadline, [&] { return m_finished > m_taken; })) {
            // The copy carries the log lines gathered so far, which show how far the test got.
            // m_taken stays as it was, so a time-out is final for the session and the caller is
            // expected to stop asking.
            check::Run timedOut = m_current;
            timedOut.timedOut = true;
            timedOut.seconds = std::chrono::duration<double>(Clock::now() - m_startedAt).count();
            return timedOut;
        }
        ++m_taken;
        return m_done;
    }

private:
    void runAll()
    {
        // The apartment belongs to the thread that joins it, so joining, every connector call and
        // CoUninitialize all happen in this function.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            // The inner block destroys the test object before CoUninitialize below; interface
            // references must not outlive the apartment.
            TConnectionTest test(*this);
            for (int i = 0; i < m_options.count; ++i) {
                // The pause stands between tests, not before the first: three tests at an interval
                // of 10 pause twice, 20 seconds in all.
                if (i > 0 && m_options.intervalSeconds > 0)
                    std::this_thread::sleep_for(std::chrono::duration<double>(m_options.intervalSeconds));
                {
                    // The fresh record, its start time and the raised counter change under one
                    // lock. If m_begun rose first, next() could work out its deadline from the
                    // previous test's start.
                    std::lock_guard lock(m_mutex);
                    m_current = check::Run{};
                    m_current.started = nowIso(m_current.startedUnix);
                    m_startedAt = Clock::now();
                    ++m_begun;
                }
                m_changed.notify_all();
                const auto start = Clock::now();
                // An exception that left the thread's function would end the whole program, so it
                // stops here and the loop goes on to the next test.
                try {
                    test.Run({m_options.terminalId, m_options.useComPort, m_options.comPort});
                } catch (...) {
                    // Recorded in the outcome: what the window's error box would show.
                }
                std::lock_guard lock(m_mutex);
                m_current.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                m_current.outcome = test.Outcome();
                // Stored before m_finished is raised, because the counter is what tells next()
                // that there is a result to return. The copy is separate since the next test
                // clears m_current.
                m_done = m_current;
                ++m_finished;
                m_changed.notify_all();
            }
            // A failure inside DoDone leaves the references held; they go before the apartment.
            test.ClearVars();
        }
        CoUninitialize();
    }

    const Options& m_options;
    const bool m_printLines;
    std::thread m_thread;
    // Guards the two runs, the start time and the three counters below, which both threads use.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    check::Run m_current, m_done;
    Clock::time_point m_startedAt;
    // The tests' thread raises m_begun and m_finished, next() raises m_taken. A test is under way
    // while m_begun is ahead of m_finished.
    int m_begun = 0, m_finished = 0, m_taken = 0;
};

// Ends every process this one started (the connectors' hosts, which lead groups
// of their own) and waits for them: nothing of the test is left running.
void endChildren()
{
    // The kernel lists children under the thread that started them. The connector runs on the
    // session's thread, so looking at the main thread alone would miss its host.
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        // The negative pid reaches the whole group the child leads; the second call covers a child
        // that leads none, for which the first one fails.
        for (pid_t pid; children >> pid;) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    ::closedir(tasks);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// A failure of one report does not keep the other from being written. The result is false when
// either failed, and main then exits with UNKNOWN even if the tests passed.
bool writeReports(const check::Check& check, const Options& options)
{
    bool ok = true;
    std::string why;
    double now = 0;
    // Only the number is wanted here, for the metrics; the returned text is dropped.
    nowIso(now);
    if (!options.metrics.empty() && !check::writeWhole(options.metrics, check::metrics(check, now), why)) {
        std::fprintf(stderr, "pinpad-check: %s\n", why.c_str());
        ok = false;
    }
    if (!options.junit.empty() && !check::writeWhole(options.junit, check::junit(check), why)) {
        std::fprintf(stderr, "pinpad-check: %s\n", why.c_str());
        ok = false;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // The log's 8-bit text is in the locale's encoding; numbers stay in the C locale.
    std::setlocale(LC_CTYPE, "");
    Options options;
    const option longOptions[] = {
        {"terminal-id", required_argument, nullptr, 't'},
        {"com-port", required_argument, nullptr, 'p'},
        {"timeout", required_argument, nullptr, 'T'},
        {"warn-ms", required_argument, nullptr, 'w'},
        {"count", required_argument, nullptr, 'c'},
        {"interval", required_argument, nullptr, 'i'},
        {"json", no_argument, nullptr, 'j'},
        {"junit", required_argument, nullptr, 'J'},
        {"metrics", required_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt's own messages are turned off, and the ":" that opens the short options makes a
    // missing value come back as ':' instead of '?', so the two errors get different messages
    // below.
    opterr = 0;
    for (int c; (c = ::getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 't':
            // Refused here because StrToIntDef would silently put its default in place of a bad
            // text. isInteger parses with the defaults 0 and 1: "abc" gives two different results,
            // while a number gives the same one twice.
            if (!isInteger(optarg))
                return usageError(std::string("--terminal-id \"") + optarg +
                                  "\" is not a number the window takes (decimal, or hex after $ or 0x, in 32 bits)");
            options.terminalId = optarg;
            break;
        case 'p':
            if (!isInteger(optarg))
                return usageError(std::string("--com-port \"") + optarg +
                                  "\" is not a port number the window takes (an integer in 32 bits)");
            // Naming a port also switches its use on; there is no separate option for the tick.
            options.useComPort = true;
            options.comPort = optarg;
            break;
        case 'T':
            if (const auto v = number(optarg, 1, 86400))
                options.timeoutSeconds = static_cast<int>(*v);
            else
                return usageError("--timeout needs seconds, from 1 to 86400");
            break;
        case 'w':
            if (const auto v = number(optarg, 1, LLONG_MAX / 2))
                options.warnMs = *v;
            else
                return usageError("--warn-ms needs milliseconds");
            break;
        case 'c':
            if (const auto v = number(optarg, 1, 1000000))
                options.count = static_cast<int>(*v);
            else
                return usageError("--count needs a number of tests, from 1");
            break;
        case 'i':
            if (const auto v = seconds(optarg))
                options.intervalSeconds = *v;
            else
                return usageError("--interval needs seconds");
            break;
        case 'j': options.json = true; break;
        case 'J': options.junit = optarg; break;
        case 'm': options.metrics = optarg; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::printf("pinpad-check %s\n", PINPAD_VERSION); return 0;
        case ':': return usageError(std::string(argv[optind - 1]) + " needs a value");
        default:
            // For an unknown short option getopt_long leaves its character in optopt; for an
            // unknown long one optopt is 0 and the word is taken from argv.
            return usageError(optopt ? std::string("unknown option -") + char(optopt)
                                     : std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        return usageError(std::string("unexpected argument ") + argv[optind]);
    // Found out before the test, so that none runs for a report that cannot be written.
    for (const std::string* path : {&options.metrics, &options.junit}) {
        std::string why;
        if (!path->empty() && !check::writable(*path, why)) {
            std::fprintf(stderr, "pinpad-check: %s\n", why.c_str());
            return check::kUnknown;
        }
    }

    check::Check check;
    // The array starts as zeros and gethostname is given one byte less, so the text stays
    // terminated even if a long name is cut off.
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    check.host = host;
    // Only the JSON names the connector; looking it up opens and checks its files again.
    if (options.json)
        check.connector = check::registeredConnector();
    check.terminalId = options.terminalId;
    check.useComPort = options.useComPort;
    check.comPort = options.comPort;
    check.warnMs = options.warnMs;

    const bool many = options.count > 1;
    const bool terminal = ::isatty(STDOUT_FILENO);
    int failed = 0;
    // The log is printed line by line only for a single test without --json. JSON output has to be
    // the only thing on stdout, and several tests get a line or a progress count each instead.
    Session session(options, !options.json && !many);
    session.start();
    for (int i = 0; i < options.count; ++i) {
        check::Run run = session.next();
        // Comes before the run is stored and printed, because the failure count and the status
        // line below rely on the judged status.
        check::judge(run, options.warnMs, options.timeoutSeconds);
        check.runs.push_back(run);
        // The comparison adds 0 or 1. A WARNING counts as passed; CRITICAL and UNKNOWN count as
        // failed.
        failed += run.status > check::kWarning;
        if (!options.json) {
            const std::string line = check::statusLine(run, options.warnMs);
            if (!many) {
                std::printf("%s\n", line.c_str());
            } else if (terminal) {
                // A terminal sees one line of progress; a failure stays on a line of its own.
                if (run.status > check::kWarning)
                    std::printf("\r\033[Ktest %d: %s\n", i + 1, line.c_str());
                // No line break follows, so the next test overwrites this line. With 5 tests,
                // after the third and one failure, it reads "test 3 of 5: 2 passed, 1 failed".
                std::printf("\r\033[Ktest %d of %d: %d passed, %d failed", i + 1, options.count, i + 1 - failed,
                            failed);
            } else {
                std::printf("test %d: %s\n", i + 1, line.c_str());
            }
            std::fflush(stdout);
        }
        if (run.timedOut) {
            // The test cannot be ended from here: its connector (and its host) end with this process.
            if (many && !options.json)
                std::printf("%s%s\n", terminal ? "\n" : "", check::summaryLine(check).c_str());
            if (options.json)
                std::fputs(check::json(check).c_str(), stdout);
            std::fflush(stdout);
            writeReports(check, options);
            endChildren();
            // _exit does not flush the standard streams, so it is done here. It also skips the
            // session's destructor, which could not run while the tests' thread is still joinable.
            std::fflush(nullptr);
            ::_exit(check::kUnknown);
        }
    }
    // The last result is handed over before the thread has released the connector and left its
    // apartment; this waits for both.
    session.join();
    if (options.json)
        std::fputs(check::json(check).c_str(), stdout);
    else if (many)
        std::printf("%s%s\n", terminal ? "\n" : "", check::summaryLine(check).c_str());
    std::fflush(stdout);
    const bool written = writeReports(check, options);
    return written ? check.worst() : check::kUnknown;
}
