// Conversions between the components' 16-bit text and the program's 8-bit text
// in the encoding of the user's locale (LC_CTYPE).
#pragma once

#include <string>
#include <string_view>

namespace comrt {

// A character that the locale's encoding cannot show becomes '?'; an unpaired
// surrogate counts as such a character.
std::string toLocal8Bit(std::u16string_view text);

// Bytes that do not decode in the locale's encoding become U+FFFD.
std::u16string fromLocal8Bit(std::string_view text);

} // namespace comrt
