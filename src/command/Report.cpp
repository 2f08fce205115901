/*
 * Judges a run and renders a whole check as a Nagios status line, JSON, JUnit XML or gauges in the
 * Prometheus text format. judge must come first: it writes the status and verdict that the
 * renderers and Check::worst, status and passed then read. The renderers leave the check as it is
 * and share timesOf for durations and a few escaping helpers for text. Verdicts, deaths and log
 * lines are held as local 8-bit text, so JSON and XML pass them through utf8 before escaping,
 * while the status line takes the verdict unconverted.
 */
#include "Report.h"

#include "Registry.h"

#include <norbex/Contract.h>

#include "StrToIntDef.h"
#include "UConst.h"

#include <comrt/WideText.h>
#include <pintext/Utf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace check {

namespace {

// The format must take exactly one double; a result of more than 63 characters is cut.
std::string printf(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// For local 8-bit text only: it goes through wide text to UTF-8, so text that is already UTF-8
// must not be passed here or its non-ASCII characters would be converted twice.
std::string utf8(const std::string& local) { return pintext::toUtf8(comrt::fromLocal8Bit(local)); }

// A connector's text inside a status line: one line, never a '|', which starts
// the performance data, and never a ';', which Nagios shows as ':'.
std::string oneLine(std::string text)
{
    // One character replaces one, so the length stays the same and a "\r\n" becomes two spaces.
    for (char& c : text)
        if (c == '|')
            c = '/';
        else if (c == ';')
            c = ',';
        else if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// Only the description is made safe for one line here; what is built by judge from fixed words and
// numbers.
std::string withDescription(const std::string& what, const std::string& description)
{
    return description.empty() ? what : what + ": " + oneLine(description);
}

// Adding 0.5 before the cut rounds to the nearest millisecond: 1.2346 s gives 1235. That holds for
// times of zero or more, as the cast cuts towards zero.
long long ms(double seconds) { return static_cast<long long>(seconds * 1000 + 0.5); }

// Returns the text with its quotes, ready to be placed as a JSON value. The input must be UTF-8,
// because bytes from 0x80 up are copied unchanged.
std::string jsonString(const std::string& utf8Text)
{
    std::string out = "\"";
    // Unsigned, so that the bytes of a multi-byte character do not look negative and fall under
    // the test for control characters below.
    for (const unsigned char c : utf8Text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string jsonString16(std::u16string_view text) { return jsonString(pintext::toUtf8(text)); }

// An absent value becomes a bare null, so that a reader can tell it from a result code of 0.
template <class T>
std::string jsonOptional(const std::optional<T>& value)
{
    return value ? std::to_string(*value) : "null";
}

// XML 1.0 text: escaped, and every code point it cannot hold written visibly,
// as the log shows them: a C0 control as its control picture, U+FFFE and
// U+FFFF (valid UTF-8, no XML character) as <U+FFFE>, <U+FFFF>.
std::string xml(const std::string& utf8Text)
{
    std::string out;
    // A lower bound only: each escape makes the text longer than its input.
    out.reserve(utf8Text.size());
    for (size_t i = 0; i < utf8Text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8Text[i]);
        // The apostrophe is not escaped, so an attribute that takes this text must stand in double
        // quotes, as those in junit do.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // A '\r' is drawn as well, since an XML parser would otherwise turn it into a newline.
            // The last byte is 0x80 + c: 0x07 becomes E2 90 87, which is U+2407.
            if (c < 0x20 && c != '\t' && c != '\n') {
                // U+2400 + c, in UTF-8.
                out += "\xE2\x90";
                out += static_cast<char>(0x80 + c);
            } else if (c == 0xEF && i + 2 < utf8Text.size() && static_cast<unsigned char>(utf8Text[i + 1]) == 0xBF &&
                       (static_cast<unsigned char>(utf8Text[i + 2]) & 0xFE) == 0xBE) {
                // U+FFFE is EF BF BE and U+FFFF is EF BF BF, so the mask 0xFE above matches both
                // and the last byte tells them apart. The angle brackets are written as entities
                // because this output is not escaped again.
                out += static_cast<unsigned char>(utf8Text[i + 2]) == 0xBE ? "&lt;U+FFFE&gt;" : "&lt;U+FFFF&gt;";
                // Skips the two other bytes of the character; the loop's own step passes the
                // first.
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Durations in seconds; all zero when there was no run, so a caller that must tell the two apart
// has to look at the runs.
struct Times {
    double min = 0, median = 0, max = 0;
};
// Sorts a copy of the durations, so the runs keep the order in which they are reported.
Times timesOf(const std::vector<Run>& runs)
{
    std::vector<double> seconds;
    for (const Run& r : runs)
        seconds.push_back(r.seconds);
    if (seconds.empty())
        return {};
    std::sort(seconds.begin(), seconds.end());
    const size_t n = seconds.size();
    // An even count has no middle value, so the two around the middle are averaged: 0.8, 1.0, 1.4
    // and 3.0 give 1.2.
    const double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    return {seconds.front(), median, seconds.back()};
}

// The separator depends on whether anything has been written yet, so empty texts at the front
// leave no separator behind. Each text passes oneLine, which makes the result fit for a status
// line.
std::string joined(const std::vector<std::string>& texts, const char* between)
{
    std::string out;
    for (const std::string& t : texts)
        out += (out.empty() ? "" : between) + oneLine(t);
    return out;
}

// The canonical decimal the test sends for the terminal id, and the port it sets, as the window's rule reads them.
std::string terminalSent(const Check& check)
{
    return std::to_string(StrToIntDef(check.terminalId, UConst::kDefaultTerminalId));
}
int portSet(const Check& check) { return StrToIntDef(check.comPort, UConst::kDefaultComPort); }

} // namespace

// A value outside the first three reads as UNKNOWN, so no status is left without a name.
const char* statusName(int status)
{
    switch (status) {
    case kOk: return "OK";
    case kWarning: return "WARNING";
    case kCritical: return "CRITICAL";
    default: return "UNKNOWN";
    }
}

// Sets the run's status and verdict from what the test reported. The first branch that fits wins,
// so the order matters: an end from outside (timeout, death) comes before the outcome, which may
// then be incomplete, and within the outcome the start of the connector comes before the exchange,
// and the exchange before the response. CRITICAL is kept for a non-zero code from the connector
// itself; whatever kept the test from giving an answer is UNKNOWN.
void judge(Run& run, long long warnMs, int timeoutSeconds)
{
    const TestOutcome& o = run.outcome;
    if (run.timedOut) {
        run.status = kUnknown;
        run.verdict =
            "the test did not end within " + std::to_string(timeoutSeconds) + " s, and its connector was ended";
    } else if (!run.death.empty()) {
        run.status = kUnknown;
        run.verdict = "the test could not run to its end: " + oneLine(run.death);
    } else if (!o.initialised && o.initResult && *o.initResult != 0) {
        run.status = kCritical;
        run.verdict = withDescription("the connector did not start: InitResources = " + std::to_string(*o.initResult),
                                      o.errorDescription);
    } else if (!o.initialised && o.channelResult && *o.channelResult != 0) {
        run.status = kCritical;
        run.verdict = withDescription("the connector cannot use serial port " + std::to_string(o.comPort.value_or(0)) +
                                          ": SetChannelTerminalParam = " + std::to_string(*o.channelResult),
                                      o.errorDescription);
    } else if (!o.initialised) {
        // Reached when the start failed without a non-zero code from either call, so the only
        // explanation left is the recorded failure and, if there was one, the refusal.
        run.status = kUnknown;
        run.verdict = "the test could not run: " +
                      (o.failure.empty() ? std::string("its process gave no reason") : oneLine(o.failure)) +
                      (run.refusal.empty() ? "" : ", because " + oneLine(run.refusal));
    } else if (o.failureEscaped) {
        run.status = kUnknown;
        // The first failure says what happened (a host that died in the exchange); the window shows the last.
        run.verdict = "the test could not run to its end: " +
                      oneLine(o.replacedFailure.empty() ? o.failure : o.replacedFailure + ", then " + o.failure);
    } else if (o.exchangeResult && *o.exchangeResult != 0) {
        run.status = kCritical;
        run.verdict = withDescription("the terminal was not reached: Exchange = " + std::to_string(*o.exchangeResult),
                                      o.errorDescription);
    } else if (o.parsed) {
        // The limit is compared with the rounded time that the verdict prints, so the two cannot
        // contradict each other: with a limit of 1500, a run of 1.5004 s counts as 1500 ms and is
        // OK, while 1501 ms is a WARNING. A limit of 0 or less turns the warning off.
        const long long took = ms(run.seconds);
        run.status = warnMs > 0 && took > warnMs ? kWarning : kOk;
        run.verdict = "connection test passed in " + std::to_string(took) + " ms" +
                      (run.status == kWarning ? ", slower than " + std::to_string(warnMs) + " ms" : "");
    } else {
        // Left for a test that started and reported no error but has no parsed response either.
        run.status = kUnknown;
        run.verdict = "the test did not run to its end";
    }
}

// Describes the registry entry of the connector without starting it. A failed lookup is not thrown
// but told in problem, and the fields that the lookup did fill are still returned with it.
Connector registeredConnector()
{
    Connector c;
    c.clsid = comrt::toString(CLASS_NorbexLink);
    const auto lookup = comrt::registry::find(CLASS_NorbexLink);
    c.entry = lookup.entry;
    c.path = lookup.library;
    if (lookup.status != S_OK) {
        // The status text can be null, so the reason falls back in steps: the lookup's own
        // problem, then the text for its status, then "not found".
        const char* text = CoGetStatusText(lookup.status);
        c.problem = lookup.problem.empty() ? (text ? text : "not found") : lookup.problem;
    }
    // An entry that was read names its kind, also when what it names is refused.
    if (c.path.empty())
        return c;
    switch (lookup.served) {
    case comrt::registry::Served::InProcess: c.kind = "in process"; break;
    case comrt::registry::Served::Hosted: c.kind = "out of process"; break;
    case comrt::registry::Served::Server: c.kind = "server program"; break;
    case comrt::registry::Served::Wine: {
        // Takes the kind from the start of the entry line, so that the report uses the same word
        // as the entry. Without a '=' the whole line would be taken.
        const std::string line =
            comrt::registry::entryLine({lookup.served, lookup.library, lookup.wineHost, lookup.dotnet});
        c.kind = line.substr(0, line.find('=')); // wine, wine32, wine-dotnet, wine32-dotnet
        break;
    }
    }
    return c;
}

// Relies on the statuses rising from OK over WARNING and CRITICAL to UNKNOWN, so one UNKNOWN run
// outweighs a CRITICAL one. No run at all is UNKNOWN, not OK.
int Check::worst() const
{
    int worst = kOk;
    for (const Run& r : runs)
        worst = std::max(worst, r.status);
    return runs.empty() ? kUnknown : worst;
}

// A problem of the check itself makes it UNKNOWN even if each test passed.
int Check::status() const { return problems.empty() ? worst() : kUnknown; }

// A run that was only too slow counts as passed here, and so in the summary line, the JSON and the
// gauges, whereas junit lists it among the failures.
int Check::passed() const
{
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), [](const Run& r) { return r.status <= kWarning; }));
}

// The part after the '|' is performance data in the order value, warning, critical, minimum. A
// passed run of 1.234 s with a limit of 1000 ms ends in "time=1.234s;1.000;;0"; without a limit
// the warning field stays empty but keeps its semicolon.
std::string statusLine(const Run& run, long long warnMs)
{
    return std::string("PINPAD ") + statusName(run.status) + " - " + run.verdict +
           " | time=" + printf("%.3f", run.seconds) + "s;" + (warnMs > 0 ? printf("%.3f", double(warnMs) / 1000) : "") +
           ";;0";
}

// Sums up several runs in one line. With no run the times would read as 0, which is why
// checkStatusLine calls this only when there is at least one.
std::string summaryLine(const Check& check)
{
    const int total = static_cast<int>(check.runs.size());
    const int good = check.passed();
    const Times t = timesOf(check.runs);
    // Follows a count with empty warning and critical fields, the minimum 0 and the maximum asked:
    // two passed of three asked gives "passed=2;;;0;3".
    const std::string count = ";;;0;" + std::to_string(check.asked);
    const std::string warn = check.warnMs > 0 ? printf("%.3f", double(check.warnMs) / 1000) : "";
    // Names both numbers when fewer tests ran than were asked for: one success in two runs of
    // three asked reads "1 of 2 (of 3 asked) connection tests passed, 1 failed".
    const std::string ran = total == check.asked
                                ? std::to_string(total)
                                : std::to_string(total) + " (of " + std::to_string(check.asked) + " asked)";
    return std::string("PINPAD ") + statusName(check.status()) + " - " +
           (check.problems.empty() ? "" : joined(check.problems, " / ") + " / ") + std::to_string(good) + " of " + ran +
           " connection tests passed, " + std::to_string(total - good) + " failed, " + std::to_string(ms(t.min)) + "/" +
           std::to_string(ms(t.median)) + "/" + std::to_string(ms(t.max)) +
           " ms min/median/max | passed=" + std::to_string(good) + count + " failed=" + std::to_string(total - good) +
           count + " time_min=" + printf("%.3f", t.min) + "s;" + warn + ";;0 time_median=" + printf("%.3f", t.median) +
           "s;" + warn + ";;0 time_max=" + printf("%.3f", t.max) + "s;" + warn + ";;0";
}

// Picks the form of the line: a summary when several tests were asked for and at least one ran, a
// plain reason when none ran, and otherwise the line of the single run. Each form shows the status
// that Check::status gives.
std::string checkStatusLine(const Check& check)
{
    if (check.asked > 1 && !check.runs.empty())
        return summaryLine(check);
    if (check.runs.empty())
        return std::string("PINPAD UNKNOWN - ") +
               (check.problems.empty() ? "no test ran" : joined(check.problems, " / "));
    const Run& run = check.runs.front();
    if (check.problems.empty())
        return statusLine(run, check.warnMs);
    // Works on a copy, so that the run keeps its own status and verdict for the other reports. The
    // line turns UNKNOWN because of the problems, and the test's own verdict follows them.
    Run reported = run;
    reported.status = kUnknown;
    reported.verdict = joined(check.problems, " / ") + " / the test: " + run.verdict;
    return statusLine(reported, check.warnMs);
}

namespace {

// Nanoseconds become seconds with six decimals, so 1500000000 gives 1.500000; an absent time is
// null.
std::string jsonSeconds(const std::optional<int64_t>& ns)
{
    return ns ? printf("%.6f", double(*ns) / 1e9) : std::string("null");
}

// Writes one run's line traffic as a JSON object: first the totals and times from summarize, then
// the single events from rows.
std::string jsonTraffic(const line::Traffic& t)
{
    const line::Summary s = line::summarize(t);
    std::string out =
        "{\"recorded\": " + std::string(t.scope == line::Scope::Recorded ? "true" : "false") +
        ", \"summary\": " + jsonString(s.sentence) + ",\n      \"sent_bytes\": " + std::to_string(s.sent) +
        ", \"received_bytes\": " + std::to_string(s.received) + ", \"writes\": " + std::to_string(s.sends) +
        ", \"reads\": " + std::to_string(s.receives) + ", \"connections\": " + std::to_string(s.connections) +
        ", \"endpoint\": " + (s.endpoint.empty() ? std::string("null") : jsonString(s.endpoint)) +
        ", \"connect_seconds\": " + jsonSeconds(s.connectNs) +
        ", \"connect_error\": " + (s.connectError ? jsonString(std::strerror(*s.connectError)) : std::string("null")) +
        ",\n      \"first_answer_seconds\": " + jsonSeconds(s.firstAnswerNs) +
        ", \"after_answer_seconds\": " + jsonSeconds(s.afterAnswerNs) + ",\n      \"events\": [";
    const auto rows = line::rows(t);
    bool first = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row i belongs to event i: the loop uses the same index for both, so quiet rows are
        // skipped here and must not be removed from the list beforehand.
        const line::Row& r = rows[i];
        if (r.quiet)
            continue;
        // An event that carries no bytes gets a null instead of an empty hex string.
        const bool bytes = t.events[i].bytes();
        out += std::string(!first ? ",\n        " : "\n        ") + "{\"seconds\": " + printf("%.6f", r.ms / 1000) +
               ", \"event\": " + jsonString(r.direction) +
               ", \"endpoint\": " + (r.endpoint.empty() ? std::string("null") : jsonString(r.endpoint)) +
               ", \"bytes\": " + std::to_string(r.count) +
               ", \"hex\": " + (bytes ? jsonString(r.hex) : std::string("null")) + ", \"text\": " + jsonString(r.text) +
               "}";
        // The comma depends on this flag and not on i, because the first rows may be quiet and a
        // comma would then open the list.
        first = false;
    }
    return out + (first ? "]}" : "\n      ]}");
}

} // namespace

// Puts the document together by hand, so each value must arrive as finished JSON: through
// jsonString, as a number, or as a bare true, false or null. Values that may be missing keep their
// key and become null, which gives each run the same set of keys.
std::string json(const Check& check)
{
    const Connector& c = check.connector;
    std::string out = "{\n";
    out += "  \"format\": 1,\n";
    out += "  \"host\": " + jsonString(check.host) + ",\n";
    // The time of the first test, or the start of the check when no test ran.
    out += "  \"time\": " + jsonString(check.runs.empty() ? check.started : check.runs.front().started) + ",\n";
    out += "  \"connector\": {\"class\": " + jsonString(c.clsid) +
           ", \"kind\": " + (c.kind.empty() ? "null" : jsonString(c.kind)) +
           ", \"path\": " + (c.path.empty() ? "null" : jsonString(c.path)) +
           ", \"entry\": " + (c.entry.empty() ? "null" : jsonString(c.entry)) +
           ", \"problem\": " + (c.problem.empty() ? "null" : jsonString(c.problem)) + "},\n";
    out += "  \"terminal_id\": " + jsonString(utf8(check.terminalId)) + ",\n";
    // The port the check was told to use, or null when it uses none; com_port_sent in each run is
    // what that test reported itself.
    out += "  \"com_port\": " + (check.useComPort ? std::to_string(portSet(check)) : std::string("null")) + ",\n";
    out += "  \"status\": " + jsonString(statusName(check.status())) + ",\n";
    out += "  \"exit_status\": " + std::to_string(check.status()) + ",\n";
    out += "  \"problems\": [";
    // A copy, to which the refusals of the runs are added for the reader only. The status above
    // comes from check.problems, so a refusal listed here does not by itself make the check
    // UNKNOWN.
    std::vector<std::string> problems = check.problems;
    for (const Run& r : check.runs)
        if (!r.refusal.empty())
            problems.push_back("the connector was refused: " + r.refusal);
    for (size_t i = 0; i < problems.size(); ++i)
        out += (i ? ", " : "") + jsonString(utf8(problems[i]));
    out += "],\n";
    out += "  \"runs\": [";
    for (size_t i = 0; i < check.runs.size(); ++i) {
        const Run& r = check.runs[i];
        const TestOutcome& o = r.outcome;
        out += i ? ",\n    {" : "\n    {";
        out += "\"started\": " + jsonString(r.started) + ", \"duration_seconds\": " + printf("%.6f", r.seconds) +
               ", \"status\": " + jsonString(statusName(r.status)) + ", \"summary\": " + jsonString(utf8(r.verdict)) +
               ", \"timed_out\": " + (r.timedOut ? "true" : "false") +
               ", \"died\": " + (r.death.empty() ? std::string("null") : jsonString(utf8(r.death))) +
               ",\n     \"terminal_id_sent\": " +
               (o.terminalIdSent.empty() ? std::string("null") : jsonString(o.terminalIdSent)) +
               ", \"com_port_sent\": " + jsonOptional(o.comPort) +
               ", \"init_resources\": " + jsonOptional(o.initResult) +
               ", \"set_channel_terminal_param\": " + jsonOptional(o.channelResult) + ",\n     \"exchange_result\": ";
        // A description goes with a non-zero code only. If the exchange never gave a result the
        // whole value is null, which differs from a code of 0.
        if (o.exchangeResult)
            out += "{\"code\": " + std::to_string(*o.exchangeResult) + ", \"description\": " +
                   (*o.exchangeResult != 0 ? jsonString(utf8(o.errorDescription)) : std::string("null")) + "}";
        else
            out += "null";
        out += ",\n     \"response\": ";
        // Without a parsed response the fields would show mere defaults, so null stands for all of
        // them.
        if (o.parsed)
            out += "{\"status\": " + std::to_string(o.status) + ", \"text_response\": " + jsonString16(o.textResponse) +
                   ", \"command_result\": " + std::to_string(o.commandResult) +
                   ", \"receipt_data\": " + jsonString16(o.receiptData) + "}";
        else
            out += "null";
        // The failure that ended the test first, and one of the tear-down's that replaced it in the window.
        const std::string& first = !r.death.empty()            ? r.death
                                   : o.replacedFailure.empty() ? o.failure
                                                               : o.replacedFailure;
        // Holds the same failure that judge puts first in its verdict when a test died or a later
        // failure replaced the first one.
        out += ",\n     \"failure\": " + (first.empty() ? std::string("null") : jsonString(utf8(first)));
        // Filled only when the first failure was replaced; otherwise o.failure is the first one
        // and would appear twice.
        out +=
            ", \"later_failure\": " + (o.replacedFailure.empty() ? std::string("null") : jsonString(utf8(o.failure)));
        out += ",\n     \"log\": [";
        for (size_t l = 0; l < r.lines.size(); ++l)
            out += (l ? ", " : "") + jsonString(utf8(r.lines[l]));
        out += "],\n     \"traffic\": " + jsonTraffic(r.traffic) + "}";
    }
    const Times t = timesOf(check.runs);
    const int good = check.passed();
    // No test, no time: null rather than a 0 that reads as a test of no time.
    const auto time = [&](double seconds) {
        return check.runs.empty() ? std::string("null") : printf("%.6f", seconds);
    };
    // The line break before the closing bracket is left out for an empty list, which then reads
    // "[]".
    out += std::string(check.runs.empty() ? "" : "\n  ") +
           "],\n  \"summary\": {\"asked\": " + std::to_string(check.asked) +
           ", \"tests\": " + std::to_string(check.runs.size()) + ", \"passed\": " + std::to_string(good) +
           ", \"failed\": " + std::to_string(check.runs.size() - good) + ", \"min_seconds\": " + time(t.min) +
           ", \"median_seconds\": " + time(t.median) + ", \"max_seconds\": " + time(t.max) + "}\n}\n";
    return out;
}

std::string trafficText(const Run& run) { return "line traffic: " + line::report(run.traffic); }

// Writes one test suite with a test case for each run. CRITICAL and WARNING become failures and
// UNKNOWN becomes an error, so a run that was merely too slow fails a pipeline although passed()
// counts it.
std::string junit(const Check& check)
{
    // Counted before anything is written, because the suite's opening tag already carries the
    // totals. A run adds to one of the two counts at most.
    int failures = 0, errors = 0;
    double total = 0;
    for (const Run& r : check.runs) {
        failures += r.status == kCritical || r.status == kWarning;
        errors += r.status == kUnknown;
        total += r.seconds;
    }
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"pinpad-check\" tests=\"" +
        std::to_string(check.runs.size()) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
        std::to_string(errors) + "\" time=\"" + printf("%.3f", total) + "\" hostname=\"" + xml(check.host) +
        "\" timestamp=\"" + xml(check.runs.empty() ? check.started : check.runs.front().started) + "\">\n";
    for (size_t i = 0; i < check.runs.size(); ++i) {
        const Run& r = check.runs[i];
        // Named by what it tested, so that a pipeline's cases of several terminals and ports stay apart.
        const std::string sent = r.outcome.terminalIdSent.empty() ? terminalSent(check) : r.outcome.terminalIdSent;
        // The transport comes from the check's settings and not from the run, so it is known even
        // for a test that ended before it set a port.
        const std::string over = check.useComPort ? "COM" + std::to_string(portSet(check)) : std::string("TCP");
        out += "  <testcase classname=\"pinpad-check\" name=\"connection test " + std::to_string(i + 1) +
               " (terminal " + sent + ", " + over + ")\" time=\"" + printf("%.3f", r.seconds) + "\">\n";
        // Converted first and escaped second, because xml looks for characters by their UTF-8
        // bytes. The result serves as both attribute and element text.
        const std::string verdict = xml(utf8(r.verdict));
        if (r.status == kCritical || r.status == kWarning)
            out += std::string("    <failure type=\"") + statusName(r.status) + "\" message=\"" + verdict + "\">" +
                   verdict + "</failure>\n";
        else if (r.status == kUnknown)
            out += "    <error type=\"UNKNOWN\" message=\"" + verdict + "\">" + verdict + "</error>\n";
        out += "    <system-out>";
        // Each log line is escaped by itself and ends with a newline, so the output keeps the
        // order and the lines of the log.
        for (const std::string& line : r.lines)
            out += xml(utf8(line)) + "\n";
        out += "</system-out>\n  </testcase>\n";
    }
    return out + "</testsuite>\n</testsuites>\n";
}

// Result codes and the answer time come from the last run, while the status, the counts and the
// duration cover the whole check. Numbers that are missing are written as -1, except the duration,
// which then has no sample.
std::string metrics(const Check& check, double nowUnix)
{
    // Slow runs still count as success, but a single failed run or a problem of the check does
    // not.
    const bool success = !check.runs.empty() && check.status() <= kWarning;
    const Run* last = check.runs.empty() ? nullptr : &check.runs.back();
    // Here -1 stands both for no run and for a run whose exchange gave no result, since 0 already
    // means that the terminal was reached.
    const int32_t code = last && last->outcome.exchangeResult ? *last->outcome.exchangeResult : -1;
    // Being true implies that last is not null, which the two response gauges at the end rely on
    // when they read through it.
    const bool answered = last && last->outcome.parsed;
    const double seconds = check.runs.size() > 1 ? timesOf(check.runs).median : last ? last->seconds : 0;
    // A gauge with no value (no test ran: no duration) has no sample.
    auto gauge = [](const char* name, const char* help, const std::string& value) {
        return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" +
               (value.empty() ? "" : std::string(name) + " " + value + "\n");
    };
    const int tests = static_cast<int>(check.runs.size());
    // Nanoseconds from the last run's traffic, empty when there was no run or no answer time in
    // the summary.
    const std::optional<int64_t> firstByte = last ? line::summarize(last->traffic).firstAnswerNs : std::nullopt;
    const std::string firstAnswer = firstByte ? printf("%.6f", double(*firstByte) / 1e9) : "-1";
    return gauge("pinpad_check_success", "Whether the last check's connection tests passed (1) or not (0).",
                 success ? "1" : "0") +
           gauge("pinpad_check_status",
                 "The last check's status, which is its exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.",
                 std::to_string(check.status())) +
           gauge("pinpad_check_tests", "How many connection tests the last check ran.", std::to_string(tests)) +
           gauge("pinpad_check_failures", "How many of the last check's connection tests failed (CRITICAL or UNKNOWN).",
                 std::to_string(tests - check.passed())) +
           gauge("pinpad_check_duration_seconds",
                 "How long the last check's connection test took (the median of its tests); no sample when none ran.",
                 check.runs.empty() ? std::string() : printf("%.6f", seconds)) +
           gauge("pinpad_check_result_code",
                 "The last test's exchange result code: 0 reached the terminal; -1 when the exchange did not run.",
                 std::to_string(code)) +
           gauge("pinpad_check_terminal_status",
                 "The Status field of the last test's response; -1 when there was no response.",
                 std::to_string(answered ? last->outcome.status : -1)) +
           gauge("pinpad_check_terminal_command_result",
                 "The CommandResult field of the last test's response; -1 when there was no response.",
                 std::to_string(answered ? last->outcome.commandResult : -1)) +
           gauge("pinpad_check_first_answer_seconds",
                 "How long the terminal took to answer in the last test: its first answer byte after the last byte "
                 "sent, as the connector's host saw it; -1 when nothing was answered or recorded.",
                 firstAnswer) +
           gauge("pinpad_check_last_run_timestamp_seconds", "When the last check ended, in seconds since the epoch.",
                 printf("%.3f", nowUnix));
}

} // namespace check
