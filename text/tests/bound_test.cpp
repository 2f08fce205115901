/*
 * Checks the cut text together with the count of characters left out, for each limit alone and at
 * the places where a cut meets a break or a surrogate pair, and then the wording of the note.
 */
#include <pintext/Bound.h>

#include <gtest/gtest.h>

namespace {

struct BoundCase {
    const char* what;
    std::u16string text;
    size_t lineLimit, totalLimit;
    std::u16string shown;
    size_t more;
};

TEST(Bound, CutsLongLinesAndTheWholeButNeverAPair)
{
    const std::u16string crlf = u"\r\n";
    // In "the whole cut within a line", "ab" and the break use 4 of the 6 characters, so two more
    // fit and "cdef" is left out. Where the break itself does not fit, CR and LF are counted among
    // the characters left out.
    const BoundCase cases[] = {
        {"short", u"ab\r\ncd", 4, 100, u"ab\r\ncd", 0},
        {"exactly the limits", u"abcd", 4, 4, u"abcd", 0},
        {"one long line", u"abcdef", 4, 100, u"abcd~", 2},
        {"the long line among short ones", u"ab\r\nabcdef\r\ncd", 4, 100, u"ab\r\nabcd~\r\ncd", 2},
        {"every long line", u"abcdef\r\nabcdef", 4, 100, u"abcd~\r\nabcd~", 4},
        {"a surrogate pair is one character", u"a\U0001F600\U0001F600b", 2, 100, u"a\U0001F600~", 2},
        {"the whole cut within a line", u"ab\r\nabcdef", 100, 6, u"ab\r\nab~", 4},
        {"the whole ends at a break: the pair goes whole", u"abc\r\ndef", 100, 4, u"abc~", 5},
        {"the whole ends after a break", u"ab\r\ncd", 100, 4, u"ab\r\n~", 2},
        {"a lone CR or LF is no break", u"ab\rcd\nef", 4, 100, u"ab\rc~", 4},
        {"empty", u"", 4, 4, u"", 0},
    };
    for (const auto& c : cases) {
        // No input contains the marker, so each "~" in a result shows a cut.
        const auto b = pintext::bound(c.text, c.lineLimit, c.totalLimit, u"~");
        EXPECT_EQ(b.text, c.shown) << c.what;
        EXPECT_EQ(b.more, c.more) << c.what;
    }
}

TEST(Bound, NoteCountsInTheSingularAndWithGroups)
{
    EXPECT_EQ(pintext::moreNote(0), u"");
    EXPECT_EQ(pintext::moreNote(1), u" (1 more character)");
    // The longest number without a comma.
    EXPECT_EQ(pintext::moreNote(999), u" (999 more characters)");
    EXPECT_EQ(pintext::moreNote(95904), u" (95,904 more characters)");
    EXPECT_EQ(pintext::moreNote(1234567), u" (1,234,567 more characters)");
}

} // namespace
