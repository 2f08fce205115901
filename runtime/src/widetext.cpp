#include <comrt/WideText.h>

#include <climits>
#include <cwchar>

namespace comrt {

namespace {
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUtf16(std::u16string& out, char32_t c)
{
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}
} // namespace

std::string toLocal8Bit(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (isHigh(text[i]) || isLow(text[i])) {
            c = kInvalid;
        }
        const size_t n = c == kInvalid ? static_cast<size_t>(-1) : std::wcrtomb(buffer, static_cast<wchar_t>(c), &state);
        if (n == static_cast<size_t>(-1)) {
            out.push_back('?');
            state = std::mbstate_t{};
        } else {
            out.append(buffer, n);
        }
    }
    return out;
}

std::u16string fromLocal8Bit(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::mbstate_t state{};
    size_t pos = 0;
    while (pos < text.size()) {
        wchar_t wc = 0;
        const size_t n = std::mbrtowc(&wc, text.data() + pos, text.size() - pos, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            out.push_back(u'\uFFFD');
            state = std::mbstate_t{};
            ++pos;
            continue;
        }
        appendUtf16(out, n == 0 ? U'\0' : static_cast<char32_t>(wc));
        pos += n == 0 ? 1 : n;
    }
    return out;
}

} // namespace comrt
