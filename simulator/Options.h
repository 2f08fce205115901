// The simulator's command line.
#pragma once

#include <pinwire/Frame.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class Fault {
    None,
    Delay,
    Silent,
    Close,
    Garbage,
    Error,
    PartialClose,    // part of the answer, then a hang-up
    PartialSilent,   // part of the answer, then silence
    Pieces,          // the whole answer in --pieces writes, --pause apart
    NoStatus,        // an answer without Status
    NoCommandResult, // an answer without CommandResult
    UnknownField,    // an answer with a field of an unknown tag
    WrongIdFirst,    // an answer with another request's id, then the right one
    BadCheckValue,   // an answer whose check value does not match
    Late,            // the first request's answer after --delay, the others at once
    Largest,         // an answer of the largest payload the protocol allows
    Oversized,       // an answer one byte past it
};

struct Options {
    std::optional<int> tcpPort; // 0: pick a free one
    bool pty = false;
    std::string link;
    pinwire::Response answer{0, 0, "CONNECTION OK", 0, ""};
    bool receiptGiven = false;
    Fault fault = Fault::None;
    int delayMs = 2000;
    int pieces = 3;          // with --fault pieces: the writes an answer is sent in
    int pauseMs = 300;       // and the pause between them
    int lifetimeSeconds = 0; // 0: until stopped
    int maxPeers = 32;
    int idleTimeoutMs = 5000;
    bool logBytes = false; // print each read and write, in hex
};

struct Parsed {
    std::optional<Options> options; // empty: print `message` and exit with `exitCode`
    std::string message;
    int exitCode = 0;
};

Parsed parseOptions(int argc, char** argv);

// The answer to a request: the configured one for a test connection, an error
// status for any other operation. Carries the request's id.
pinwire::Response answerTo(const Options& o, const pinwire::Request& request);

// The answer as a frame; an answer too large for one becomes Status -2,
// "ANSWER TOO LARGE", which always fits.
std::vector<uint8_t> encodeAnswer(const pinwire::Response& answer);

// What the terminal sends for one request under the fault: writes, each after a
// pause of its own, and whether it hangs up after the last. `first`: the first
// request the simulator serves.
struct Piece {
    std::vector<uint8_t> bytes;
    int afterMs = 0; // after the request (the first piece) or the piece before
};
struct Play {
    std::vector<Piece> pieces;
    bool hangUp = false;
    const char* what = "answered"; // for its line of output
};
Play playFor(const Options& o, const pinwire::Response& answer, bool first);

extern const char* const kUsage;

} // namespace sim
