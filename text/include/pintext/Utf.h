// The one Unicode converter of the project: UTF-16 (component strings) and
// UTF-8 (the wire, the terminal), independent of the locale.
#pragma once

#include <string>
#include <string_view>

namespace pintext {

constexpr char32_t kReplacement = 0xFFFD;
// What the code point readers yield for a unit or byte sequence that encodes nothing.
constexpr char32_t kInvalid = 0xFFFFFFFF;

constexpr bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Reads the code point at `pos` and moves past it; an unpaired surrogate is kInvalid.
inline char32_t nextCodePoint(std::u16string_view text, size_t& pos)
{
    const char32_t u = text[pos++];
    if (isHighSurrogate(u) && pos < text.size() && isLowSurrogate(text[pos]))
        return 0x10000 + ((u - 0xD800) << 10) + (text[pos++] - 0xDC00);
    return isHighSurrogate(u) || isLowSurrogate(u) ? kInvalid : u;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF): reads
// the code point at `pos` and moves past it; a bad byte is kInvalid and skipped alone.
char32_t nextCodePoint(std::string_view text, size_t& pos);

void appendUtf16(std::u16string& out, char32_t c);
void appendUtf8(std::string& out, char32_t c);

bool isStrictUtf8(std::string_view text);

// An unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view text);
// A bad sequence becomes U+FFFD, byte by byte.
std::u16string fromUtf8(std::string_view text);

} // namespace pintext
