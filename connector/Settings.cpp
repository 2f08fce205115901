/*
 * Turns the settings file into a checked Settings value, or into a result code with a description
 * that names the file and, where known, the line. loadSettings reads the text and passes it to
 * parseSettings, which parses the XML and checks the root, the terminal and the serial ports in
 * that order, stopping at the first fault. deviceFor later answers from the resulting table and
 * falls back to the platform's default device.
 */
#include "Settings.h"

#include "ResultCodes.h"

#include "Xml.h"

#include <charconv>
#include <optional>
#include <set>

namespace standin {

namespace {

// The whole text must be a decimal number: "80" gives 80, while "", " 80", "+80", "80x" and a
// number too big for long long give nothing. "-5" does parse, so callers check the range
// themselves.
std::optional<long long> integer(const std::string& text)
{
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || ptr == text.data())
        return std::nullopt;
    return value;
}

// The first element under `element` (itself included) with an attribute given twice, and that attribute.
std::optional<std::pair<const XmlElement*, std::string>> duplicateAttribute(const XmlElement& element)
{
    // Each element has its own set of names, so the same attribute on a parent and its child is no
    // duplicate. The pointer returned aims into the caller's tree.
    std::set<std::string> names;
    for (const auto& attribute : element.attributes)
        if (!names.insert(attribute.first).second)
            return std::pair{&element, attribute.first};
    for (const XmlElement& child : element.children)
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

SettingsResult loadSettings(const std::string& path)
{
    std::string text;
    switch (readSettingsFile(path, text)) {
    case FileRead::Missing: return failure(SettingsMissing, path, 0, "settings file not found or not readable");
    case FileRead::NotRegular: return failure(SettingsMissing, path, 0, "not a regular file");
    case FileRead::TooLarge:
        return failure(SettingsMalformed, path, 0,
                       "larger than " + std::to_string(kMaxSettingsSize) + " bytes; not read");
    case FileRead::Read: break;
    }
    return parseSettings(text, path);
}

SettingsResult parseSettings(const std::string& text, const std::string& path)
{
    // The element pointers used below aim into this document, so it has to outlive them.
    const XmlDocument doc = parseXml(text);
    if (!doc.root)
        return failure(SettingsMalformed, path, doc.errorLine, doc.error);

    const XmlElement& root = *doc.root;
    if (root.name != "Norbex")
        return failure(SettingsMalformed, path, 1, "the root element must be <Norbex>");
    // An attribute given twice would leave it to chance which one counts.
    if (const auto twice = duplicateAttribute(root); twice)
        return failure(SettingsMalformed, path, twice->first->line,
                       "<" + twice->first->name + "> has the attribute " + twice->second + " twice");
    const std::vector<const XmlElement*> terminals = root.childrenNamed("Terminal");
    if (terminals.empty())
        return failure(HostMissing, path, root.line, "<Norbex> has no <Terminal> element");
    if (terminals.size() > 1)
        return failure(SettingsMalformed, path, terminals[1]->line, "a second <Terminal>: there is one terminal");
    const XmlElement& terminal = *terminals.front();

    // Failures below return a fresh result from failure(), so half-filled settings do not get out.
    // On success the code keeps its initial 0.
    SettingsResult result;
    Settings& s = result.settings;
    s.file = path;
    const int line = terminal.line;
    s.host = terminal.attribute("host").value_or("");
    if (s.host.empty())
        return failure(HostMissing, path, line, "<Terminal> has no host");

    const std::string portText = terminal.attribute("port").value_or("");
    const auto port = integer(portText);
    // A missing port arrives here as empty text and is refused too. The check comes before the
    // cast to 16 bits, which would turn 65536 into 0.
    if (!port || *port < 1 || *port > 65535)
        return failure(PortOutOfRange, path, line, "port \"" + portText + "\" is not within 1 to 65535");
    s.port = static_cast<uint16_t>(*port);

    for (const auto& [name, target] :
         {std::pair{"connectTimeoutMs", &s.connectTimeoutMs}, std::pair{"readTimeoutMs", &s.readTimeoutMs}}) {
        // An absent timeout keeps the default from Settings; one that is given but empty or out of
        // range is an error, not a reason to fall back.
        const std::optional<std::string> given = terminal.attribute(name);
        if (!given)
            continue;
        const auto value = integer(*given);
        if (!value || *value < 1 || *value > 3'600'000)
            return failure(TimeoutInvalid, path, line,
                           std::string(name) + " \"" + *given + "\" is not within 1 to 3600000");
        *target = static_cast<int>(*value);
    }

    const XmlElement* ports = root.child("SerialPorts");
    for (const XmlElement* entry : ports ? ports->childrenNamed("Port") : std::vector<const XmlElement*>{}) {
        const std::string numberText = entry->attribute("number").value_or("");
        const auto number = integer(numberText);
        const std::string device = entry->attribute("device").value_or("");
        // A number that cannot be read, such as "COM3", is malformed; one that reads but lies
        // outside the range, such as 0 or 257, gets PortOutOfRange below.
        if (!number || device.empty())
            return failure(SettingsMalformed, path, entry->line, "<Port> needs a number and a device");
        if (*number < 1 || *number > kMaxSerialPort)
            return failure(PortOutOfRange, path, entry->line,
                           "serial port number \"" + numberText + "\" is not within 1 to " +
                               std::to_string(kMaxSerialPort));
        // emplace leaves an existing entry alone and reports false. Numbers are compared by value,
        // so "3" and "03" are the same port.
        if (!s.serialDevices.emplace(*number, device).second)
            return failure(SettingsMalformed, path, entry->line,
                           "serial port " + std::to_string(*number) + " is mapped twice");
    }
    return result;
}

std::string deviceFor(const Settings& settings, int64_t port)
{
    if (const auto it = settings.serialDevices.find(port); it != settings.serialDevices.end())
        return it->second;
    // Checked before the default name is built: on Linux port 0 would otherwise become
    // /dev/ttyS-1.
    if (port < 1 || port > 256)
        return {};
    return defaultSerialDevice(port);
}

} // namespace standin
