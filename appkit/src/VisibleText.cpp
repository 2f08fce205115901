#include <appkit/VisibleText.h>

#include <comrt/WideText.h>

namespace appkit {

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

QString VisibleText(const std::string& text) { return VisibleText(comrt::fromLocal8Bit(text)); }

QString VisibleText(std::u16string_view wide)
{
    QString out;
    out.reserve(static_cast<qsizetype>(wide.size()));
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t c = wide[i];
        if (c == u'\r' && i + 1 < wide.size() && wide[i + 1] == u'\n') {
            out += u'\n';
            ++i;
        } else if (c < 0x20 && c != u'\t') {
            out += QChar(char16_t(0x2400 + c));
        } else if (c == 0x7F) {
            out += QChar(char16_t(0x2421));
        } else if (needsName(c)) {
            out += QStringLiteral("<U+%1>").arg(unsigned(c), 4, 16, QLatin1Char('0')).toUpper();
        } else {
            out += QChar(c);
        }
    }
    return out;
}

} // namespace appkit
