/*
 * Cuts a text to a limit for each line and one for the whole, counting in code points. Each pass
 * copies what fits of one line and counts the rest as left out, and the total shown carries over
 * to the next line. Markers are not counted against either limit.
 */
#include <pintext/Bound.h>

#include <pintext/Utf.h>

namespace pintext {

namespace {

size_t countCodePoints(std::u16string_view text, size_t from, size_t to)
{
    size_t count = 0;
    for (size_t pos = from; pos < to; ++count)
        nextCodePoint(text.substr(0, to), pos);
    return count;
}

} // namespace

Bounded bound(std::u16string_view text, size_t lineLimit, size_t totalLimit, std::u16string_view marker)
{
    Bounded out;
    out.text.reserve(std::min(text.size(), totalLimit + marker.size()));
    size_t shown = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t found = text.find(u"\r\n", pos);
        const size_t end = found == std::u16string_view::npos ? text.size() : found;
        const std::u16string_view line = text.substr(0, end);
        size_t cut = pos;
        for (size_t kept = 0; cut < end && kept < lineLimit && shown < totalLimit; ++kept, ++shown)
            nextCodePoint(line, cut);
        out.text.append(text.substr(pos, cut - pos));
        if (cut < end) {
            out.more += countCodePoints(text, cut, end);
            out.text.append(marker);
        }
        if (end == text.size())
            break;
        // A break counts as two characters and is kept whole or not at all: with a limit of 4,
        // "abc" leaves room for one, so CR, LF and "def" make 5 left out.
        if (shown + 2 > totalLimit) {
            // The rest goes whole: the break and every line after it.
            out.more += countCodePoints(text, end, text.size());
            // A line cut above already has its marker, which stands for the rest too.
            if (cut == end)
                out.text.append(marker);
            break;
        }
        out.text.append(u"\r\n");
        shown += 2;
        pos = end + 2;
    }
    return out;
}

std::u16string moreNote(size_t more)
{
    if (more == 0)
        return {};
    std::string digits = std::to_string(more);
    // Going from the right keeps the positions still to come valid: 1234567 becomes 1234,567, then
    // 1,234,567.
    for (size_t i = digits.size(); i > 3; i -= 3)
        digits.insert(i - 3, ",");
    std::u16string note = u" (";
    note.append(digits.begin(), digits.end());
    note += more == 1 ? u" more character)" : u" more characters)";
    return note;
}

} // namespace pintext
