// The simulator's command line.
#pragma once

#include <pinwire/Frame.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class Fault { None, Delay, Silent, Close, Garbage, Error };

struct Options {
    std::optional<int> tcpPort; // 0: pick a free one
    bool pty = false;
    std::string link;
    pinwire::Response answer{0, 0, "CONNECTION OK", 0, ""};
    bool receiptGiven = false;
    Fault fault = Fault::None;
    int delayMs = 2000;
    int lifetimeSeconds = 0; // 0: until stopped
    int maxPeers = 32;
    int idleTimeoutMs = 5000;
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

extern const char* const kUsage;

} // namespace sim
