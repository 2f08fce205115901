// Builds log lines from printf-style formats. Arguments are of the kinds the
// log uses: a single character, 8-bit text, a 32-bit integer and 16-bit wide
// text (turned into the locale's 8-bit text).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

class FormatArg {
public:
    FormatArg(char c) : m_value(c) {}
    FormatArg(const char* text) : m_value(std::string_view(text)) {}
    FormatArg(std::string_view text) : m_value(text) {}
    FormatArg(const std::string& text) : m_value(std::string_view(text)) {}
    FormatArg(int32_t number) : m_value(number) {}
    FormatArg(std::u16string_view wide) : m_value(wide) {}
    FormatArg(const std::u16string& wide) : m_value(std::u16string_view(wide)) {}

    const auto& value() const { return m_value; }

private:
    std::variant<char, std::string_view, int32_t, std::u16string_view> m_value;
};

// Supports %s (any text, or a character), %d (an integer) and %%. A format that
// does not match its arguments (too few, too many, the wrong kind) raises
// std::invalid_argument.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

// A connector's text as a log line shows it: whole up to UConst::kLogTextLimit
// characters, whatever its lines; past that cut, marked, and a note of what was
// left out, to follow the line after its quotes.
struct LogText {
    std::u16string shown;
    std::string note; // " (95,904 more characters)", or empty
};
LogText LogField(std::u16string_view text);
// The same for 8-bit text in the locale's encoding.
LogText LogField(const std::string& text);
