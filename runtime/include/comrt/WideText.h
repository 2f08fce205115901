// Conversions between the components' 16-bit text and the program's 8-bit text
// in the encoding of the user's locale (LC_CTYPE). Both directions use the same
// C library converter, so what one writes the other reads back.
#pragma once

#include <comrt/com.h>

#include <string>
#include <string_view>

namespace comrt {

// A character that the locale's encoding cannot show becomes '?'; an unpaired
// surrogate counts as such a character.
COMRT_API std::string toLocal8Bit(std::u16string_view text);

// Bytes that do not decode in the locale's encoding become U+FFFD.
COMRT_API std::u16string fromLocal8Bit(std::string_view text);

// What stands where text was left out: an ellipsis, in three full stops where
// the locale's encoding has none.
inline std::u16string_view cutMarker() { return toLocal8Bit(u"\u2026") == "?" ? u"..." : u"\u2026"; }

} // namespace comrt
