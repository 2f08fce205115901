// Runs one group of checks in a check host of its own and reads what it
// tells: its findings, each call with its time and error information, the
// fields and descriptions it read, and how the host ended when it did not
// reach the end (a crash, an abort, a hang), with the call it was in.
#pragma once

#include "Findings.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace check {

struct CallRecord {
    std::string name;
    HRESULT hr = S_OK;
    long long micros = 0;
    char info = '-';           // as in DONE
    long long delayMicros = 0; // waited for a busy CPU meanwhile
    std::string description;   // the error info's
    std::string stage;         // the terminal's stage it ran in, if any
};

// A response field as the host read it.
struct FieldRead {
    std::string name; // "ISAPacket.Get_Status"
    unsigned slot = 0;
    bool written = false;
    bool text = false;
    long long number = 0;
    std::string value; // UTF-8
    std::string stage; // the terminal's stage it was read in, if any
};

// What GetErrorDescription said for a nonzero result.
struct Description {
    std::string call;
    int code = 0;
    std::string text;
    std::string stage;
};

struct HostRun {
    std::vector<Finding> findings;
    std::vector<CallRecord> calls;
    std::vector<FieldRead> fields;
    std::vector<Description> descriptions;
    bool ended = false;
    std::string inCall; // the call it was in when it died or hung
    std::string ending; // how it died ("was killed by SIGSEGV (Segmentation fault)"), or hung
    bool hung = false;
    std::string stage; // the terminal's stage when the host ended, if any
};

struct HostSettings {
    std::string program;  // the check host
    std::string registry; // where the connector is registered in process
    std::vector<std::pair<std::string, std::string>> environment;
    int timeoutMs = 10000; // the exchange's time-out
    // Called when the host is ready for the terminal to play a stage; the host waits until it returns.
    std::function<void(const std::string& stage)> onStage;
};

// How long past its time-out an exchange may go before it counts as hung and its host is killed.
constexpr int kExchangeHangMarginMs = 5000;

HostRun runHost(const std::string& group, const HostSettings& settings);

} // namespace check
