/*
 * Runs a table of texts through StrToIntDef and checks either the parsed number or the fallback
 * that a text outside the grammar or the 32-bit range must give.
 */
#include <StrToIntDef.h>

#include <gtest/gtest.h>

namespace {

TEST(StrToIntDef, FollowsTheRule)
{
    // No row expects -77 as a parsed number, so a refusal cannot pass for a success.
    constexpr int32_t kFallback = -77;
    // Decimal rows stop at the signed range, while hexadecimal ones may fill 32 bits and wrap:
    // $FFFFFFFF is -1, and negating $80000000 gives INT32_MIN again.
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"7", 7},
        {" 7", 7},
        {"   +7", 7},
        {"-7", -7},
        {"007", 7}, // leading zeros never mean octal
        {"7 ", kFallback},
        {"\t7", kFallback}, // only the space counts as a blank
        {"7a", kFallback},
        {"", kFallback},
        {"   ", kFallback},
        {"+", kFallback},
        {"-", kFallback},
        {"$", kFallback},
        {"0x", kFallback},
        {"+ 7", kFallback},
        {"--7", kFallback},
        {"$1F", 31},
        {"0x1f", 31},
        {"0X1F", 31},
        {"x1f", 31},
        {"X1F", 31},
        {"-$1F", -31},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"-$80000000", INT32_MIN},
        {"$100000000", kFallback},
        {"$1G", kFallback},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", kFallback},
        {"-2147483649", kFallback},
        {"99999999999999999999999", kFallback},
        {"0000000000000000000042", 42},
        {"40000013", 40000013},
        {"00000000", 0},
        {"1e3", kFallback},
        {"٣", kFallback}, // a non-ASCII digit is not a digit here
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrToIntDef(c.text, kFallback), c.expected) << '"' << c.text << '"';
}

} // namespace
