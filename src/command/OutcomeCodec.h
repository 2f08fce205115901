// What a test process tells the command about its test, as bytes on a pipe:
// frames of a kind, a length and a payload. The outcome is sent whole after
// every step, so that what a test found survives the test's process.
#pragma once

#include "ConnectionSteps.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace check::wire {

enum class Kind : char {
    Line = 'L',       // a log line as the test wrote it
    Calling = 'C',    // the connector call now made; empty once it returned
    Outcome = 'O',    // what the test found so far
    Ended = 'E',      // the test ended (its outcome came just before)
    LineRecord = 'R', // where the line is recorded: "<descriptor in the test's process> <began ns> <scope>"
};

struct Frame {
    Kind kind;
    std::string payload;
};

std::string frame(Kind kind, std::string_view payload);

// Takes the frames that `buffer` holds whole off its front; false when the
// bytes are not frames (a length past `kMaxPayload`, an unknown kind).
bool takeFrames(std::string& buffer, std::vector<Frame>& frames);
inline constexpr size_t kMaxPayload = 64u << 20;

std::string encode(const TestOutcome& outcome);
std::optional<TestOutcome> decode(std::string_view bytes);

} // namespace check::wire
