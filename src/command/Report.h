// What pinpad-check says of its tests: the monitoring plugins' status line,
// JSON for scripts, JUnit XML for CI, and a node exporter's text-file metrics.
#pragma once

#include "ConnectionSteps.h"
#include "LineTraffic.h"

#include <string>
#include <vector>

namespace check {

// The monitoring plugins' statuses, which are the exit statuses too.
enum Status { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
const char* statusName(int status);

// One test, as it ran.
struct Run {
    std::string started; // ISO 8601, UTC
    double startedUnix = 0;
    double seconds = 0;
    bool timedOut = false;
    std::vector<std::string> lines; // the log lines as shown, in the locale's encoding
    TestOutcome outcome;
    std::string death; // how the test's process ended during the test, and in which call
    // Why the runtime refused to make the connector, and its mend, when it did.
    std::string refusal;
    int status = kUnknown;
    std::string verdict;   // what the status line says after "PINPAD OK - "
    line::Traffic traffic; // what the connector's host saw on its line
};

// Judges a run that ended: only the exchange's result says whether the
// terminal was reached, as in the window; a failure that kept the test from
// running is UNKNOWN. `warnMs` (0: none) makes a slow pass a WARNING.
void judge(Run& run, long long warnMs, int timeoutSeconds);

// The connector as the registry names it, for the reports.
struct Connector {
    std::string clsid;
    std::string kind;  // "in process", "out of process", "server program", "wine", "wine32", "wine-dotnet", ...
    std::string path;  // the library, server program or Wine prefix its entry names
    std::string entry; // the registry entry that answered
    std::string problem;
};
Connector registeredConnector();

struct Check {
    std::string started; // when the check began, ISO 8601, UTC
    std::string host;
    Connector connector;
    std::string terminalId; // as given (or the preset)
    bool useComPort = false;
    std::string comPort;
    long long warnMs = 0;
    int asked = 1; // the tests asked for (--count)
    std::vector<Run> runs;
    // What kept the check from running or from reporting (a usage error, a report
    // that cannot be written, a signal that stopped it): each makes it UNKNOWN.
    std::vector<std::string> problems;
    // The worst status of its tests, or UNKNOWN when it has a problem or ran none:
    // the status line's word and the exit status.
    int status() const;
    int worst() const;  // of its tests alone
    int passed() const; // tests that passed (OK or WARNING)
};

// "PINPAD OK - connection test passed in 312 ms | time=0.312s;;;0"
std::string statusLine(const Run& run, long long warnMs);
// The summary of several: passed, failed, min, median and max time.
std::string summaryLine(const Check& check);
// The first line of the command's output: the one test's status line, the
// summary of several, or what kept the check from running; a problem comes first.
std::string checkStatusLine(const Check& check);
std::string json(const Check& check);
std::string junit(const Check& check);
std::string metrics(const Check& check, double nowUnix);
// The run's line traffic as text: its summary, then a row per event (--traffic).
std::string trafficText(const Run& run);

} // namespace check
