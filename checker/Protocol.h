// What a check host tells the checker, a line each, fields apart by tabs, on
// descriptor 3 (the connector keeps standard output and error for itself):
//
//   CALL  name                                   a call into the connector begins
//   DONE  name  hr  micros  info  delay  text    it returned; info: I (failed, with
//                                                error info), N (failed, none),
//                                                L (succeeded, but left error info), -;
//                                                delay: the microseconds its threads (and
//                                                its hosts') waited for a busy CPU meanwhile;
//                                                text: the error info's description, hex
//   READ  field  slot  value                     a response field as read: "i:N" an
//                                                integer, "t:HEX" a text (UTF-8 in hex),
//                                                "n:" left unwritten
//   SAID  call  code  text                       the description GetErrorDescription gave
//                                                for a nonzero result of `call` (hex)
//   STAGE name                                   ready for the terminal to play `name`;
//                                                the host waits for "GO" on descriptor 4
//   FIND  verdict  check  call  hr  what  hint   a finding (PASS, FAIL or WARN)
//   END                                          the group ran to its end
//
// Anything else is a protocol error; a host that ends without END died in the
// call of its last CALL.
#pragma once

#include <string>

namespace check {

constexpr int kReportFd = 3;
constexpr int kControlFd = 4;

// The groups a host runs, each in a process of its own.
constexpr const char* kGroups[] = {"load", "activation", "iunknown", "slots", "operation", "faults", "order", "cycles"};

// The checks, in the order they are printed.
constexpr const char* kRegistration = "registration";
constexpr const char* kActivation = "activation";
constexpr const char* kIUnknown = "IUnknown rules";
constexpr const char* kDispatchSlots = "dispatch slots";
constexpr const char* kContractSlots = "contract slots";
constexpr const char* kStrings = "BSTR ownership";
constexpr const char* kErrorInfo = "error info";
constexpr const char* kExceptions = "exceptions";
constexpr const char* kOperation = "test operation";
constexpr const char* kFields = "response fields";
constexpr const char* kFaults = "terminal faults";
constexpr const char* kOrder = "calls out of order";
constexpr const char* kRepeated = "repeated use";
constexpr const char* kTimes = "time bounds";

// The stages of the faults group: what the scripted terminal does in each.
constexpr const char* kFaultStages[] = {"refuses", "is silent", "hangs up", "answers garbage"};

// Texts travel as hex so that no tab or line break of a connector's breaks a line.
inline std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string fromHex(const std::string& hex)
{
    std::string out;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    return out;
}

} // namespace check
