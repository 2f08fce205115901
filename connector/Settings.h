// Norbex.xml: where the terminal is and which device serves each serial port.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace standin {

struct Settings {
    std::string file;
    std::string host;
    uint16_t port = 0;
    int connectTimeoutMs = 5000;
    int readTimeoutMs = 30000;
    std::map<int64_t, std::string> serialDevices; // explicit entries; others default
};

struct SettingsResult {
    int32_t code = 0; // a ResultCode
    std::string description;
    Settings settings;
};

// $NORBEX_CONFIG when set, otherwise the installed configuration file
// (/etc/pinpadtest/Norbex.xml for a /usr install; Norbex.xml beside the DLL on
// Windows, where a Unix path in $NORBEX_CONFIG is read through Wine's Z: drive).
std::string settingsPath();

// The most that is read of Norbex.xml; a larger file is refused unread.
constexpr size_t kMaxSettingsSize = 1 << 20;
// Serial port numbers a <Port> entry may map.
constexpr int64_t kMaxSerialPort = 256;

// The platform's half: reads `path` into `text` only when it is a regular file
// of at most kMaxSettingsSize bytes, opened without blocking.
enum class FileRead { Read, Missing, NotRegular, TooLarge };
FileRead readSettingsFile(const std::string& path, std::string& text);

// Reads the file only when it is a regular file of at most kMaxSettingsSize
// bytes, opened without blocking.
SettingsResult loadSettings(const std::string& path);
// The same for text already read; `path` names it in descriptions.
SettingsResult parseSettings(const std::string& text, const std::string& path);

// The device of serial port `port`: the table's entry, else /dev/ttyS(port-1)
// (\\.\COMn on Windows); empty for a port outside 1 to 256 without an entry.
std::string deviceFor(const Settings& settings, int64_t port);
// The platform's device for a port without an entry (1 to 256).
std::string defaultSerialDevice(int64_t port);

} // namespace standin
