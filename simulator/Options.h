// The simulator's command line.
#pragma once

#include <pinwire/Frame.h>

#include <optional>
#include <string>

namespace sim {

enum class Fault { None, Delay, Silent, Close, Garbage, Error };

struct Options {
    std::optional<int> tcpPort; // 0: pick a free one
    bool pty = false;
    std::string link;
    pinwire::Response answer{0, "CONNECTION OK", 0, ""};
    bool receiptGiven = false;
    Fault fault = Fault::None;
    int delayMs = 2000;
    int lifetimeSeconds = 0; // 0: until stopped
};

struct Parsed {
    std::optional<Options> options; // empty: print `message` and exit with `exitCode`
    std::string message;
    int exitCode = 0;
};

Parsed parseOptions(int argc, char** argv);

extern const char* const kUsage;

} // namespace sim
