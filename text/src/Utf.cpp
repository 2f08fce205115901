/*
 * Converts between UTF-8 and UTF-16 one code point at a time. The readers move the position
 * forward and yield kInvalid for what encodes nothing; the converters turn that into U+FFFD before
 * appending, since the append functions check nothing. The strictness check uses the same UTF-8
 * reader, so it refuses exactly the texts in which the conversion would replace something.
 */
#include <pintext/Utf.h>

namespace pintext {

// The caller makes sure that `pos` is inside the text. It moves past a whole sequence only once
// every check has passed.
char32_t nextCodePoint(std::string_view text, size_t& pos)
{
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    size_t extra;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        ++pos;
        return kInvalid;
    }
    // The lead byte and `extra` more must be there: E2 82 at the end has two bytes where three are
    // needed, so E2 is skipped and 82 is then refused as a lead.
    if (text.size() - pos <= extra) {
        ++pos;
        return kInvalid;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(text[pos + k]);
        if ((cc & 0xC0) != 0x80) {
            ++pos;
            return kInvalid;
        }
        cp = cp << 6 | (cc & 0x3F);
    }
    constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for each length refuses overlong forms: C0 AF gives 0x2F, below 0x80. ED A0 80
    // gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the end.
    if (cp < minimum[extra] || cp > 0x10FFFF || isHighSurrogate(cp) || isLowSurrogate(cp)) {
        ++pos;
        return kInvalid;
    }
    pos += extra + 1;
    return cp;
}

void appendUtf16(std::u16string& out, char32_t c)
{
    if (c >= 0x10000) {
        // The 20 bits left are split in two halves: U+1F600 leaves 0xF600, which gives D83D and
        // DE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool isStrictUtf8(std::string_view text)
{
    for (size_t pos = 0; pos < text.size();)
        if (nextCodePoint(text, pos) == kInvalid)
            return false;
    return true;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = nextCodePoint(text, pos);
        appendUtf8(out, c == kInvalid ? kReplacement : c);
    }
    return out;
}

std::u16string fromUtf8(std::string_view text)
{
    std::u16string out;
    // Enough for any input, as no sequence yields more units than it has bytes.
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = nextCodePoint(text, pos);
        appendUtf16(out, c == kInvalid ? kReplacement : c);
    }
    return out;
}

} // namespace pintext
