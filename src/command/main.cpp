// pinpad-check: the connection test of "Connection Test ", without a window:
// the same steps, connector, settings and log lines, for a station's timer, a
// fleet's monitoring and a connector's pipeline. It loads no widget library.
//
// Its output has the monitoring plugins' layout: the status line first, with
// its performance data, then the log lines as long output. The tests run in a
// child process (SessionProcess), so that the check outlives a connector that
// crashes in process, and a test that overruns its time is ended with all it
// started; a series then goes on with a fresh connector session.
#include "LineCapture.h"
#include "Report.h"
#include "ReportFile.h"
#include "SessionProcess.h"

#include "StrToIntDef.h"
#include "UConst.h"

#include <comrt/WideText.h>
#include <pintext/Visible.h>

#include "Registry.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = R"(Usage: pinpad-check [OPTION...]
Runs the connection test of the tester's "Connection Test " button: the
registered connector, its settings, the same steps and log lines.
  --terminal-id TEXT  the terminal id, by the window's integer rule (default 40000013)
  --com-port N        use serial port N, as "Use COM Port" ticked with N does
  --timeout SECONDS   bound each test (default 210: the exchange's 180 s and its set-up)
  --warn-ms MS        a test that passes slower than this is a WARNING
  --count N           run N tests in one connector session (default 1)
  --interval SECONDS  wait this long between them (default 0)
  --json              print one JSON object instead of the status and log lines
  --junit FILE        write JUnit XML too, one test case per test
  --metrics FILE      write node exporter text-file metrics too (replaced whole)
  --traffic           print the connector's line traffic after the log lines
  --pcap FILE         write the line traffic as a pcapng capture (readable by you only)
  --help, --version
The first line of output is the status line; the log lines follow.
Exit status: 0 OK, 1 WARNING, 2 CRITICAL (the terminal was not reached, or the
test failed), 3 UNKNOWN (the test could not run, a time-out, a usage error).
)";

struct Options {
    std::string terminalId = UConst::kTerminalIdPreset;
    bool useComPort = false;
    std::string comPort;
    int timeoutSeconds = 210;
    long long warnMs = 0;
    int count = 1;
    double intervalSeconds = 0;
    bool json = false;
    bool traffic = false;
    bool help = false, version = false;
    std::optional<std::string> junit, metrics, pcap;
    std::string error; // the first usage error
};

std::optional<long long> number(const char* text, long long least, long long most)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (!*text || *end || errno || v < least || v > most)
        return std::nullopt;
    return v;
}

std::optional<double> seconds(const char* text)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!*text || *end || !(v >= 0) || v > 86400)
        return std::nullopt;
    return v;
}

// Reads every option, also past a usage error: a valid --metrics still gets a report of it.
Options parse(int argc, char** argv)
{
    Options o;
    const auto refuse = [&](const std::string& why) {
        if (o.error.empty())
            o.error = why;
    };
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
        {"traffic", no_argument, nullptr, 'L'},
        {"pcap", required_argument, nullptr, 'P'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = ::getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 't':
            if (!IsIntegerText(optarg))
                refuse(std::string("--terminal-id \"") + optarg +
                       "\" is not a number by the window's rule (decimal, or hexadecimal after $, x, X, 0x or 0X, "
                       "in 32 bits, with an optional sign and nothing after it)");
            else
                o.terminalId = optarg;
            break;
        case 'p':
            if (!IsIntegerText(optarg)) {
                refuse(std::string("--com-port \"") + optarg +
                       "\" is not a port number the window takes (an integer in 32 bits)");
            } else {
                o.useComPort = true;
                o.comPort = optarg;
            }
            break;
        case 'T':
            if (const auto v = number(optarg, 1, 86400))
                o.timeoutSeconds = static_cast<int>(*v);
            else
                refuse("--timeout needs seconds, from 1 to 86400");
            break;
        case 'w':
            if (const auto v = number(optarg, 1, LLONG_MAX / 2))
                o.warnMs = *v;
            else
                refuse("--warn-ms needs milliseconds, from 1");
            break;
        case 'c':
            if (const auto v = number(optarg, 1, 1000000))
                o.count = static_cast<int>(*v);
            else
                refuse("--count needs a number of tests, from 1");
            break;
        case 'i':
            if (const auto v = seconds(optarg))
                o.intervalSeconds = *v;
            else
                refuse("--interval needs seconds");
            break;
        case 'j': o.json = true; break;
        case 'L': o.traffic = true; break;
        case 'J':
        case 'm':
        case 'P':
            if (!*optarg)
                refuse(std::string(c == 'J' ? "--junit" : c == 'm' ? "--metrics" : "--pcap") + " needs a file name");
            else
                (c == 'J' ? o.junit : c == 'm' ? o.metrics : o.pcap) = optarg;
            break;
        case 'h': o.help = true; break;
        case 'V': o.version = true; break;
        case ':': refuse(std::string(argv[optind - 1]) + " needs a value"); break;
        default:
            refuse(optopt ? std::string("unknown option -") + char(optopt)
                          : std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        refuse(std::string("unexpected argument ") + argv[optind]);
    return o;
}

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
void addShownLines(const std::string& text, std::vector<std::string>& lines)
{
    const std::string shown = comrt::toLocal8Bit(pintext::visible(comrt::fromLocal8Bit(text)));
    for (size_t from = 0;;) {
        const size_t end = shown.find('\n', from);
        lines.push_back(shown.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos)
            return;
        from = end + 1;
    }
}

// SIGTERM, SIGINT and SIGHUP reach the waits through a pipe.
int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;

void onSignal(int signal)
{
    g_signal = signal;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void catchSignals()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A test process that died must not take the command with it through its pipe.
    std::signal(SIGPIPE, SIG_IGN);
}

// Waits `seconds`, or less when a signal comes; false then.
bool waitBetween(double seconds)
{
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (g_signal)
            return false;
        if (left <= 0)
            return true;
        pollfd p{g_signalPipe[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    }
}

// How the test's process ended, for the verdict: it is the connector itself when that is loaded in process.
std::string deathWords(const std::string& how, const std::string& calling)
{
    const check::Connector connector = check::registeredConnector();
    const std::string who = connector.kind == "in process"
                                ? "The connector " + connector.path + ", loaded in the check's test process,"
                                : "The check's test process";
    return who + " " + how + (calling.empty() ? " between calls" : " during the call of " + calling);
}

// The files the check writes, each found out before any test runs.
struct Reports {
    std::optional<check::ReportFile> junit, metrics, pcap;
};

int64_t realtimeLessMonotonicNs()
{
    timespec real{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return (int64_t(real.tv_sec) - mono.tv_sec) * 1000000000 + (real.tv_nsec - mono.tv_nsec);
}

void writeReports(check::Check& check, const Reports& reports)
{
    std::string why;
    // JUnit and the capture first: the metrics' status then says whether they were written.
    if (reports.junit && !check::writeWhole(*reports.junit, check::junit(check), why))
        check.problems.push_back(why);
    if (reports.pcap) {
        std::vector<line::Traffic> tests;
        for (const check::Run& run : check.runs)
            tests.push_back(run.traffic);
        // A terminal's traffic may hold what nobody else is to read.
        if (!check::writeWhole(*reports.pcap, line::pcapng(tests, realtimeLessMonotonicNs()), why, 0600))
            check.problems.push_back(why);
    }
    double now = 0;
    nowIso(now);
    if (reports.metrics && !check::writeWhole(*reports.metrics, check::metrics(check, now), why))
        check.problems.push_back(why);
}

// Text of the long output, after the status line: Nagios takes whatever
// follows the first '|' of the output for performance data, so none is there.
// A '|' of a log line or of the line's traffic shows as U+00A6 (a broken bar;
// '?' where the locale's code page has none).
void printLong(const std::string& text)
{
    static const std::string bar = comrt::toLocal8Bit(u"\u00A6");
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text)
        if (c == '|')
            shown += bar;
        else
            shown += c;
    std::fputs(shown.c_str(), stdout);
}

void printTraffic(const check::Run& run) { printLong(check::trafficText(run)); }

// A failed write or close of standard output (a full disk, /dev/full, a closed
// descriptor) makes the run UNKNOWN, as coreutils' programs fail then.
int checkedStandardOutput(int status)
{
    // A write that failed before (the buffer was flushed while printing) left
    // only its flag; the close's own failure (the last flush) leaves errno.
    const bool failed = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fclose(stdout) != 0 || failed) {
        std::fprintf(stderr, "pinpad-check: write error on standard output: %s\n",
                     errno ? std::strerror(errno) : "the output was not written whole");
        return check::kUnknown;
    }
    return status;
}

// Writes the reports given, then the status line first; the log or each test's line
// after it; details on stderr.
int report(check::Check& check, const Options& options, const Reports& reports)
{
    writeReports(check, reports);
    for (const std::string& problem : check.problems)
        std::fprintf(stderr, "pinpad-check: %s\n", problem.c_str());
    for (const check::Run& run : check.runs)
        if (!run.refusal.empty())
            std::fprintf(stderr, "pinpad-check: the connector was refused: %s\n", run.refusal.c_str());
    if (options.json) {
        std::fputs(check::json(check).c_str(), stdout);
    } else {
        std::printf("%s\n", check::checkStatusLine(check).c_str());
        if (check.asked > 1) {
            // Each test's words; its time is in the summary's performance data.
            for (size_t i = 0; i < check.runs.size(); ++i) {
                const check::Run& run = check.runs[i];
                printLong("test " + std::to_string(i + 1) + ": PINPAD " + check::statusName(run.status) + " - " +
                          run.verdict + "\n");
                if (options.traffic)
                    printTraffic(run);
            }
        } else if (!check.runs.empty()) {
            for (const std::string& line : check.runs.front().lines)
                printLong(line + "\n");
            if (options.traffic)
                printTraffic(check.runs.front());
        }
    }
    return checkedStandardOutput(check.status());
}

// Why the runtime refuses to make the registered connector, with the mend
// norbex-check names, for a test whose connector was never made.
std::string refusalOf(const check::Run& run)
{
    const TestOutcome& o = run.outcome;
    if (o.initialised || o.initResult || run.timedOut || !run.death.empty())
        return {};
    const check::Connector connector = check::registeredConnector();
    if (connector.problem.empty() || connector.path.empty())
        return {};
    const std::string fix = comrt::registry::trustFix(connector.problem);
    return connector.problem + (fix.empty() ? "" : " (to mend: " + fix + ")");
}

} // namespace

int main(int argc, char** argv)
{
    // The log's 8-bit text is in the locale's encoding; numbers stay in the C locale.
    std::setlocale(LC_CTYPE, "");
    const Options options = parse(argc, argv);
    if (options.error.empty() && options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.error.empty() && options.version) {
        std::printf("pinpad-check %s\n", PINPAD_VERSION);
        return 0;
    }

    check::Check check;
    double startedUnix = 0;
    check.started = nowIso(startedUnix);
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    check.host = host;
    check.terminalId = options.terminalId;
    check.useComPort = options.useComPort;
    check.comPort = options.comPort;
    check.warnMs = options.warnMs;
    check.asked = options.count;

    // Found out before the test, so that none runs for a report that cannot be written.
    Reports reports;
    for (auto [given, file] : {std::pair{&options.junit, &reports.junit}, std::pair{&options.metrics, &reports.metrics},
                               std::pair{&options.pcap, &reports.pcap}}) {
        if (!*given)
            continue;
        std::string why;
        if (check::ReportFile f; check::resolveReport(**given, f, why))
            *file = f;
        else
            check.problems.push_back(why);
    }
    if (!options.error.empty())
        check.problems.insert(check.problems.begin(), options.error + " (see pinpad-check --help)");
    // A monitoring system still sees the run that could not run the test: its metrics say UNKNOWN.
    if (!check.problems.empty())
        return report(check, options, Reports{std::nullopt, reports.metrics, std::nullopt});
    // Only the JSON names the connector; looking it up opens and checks its files again.
    if (options.json)
        check.connector = check::registeredConnector();

    check::becomeSubreaper();
    catchSignals();
    const TestInputs inputs{options.terminalId, options.useComPort, options.comPort};
    const bool progress = !options.json && options.count > 1 && ::isatty(STDERR_FILENO);
    std::optional<check::SessionProcess> process;
    for (int i = 0; i < options.count && !g_signal; ++i) {
        if (i > 0 && options.intervalSeconds > 0 && !waitBetween(options.intervalSeconds))
            break;
        check::Run run;
        run.started = nowIso(run.startedUnix);
        const auto start = Clock::now();
        std::string why;
        if (!process) {
            process.emplace(inputs);
            if (!process->start(why)) {
                process.reset();
                run.outcome.failure = why;
                check::judge(run, options.warnMs, options.timeoutSeconds);
                check.runs.push_back(run);
                continue;
            }
        }
        check::TestSoFar soFar;
        const auto end = process->runOne(start + std::chrono::seconds(options.timeoutSeconds), g_signalPipe[0], soFar);
        for (const std::string& text : soFar.lines)
            addShownLines(text, run.lines);
        run.outcome = soFar.outcome;
        if (soFar.line) {
            run.traffic = soFar.line->read();
        } else {
            run.traffic.scope = line::Scope::NoRecord;
            run.traffic.why = "the connector's object was not made";
        }
        run.seconds = end == check::SessionProcess::End::Ended
                          ? soFar.seconds
                          : std::chrono::duration<double>(Clock::now() - start).count();
        run.timedOut = end == check::SessionProcess::End::TimedOut;
        if (end == check::SessionProcess::End::Died)
            run.death = deathWords(process->death(), soFar.calling);
        if (end != check::SessionProcess::End::Ended) {
            // The next test, if any, gets a fresh session: what a technician pressing again would get.
            process->kill();
            process.reset();
        }
        if (g_signal)
            break;
        run.refusal = refusalOf(run);
        check::judge(run, options.warnMs, options.timeoutSeconds);
        check.runs.push_back(run);
        if (progress) {
            const int failed = static_cast<int>(check.runs.size()) - check.passed();
            // A terminal sees one line of progress, and each failure on a line of its own.
            if (run.status > check::kWarning)
                std::fprintf(stderr, "\r\033[Ktest %d: %s\n", i + 1, check::statusLine(run, options.warnMs).c_str());
            std::fprintf(stderr, "\r\033[Ktest %d of %d: %d passed, %d failed", i + 1, options.count, check.passed(),
                         failed);
        }
    }
    if (progress)
        std::fputs("\r\033[K", stderr);
    process.reset();
    check::reapEnded();
    if (g_signal) {
        // The old reports stay whole: a check that was stopped replaces none of them.
        const char* abbrev = sigabbrev_np(g_signal);
        check.problems.push_back(std::string("the check was stopped by SIG") + (abbrev ? abbrev : "?") + " after " +
                                 std::to_string(check.runs.size()) + " of " + std::to_string(options.count) +
                                 " tests, and its reports were not written");
        return report(check, options, Reports{});
    }
    return report(check, options, reports);
}
