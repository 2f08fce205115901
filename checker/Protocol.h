// What a check host tells the checker, a line each, fields apart by tabs, on
// descriptor 3 (the connector keeps standard output and error for itself):
//
//   CALL  name                                    a call into the connector begins
//   DONE  name  hr  microseconds  info            it returned; info: I (failed, with
//                                                 error info), N (failed, none),
//                                                 L (succeeded, but left error info), -
//   FIND  verdict  check  call  hr  what  hint    a finding (PASS, FAIL or WARN)
//   END                                           the group ran to its end
//
// Anything else is a protocol error; a host that ends without END died in the
// call of its last CALL.
#pragma once

namespace check {

constexpr int kReportFd = 3;

// The groups a host runs, each in a process of its own.
constexpr const char* kGroups[] = {"activation", "iunknown", "slots", "operation", "order", "cycles"};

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
constexpr const char* kOrder = "calls out of order";
constexpr const char* kRepeated = "repeated use";
constexpr const char* kTimes = "time bounds";

} // namespace check
