// Runs a program from a test with an argument vector, never through a shell,
// so that a checkout's path with blanks or other letters in it stays one argument.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct RunOptions {
    std::optional<mode_t> umask{};
    // Run as this user and group, with no supplementary groups (needs root).
    std::optional<uid_t> user{};
    std::vector<std::pair<std::string, std::string>> environment{}; // added to ours
};

struct RunResult {
    int status = -1;    // the exit status; 128 + the signal when one ended it
    std::string output; // standard output and standard error together
};

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
