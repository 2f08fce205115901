/*
 * Checks that comrt's conversions between UTF-16 and the locale's 8-bit text follow LC_CTYPE,
 * which LocaleScope switches for one test and then puts back.
 */
#include <comrt/WideText.h>

#include <clocale>
#include <gtest/gtest.h>

namespace {

struct LocaleScope {
    // The current name is copied before the switch, because a later setlocale call may overwrite
    // the string it returned.
    explicit LocaleScope(const char* name) : saved(std::setlocale(LC_CTYPE, nullptr))
    {
        ok = std::setlocale(LC_CTYPE, name);
    }
    ~LocaleScope() { std::setlocale(LC_CTYPE, saved.c_str()); }
    std::string saved;
    bool ok = false;
};

TEST(WideText, Utf8LocaleKeepsEveryCharacter)
{
    LocaleScope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok);
    EXPECT_EQ(comrt::toLocal8Bit(u"Пинпад €"), "Пинпад €");
    EXPECT_EQ(comrt::toLocal8Bit(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(comrt::toLocal8Bit(std::u16string(1, u'\xD800')), "?") << "an unpaired surrogate";
    EXPECT_EQ(comrt::fromLocal8Bit("Пинпад"), u"Пинпад");
    EXPECT_EQ(comrt::fromLocal8Bit("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(comrt::fromLocal8Bit("a\xFF"), u"a\uFFFD");
}

TEST(WideText, CharactersTheLocaleCannotShowBecomeQuestionMarks)
{
    LocaleScope scope("C");
    ASSERT_TRUE(scope.ok);
    // Three Cyrillic letters give three marks: one per character, not one per UTF-8 byte.
    EXPECT_EQ(comrt::toLocal8Bit(u"OK Пин"), "OK ???");
    EXPECT_EQ(comrt::toLocal8Bit(u""), "");
}

} // namespace
