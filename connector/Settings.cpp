#include "Settings.h"

#include "ResultCodes.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace standin {

namespace {

// pugixml reports offsets; people want line numbers.
int lineAt(const std::string& text, ptrdiff_t offset)
{
    if (offset < 0)
        return 0;
    const auto end = text.begin() + std::min<ptrdiff_t>(offset, static_cast<ptrdiff_t>(text.size()));
    return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
}

std::optional<long long> integer(const char* text)
{
    long long value = 0;
    const char* end = text + std::char_traits<char>::length(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || ptr == text)
        return std::nullopt;
    return value;
}

SettingsResult failure(int32_t code, const std::string& where, int line, const std::string& what)
{
    SettingsResult r;
    r.code = code;
    r.description = where + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what;
    return r;
}

} // namespace

std::string settingsPath()
{
    if (const char* own = std::getenv("NORBEX_CONFIG"); own && *own)
        return own;
    return NORBEX_DEFAULT_CONFIG;
}

SettingsResult loadSettings(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return failure(SettingsMissing, path, 0, "settings file not found or not readable");
    std::stringstream buffer;
    buffer << in.rdbuf();
    return parseSettings(buffer.str(), path);
}

SettingsResult parseSettings(const std::string& text, const std::string& path)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed)
        return failure(SettingsMalformed, path, lineAt(text, parsed.offset), parsed.description());

    const pugi::xml_node root = doc.child("Norbex");
    if (!root)
        return failure(SettingsMalformed, path, 1, "the root element must be <Norbex>");
    const pugi::xml_node terminal = root.child("Terminal");
    if (!terminal)
        return failure(HostMissing, path, lineAt(text, root.offset_debug()), "<Norbex> has no <Terminal> element");

    SettingsResult result;
    Settings& s = result.settings;
    s.file = path;
    const int line = lineAt(text, terminal.offset_debug());
    s.host = terminal.attribute("host").as_string();
    if (s.host.empty())
        return failure(HostMissing, path, line, "<Terminal> has no host");

    const auto port = integer(terminal.attribute("port").as_string());
    if (!port || *port < 1 || *port > 65535)
        return failure(PortOutOfRange, path, line,
                       "port \"" + std::string(terminal.attribute("port").as_string()) + "\" is not within 1 to 65535");
    s.port = static_cast<uint16_t>(*port);

    for (const auto& [name, target] :
         {std::pair{"connectTimeoutMs", &s.connectTimeoutMs}, std::pair{"readTimeoutMs", &s.readTimeoutMs}}) {
        const pugi::xml_attribute attribute = terminal.attribute(name);
        if (!attribute)
            continue;
        const auto value = integer(attribute.as_string());
        if (!value || *value < 1 || *value > 3'600'000)
            return failure(TimeoutInvalid, path, line,
                           std::string(name) + " \"" + attribute.as_string() + "\" is not within 1 to 3600000");
        *target = static_cast<int>(*value);
    }

    for (const pugi::xml_node entry : root.child("SerialPorts").children("Port")) {
        const auto number = integer(entry.attribute("number").as_string());
        const std::string device = entry.attribute("device").as_string();
        if (!number || device.empty())
            return failure(SettingsMalformed, path, lineAt(text, entry.offset_debug()),
                           "<Port> needs a number and a device");
        s.serialDevices[*number] = device;
    }
    return result;
}

std::string deviceFor(const Settings& settings, int64_t port)
{
    if (const auto it = settings.serialDevices.find(port); it != settings.serialDevices.end())
        return it->second;
    if (port < 1 || port > 256)
        return {};
    return "/dev/ttyS" + std::to_string(port - 1);
}

} // namespace standin
