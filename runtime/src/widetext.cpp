/*
 * Converts text between UTF-16 and the multibyte encoding of the current C locale, one character
 * at a time. Neither direction reports failure: what cannot be converted becomes a question mark
 * or a replacement character, and the conversion goes on behind it.
 */
#include <comrt/WideText.h>

#include <pintext/Utf.h>

#include <climits>
#include <cwchar>

namespace comrt {

std::string toLocal8Bit(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = pintext::nextCodePoint(text, pos);
        const size_t n =
            c == pintext::kInvalid ? static_cast<size_t>(-1) : std::wcrtomb(buffer, static_cast<wchar_t>(c), &state);
        if (n == static_cast<size_t>(-1)) {
            out.push_back('?');
            // A failed wcrtomb leaves the state unspecified, so the next character starts from a
            // fresh one.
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
            out.push_back(pintext::kReplacement);
            state = std::mbstate_t{};
            // Steps over a single byte, so decoding can pick up again at the very next one.
            ++pos;
            continue;
        }
        pintext::appendUtf16(out, n == 0 ? U'\0' : static_cast<char32_t>(wc));
        // mbrtowc returns 0 for a NUL although it used up one byte; adding 0 would loop forever.
        pos += n == 0 ? 1 : n;
    }
    return out;
}

} // namespace comrt
