#include "Settings.h"

#include "ResultCodes.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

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

// The first element under `node` (itself included) with an attribute given twice, and that attribute.
std::optional<std::pair<pugi::xml_node, std::string>> duplicateAttribute(const pugi::xml_node node)
{
    std::set<std::string> names;
    for (const pugi::xml_attribute a : node.attributes())
        if (!names.insert(a.name()).second)
            return std::pair{node, std::string(a.name())};
    for (const pugi::xml_node child : node.children())
        if (auto found = duplicateAttribute(child))
            return found;
    return std::nullopt;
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
    // Opened without blocking (a FIFO must not hang the caller), and read only
    // when it is a regular file of a sensible size.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failure(SettingsMissing, path, 0, "settings file not found or not readable");
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string text;
    if (regular && st.st_size <= static_cast<off_t>(kMaxSettingsSize)) {
        text.resize(kMaxSettingsSize + 1);
        size_t got = 0;
        ssize_t n;
        while (got < text.size() && (n = ::read(fd, text.data() + got, text.size() - got)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!regular)
        return failure(SettingsMissing, path, 0, "not a regular file");
    if (st.st_size > static_cast<off_t>(kMaxSettingsSize) || text.size() > kMaxSettingsSize)
        return failure(SettingsMalformed, path, 0,
                       "larger than " + std::to_string(kMaxSettingsSize) + " bytes; not read");
    return parseSettings(text, path);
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
    // An attribute given twice would leave it to chance which one counts.
    if (const auto twice = duplicateAttribute(root); twice)
        return failure(SettingsMalformed, path, lineAt(text, twice->first.offset_debug()),
                       "<" + std::string(twice->first.name()) + "> has the attribute " + twice->second + " twice");
    const pugi::xml_node terminal = root.child("Terminal");
    if (!terminal)
        return failure(HostMissing, path, lineAt(text, root.offset_debug()), "<Norbex> has no <Terminal> element");
    if (const pugi::xml_node second = terminal.next_sibling("Terminal"))
        return failure(SettingsMalformed, path, lineAt(text, second.offset_debug()),
                       "a second <Terminal>: there is one terminal");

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
        const int entryLine = lineAt(text, entry.offset_debug());
        if (!number || device.empty())
            return failure(SettingsMalformed, path, entryLine, "<Port> needs a number and a device");
        if (*number < 1 || *number > kMaxSerialPort)
            return failure(PortOutOfRange, path, entryLine,
                           "serial port number \"" + std::string(entry.attribute("number").as_string()) +
                               "\" is not within 1 to " + std::to_string(kMaxSerialPort));
        if (!s.serialDevices.emplace(*number, device).second)
            return failure(SettingsMalformed, path, entryLine,
                           "serial port " + std::to_string(*number) + " is mapped twice");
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
