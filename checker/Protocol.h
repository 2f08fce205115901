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

// The terminal's plays in the faults group, a stage each: what the scripted
// terminal does (pinpad-sim's --fault and its options; null: nothing listens),
// and what a correct connector does with it (the wire protocol's rules).
struct FaultPlay {
    const char* stage;   // as in "when the terminal hangs up mid-answer"
    const char* fault;   // pinpad-sim's options; "{late}" stands for the time-out plus 500 ms
    bool answers;        // a correct connector succeeds, with the fields the terminal sent
    int exchanges;       // exchanges in the stage: those before the last must fail, the last is judged
    const char* correct; // what a correct connector does, for the hint of a failure
};
constexpr FaultPlay kFaultPlays[] = {
    {"refuses", nullptr, false, 1, "fail with a result code and its words (the stand-in: 20)"},
    {"is silent", "silent", false, 1, "fail within its time-out (the stand-in: 22)"},
    {"hangs up", "close", false, 1, "fail with a result code and its words (the stand-in: 23)"},
    {"answers garbage", "garbage", false, 1, "refuse what is no frame (the stand-in: 24)"},
    {"hangs up mid-answer", "partial-close", false, 1,
     "fail: half an answer is no answer (the stand-in: 23, saying after how many bytes), never report success"},
    {"stops mid-answer", "partial-silent", false, 1,
     "fail within its time-out (the stand-in: 22): the time-out guards the whole answer, not only its first bytes"},
    {"answers in pieces", "pieces --pieces 3 --pause 300", true, 1,
     "read on until the frame is whole: TCP and a serial line deliver an answer in as many reads as they like"},
    {"answers byte by byte", "pieces --pieces 100000 --pause 2", true, 1,
     "read on until the frame is whole: TCP and a serial line deliver an answer in as many reads as they like"},
    {"leaves out Status", "no-status", false, 1,
     "refuse an answer without Status as incomplete (the protocol's code 28, \"lacks Status\"), never read it as 0"},
    {"leaves out CommandResult", "no-command-result", false, 1,
     "refuse an answer without CommandResult as incomplete (the protocol's code 28), never read it as 0"},
    {"adds an unknown field", "unknown-field", true, 1,
     "skip a field of a tag it does not know: a later version may add fields"},
    {"answers another request first", "wrong-id", true, 1,
     "discard an answer whose request id is not its request's, and read on for the right one"},
    {"sends a bad check value", "bad-check", false, 1, "refuse a frame whose CRC-32 does not match (the stand-in: 24)"},
    {"answers the largest frame", "largest", true, 1,
     "take a payload of 4096 bytes whole, every character of the receipt"},
    {"answers past the largest frame", "oversized", false, 1,
     "refuse a frame that announces more than 4096 bytes of payload (the stand-in: 25)"},
    {"answers late", "late --delay {late}", true, 2,
     "time out on an answer that comes after the time-out (22), and take the next exchange's answer, not the late one"},
};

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
