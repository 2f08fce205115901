// GUIDs: the 16-byte identifier of classes and interfaces, its braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and comparison.
#pragma once

#if __cplusplus < 202002L
#error "the runtime's C++ headers need C++20 (-std=c++20); C and older C++ code uses comrt/comrt.h"
#endif

#include <comrt/comrt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#ifndef _WIN32 // the Windows headers compare GUIDs themselves
constexpr bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
#endif
static_assert(sizeof(GUID) == 16, "GUID must keep its 16-byte layout");

namespace comrt {

namespace detail {
constexpr int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at `pos`; nullopt when any of them is not a hex digit.
constexpr std::optional<uint32_t> hexField(std::string_view text, size_t pos, size_t digits)
{
    uint32_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int v = hexValue(text[pos + i]);
        if (v < 0)
            return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(v);
    }
    return value;
}
} // namespace detail

// Parses exactly the braced form; anything else (missing braces, a bad digit,
// a misplaced dash, extra text) is refused rather than read as garbage.
constexpr std::optional<GUID> parseGuid(std::string_view text)
{
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return std::nullopt;
    for (size_t dash : {9u, 14u, 19u, 24u})
        if (text[dash] != '-')
            return std::nullopt;
    GUID g{};
    const auto d1 = detail::hexField(text, 1, 8);
    const auto d2 = detail::hexField(text, 10, 4);
    const auto d3 = detail::hexField(text, 15, 4);
    if (!d1 || !d2 || !d3)
        return std::nullopt;
    g.Data1 = *d1;
    g.Data2 = static_cast<uint16_t>(*d2);
    g.Data3 = static_cast<uint16_t>(*d3);
    constexpr size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        const auto b = detail::hexField(text, bytePos[i], 2);
        if (!b)
            return std::nullopt;
        g.Data4[i] = static_cast<uint8_t>(*b);
    }
    return g;
}

namespace detail {
// Not constexpr: reaching it while a literal is parsed at compile time is the error.
inline void malformedGuidLiteral() {}
} // namespace detail

// For ids written in the source: a typo is a compile error, not a wrong id (and
// no exception is needed for it, so this works with -fno-exceptions too).
consteval GUID guid(std::string_view text)
{
    const auto g = parseGuid(text);
    if (!g)
        detail::malformedGuidLiteral();
    return g.value_or(GUID{});
}

// Upper-case braced form, as the registry names its entries.
#ifdef _WIN32
std::string toString(const GUID& g);
#else
__attribute__((visibility("default"))) std::string toString(const GUID& g);
#endif

} // namespace comrt
