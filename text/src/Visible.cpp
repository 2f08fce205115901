#include <pintext/Visible.h>

#include <cstdio>

namespace pintext {

namespace {

// Breaks a line (U+0085, U+2028, U+2029; U+FDD0 and U+FDD1 Qt takes for frame
// boundaries), changes the reading order (the bidirectional marks, embeddings,
// overrides and isolates), or shows as nothing (the C1 controls, and U+FFFC,
// which stands for an object that a log does not hold).
bool needsName(char16_t c)
{
    return (c >= 0x0080 && c <= 0x009F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFDD0 || c == 0xFDD1 || c == 0xFFFC;
}

} // namespace

std::u16string visible(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            out += u'\n';
            ++i;
        } else if (c < 0x20 && c != u'\t') {
            out += char16_t(0x2400 + c);
        } else if (c == 0x7F) {
            out += char16_t(0x2421);
        } else if (needsName(c)) {
            char name[12];
            std::snprintf(name, sizeof name, "<U+%04X>", unsigned(c));
            out.append(name, name + std::char_traits<char>::length(name));
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace pintext
