/*
 * Checks the conversions in both directions, with characters of one to four UTF-8 bytes, and what
 * becomes of malformed input.
 */
#include <pintext/Utf.h>

#include <gtest/gtest.h>

namespace {

TEST(Utf, ConvertsBothWays)
{
    EXPECT_EQ(pintext::toUtf8(u"Пин €\U0001F600"), "Пин €\U0001F600");
    EXPECT_EQ(pintext::fromUtf8("Пин €\U0001F600"), u"Пин €\U0001F600");
    // Written as units, since a lone surrogate cannot be given as a universal character name.
    EXPECT_EQ(pintext::toUtf8(std::u16string(1, u'\xDC00')), "\uFFFD");
    EXPECT_EQ(pintext::toUtf8(u"a\xD800"), "a\uFFFD") << "a high surrogate at the end";
}

TEST(Utf, RefusesWhatIsNotStrictUtf8)
{
    // One U+FFFD stands for each bad byte, not for each sequence; after C3 the "(" survives,
    // because only the lead is skipped.
    const struct {
        const char* what;
        std::string bytes;
        std::u16string decoded;
    } cases[] = {
        {"cut sequence", "a\xE2\x82", u"a\uFFFD\uFFFD"},
        {"not a lead byte", "\xFF", u"\uFFFD"},
        {"bad continuation", "\xC3\x28", u"\uFFFD("},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(pintext::isStrictUtf8(c.bytes)) << c.what;
        EXPECT_EQ(pintext::fromUtf8(c.bytes), c.decoded) << c.what;
    }
    // F4 8F BF BF is U+10FFFF, the last code point allowed.
    EXPECT_TRUE(pintext::isStrictUtf8("Пин \xF4\x8F\xBF\xBF"));
}

} // namespace
