// What the checker's parts share: its options, the classes as registered, and
// the judgements made of what the check hosts tell.
#pragma once

#include "Findings.h"
#include "HostRun.h"
#include "Terminal.h"

#include "Registry.h"

#include <string>
#include <utility>
#include <vector>

namespace check {

struct Options {
    std::string library;
    std::string registry;
    std::string terminalId = "40000013";
    std::string comPort;
    int timeoutMs = 10000;
    int cycles = 1000;
    std::string junit;
    int terminalPort = 0; // --terminal 127.0.0.1:PORT: where the connector's settings point; 0: the checker picks
};

struct ClassInfo {
    const char* name = "";
    CLSID clsid{};
    comrt::registry::Lookup lookup;
    bool servable = false; // registered, trusted, and can be made here
    std::string served;    // what serves it, for its PASS line
    bool exe = false;      // a Windows EXE (a local server) serves it
};

inline bool isWine(const ClassInfo& c) { return c.lookup.served == comrt::registry::Served::Wine; }

// A folder of ours for a private registry, as the trust rule wants it: 0755, owned by us.
std::string privateRegistry(const std::vector<std::pair<CLSID, std::string>>& entries);
// The check host beside this program.
std::string hostProgram();

// Looks each class up and judges its entry, its trust and (for a Windows class)
// what its prefix serves; a class it cannot fault is left servable, its PASS line to come.
void registration(Findings& findings, std::vector<ClassInfo>& classes);
// Loads the libraries of library-served classes as the tester will, in a check
// host; then every servable class gets its PASS line, or loses its servability.
void loadLibraries(Findings& findings, std::vector<ClassInfo>& classes, HostSettings settings);

// What the rules about calls counted, for their lines when nothing broke them.
struct Tally {
    int failuresJudged = 0; // HRESULT failures and nonzero results whose words were looked at
    int callsTimed = 0;
    int slowOnABusyMachine = 0;
    bool called = false; // a call of the contract was made and returned
};

// Error info of every failing call, and every call's time against its bound (the
// machine's own delay taken off); a hang or a death of the host.
void judgeCalls(Findings& findings, const HostRun& run, const std::string& group, const Options& options, bool wine,
                Tally& tally);
// The descriptions of nonzero results: present, and each its own.
void judgeDescriptions(Findings& findings, const HostRun& run, Tally& tally);
// The fields the tester reads against what the terminal said; and what the terminal was asked.
bool judgeFields(Findings& findings, const HostRun& run, const ScriptedTerminal& terminal,
                 const std::vector<ScriptedTerminal::Request>& asked, const std::vector<std::string>& terminalIds);
// Each fault of the terminal: a nonzero result with its description, within the time-out.
// `fieldsRight`: the test operation's fields were right; only then are the plays' fields compared (a wrong
// field is the response fields check's finding, named once).
void judgeFaults(Findings& findings, const HostRun& run, int timeoutMs, const ScriptedAnswer& answer, bool fieldsRight);

} // namespace check
