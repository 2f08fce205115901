#include "StrToIntDef.h"

#include <limits>

namespace {

int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

int32_t StrToIntDef(std::string_view text, int32_t fallback)
{
    size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';

    bool hex = false;
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
        hex = true;
        pos += 1;
    } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
        hex = true;
        pos += 2;
    }
    if (pos >= text.size())
        return fallback;

    // Accumulated in 64 bits and stopped as soon as it leaves the 32-bit range.
    const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const int digit = digitValue(text[pos], hex);
        if (digit < 0)
            return fallback;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        if (value > limit)
            return fallback;
    }
    const auto pattern = static_cast<uint32_t>(value);
    const auto magnitude = static_cast<int32_t>(pattern);
    // Two's complement negation in unsigned arithmetic: "-2147483648" and "-$80000000" stay defined.
    return negative ? static_cast<int32_t>(0u - pattern) : magnitude;
}
