/*
 * Checks the braced text form of a GUID in both directions: guid() at compile time, parseGuid()
 * with an empty optional for text it refuses, and toString() for the way back.
 */
#include <comrt/guid.h>

#include <gtest/gtest.h>

namespace {

TEST(Guid, ParsesAndFormatsTheBracedForm)
{
    constexpr GUID id = comrt::guid("{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}");
    static_assert(id.Data1 == 0x5EABB9F7 && id.Data2 == 0x5AEE && id.Data3 == 0x304B);
    // Data4 keeps its bytes in the order of the text, so the last two groups, 86C1 and
    // D620EDE4533F, run from 0x86 to 0x3F.
    static_assert(id.Data4[0] == 0x86 && id.Data4[7] == 0x3F);
    EXPECT_EQ(comrt::toString(id), "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}");
    EXPECT_EQ(comrt::parseGuid("{5eabb9f7-5aee-304b-86c1-d620ede4533f}"), id);
    EXPECT_NE(comrt::guid("{5EABB9F7-5AEE-304B-86C1-D620EDE4533E}"), id);
}

TEST(Guid, RefusesMalformedText)
{
    for (const char* text : {
             "",
             "5EABB9F7-5AEE-304B-86C1-D620EDE4533F",    // no braces
             "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F",   // no closing brace
             "{5EABB9F7-5AEE-304B-86C1-D620EDE4533G}",  // bad digit
             "{5EABB9F7-5AEE-304B-86C1D-620EDE4533F}",  // misplaced dash
             "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F} ", // trailing text
             "{5EABB9F7+5AEE-304B-86C1-D620EDE4533F}",
         })
        EXPECT_FALSE(comrt::parseGuid(text).has_value()) << text;
}

} // namespace
