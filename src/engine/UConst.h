// The program's fixed values. Nothing is configurable: a test takes everything
// else from the window's fields at the moment it runs.
#pragma once

#include <norbex/Contract.h>

#include <cstdint>

namespace UConst {

constexpr int32_t kTestConnectionOperation = norbex::kTestConnectionOperation;
constexpr int32_t kExchangeTimeout = 180000;

// Serial line settings passed to the connector, in this order after the port.
constexpr int64_t kLineSpeed = 115200;
constexpr int64_t kLineSetting3 = 8;
constexpr int64_t kLineSetting4 = 0;
constexpr int64_t kLineSetting5 = 1;
constexpr int64_t kLineSetting6 = 0;

constexpr int32_t kDefaultComPort = 1;
constexpr int32_t kDefaultTerminalId = 0;

constexpr const char* kTerminalIdPreset = "40000013";
constexpr const char* kTerminalIdDesignText = "00000000";
constexpr const char* kComPortText = "5";

// One connector text (a field, a description, a failure's message) is shown
// whole up to kLogTextLimit characters, whatever its line breaks: a receipt is a
// few thousand, so only a runaway text comes near it, and the rest is counted,
// not laid out. (The log view shows a long line as rows, appkit::LogView.)
constexpr size_t kLogTextLimit = size_t{1} << 20;

// The program's icon: the installed theme icon, else the copy built into the program.
constexpr const char* kIconName = "pinpadtest";
constexpr const char* kIconResource = ":/pinpadtest.svg";

constexpr const char* kWindowTitle = "Test Marend for Selvo (Norbex >= 1.0.13)";

// The command line takes nothing but these two.
constexpr const char* kHelp =
    "Usage: pinpadtest: opens the connection tester's window; it takes no arguments (see pinpadtest(1)).";
constexpr const char* kVersion = "pinpadtest " PINPAD_VERSION;

} // namespace UConst
