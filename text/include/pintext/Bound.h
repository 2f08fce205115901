// Bounding a text from outside for display: whatever its length, it is laid out
// in bounded time. Lines are the runs between CR LF pairs (the only line break a
// display honours); characters are code points, and a surrogate pair or a CR LF
// pair is never split.
#pragma once

#include <string>
#include <string_view>

namespace pintext {

struct Bounded {
    std::u16string text; // what is shown, each cut marked
    size_t more = 0;     // characters left out
};

// At most `lineLimit` characters of each line and `totalLimit` in all (CR and LF
// count); where characters are left out, `marker` stands in their place.
Bounded bound(std::u16string_view text, size_t lineLimit, size_t totalLimit, std::u16string_view marker);

// " (1 more character)", " (95,904 more characters)"; empty for none.
std::u16string moreNote(size_t more);

} // namespace pintext
