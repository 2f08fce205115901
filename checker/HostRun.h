// Runs one group of checks in a check host of its own and reads what it
// tells: its findings, each call with its time and error information, and how
// the host ended when it did not reach the end (a crash, an abort, a hang),
// with the call it was in.
#pragma once

#include "Findings.h"

#include <string>
#include <utility>
#include <vector>

namespace check {

struct CallRecord {
    std::string name;
    HRESULT hr = S_OK;
    long long micros = 0;
    char info = '-'; // as in DONE
};

struct HostRun {
    std::vector<Finding> findings;
    std::vector<CallRecord> calls;
    bool ended = false;
    std::string inCall; // the call it was in when it died or hung
    std::string ending; // how it died ("was killed by SIGSEGV (Segmentation fault)"), or hung
    bool hung = false;
};

struct HostSettings {
    std::string program;  // the check host
    std::string registry; // where the connector is registered in process
    std::vector<std::pair<std::string, std::string>> environment;
    int timeoutMs = 10000; // the exchange's time-out
};

HostRun runHost(const std::string& group, const HostSettings& settings);

} // namespace check
