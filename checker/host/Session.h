// What every group of the check host shares: the run's settings, and the
// tester's three objects made as the tester makes them.
#pragma once

#include "../Protocol.h"
#include "Contract.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace check {

struct Settings {
    int32_t timeout = 10000;
    std::u16string terminalId = u"40000013";
    // More ids the test operation sends after its own, each in an exchange of its own (CHECK_MORE_TERMINAL_IDS,
    // blank-separated): a connector must send the id the request holds, not one it knows.
    std::vector<std::u16string> moreTerminalIds;
    std::optional<int64_t> comPort;
    int cycles = 1000;
    std::string linkLibrary, packetLibrary; // for the load group
};

// Read from CHECK_TIMEOUT_MS, CHECK_TERMINAL_ID, CHECK_COM_PORT, CHECK_CYCLES,
// CHECK_LINK_LIBRARY and CHECK_PACKET_LIBRARY.
Settings settingsFromEnvironment();

// The tester's three objects; a group whose objects cannot be made is not checked
// (the activation check says why).
struct Session {
    void* link = nullptr; // as NorbexInterface
    void* request = nullptr;
    void* response = nullptr;
    HRESULT hr = S_OK;

    explicit Session(const char* check);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    explicit operator bool() const { return response; }
};

// The link's description of `code`, as the tester asks for it, told to the checker.
std::string describe(void* link, const char* call, int32_t code);
// A text as a line shows it: line breaks as \r and \n, and past `limit` characters cut with a count.
std::string shown(const std::string& utf8Text, size_t limit = 120);

// The groups, each in a process of its own (Protocol.h).
void load(const Settings& settings);
void activation();
void iunknown();
void slots(const Settings& settings);
void operation(const Settings& settings);
void faults(const Settings& settings);
void order(const Settings& settings, bool local);
void cycles(const Settings& settings, bool local);

} // namespace check
