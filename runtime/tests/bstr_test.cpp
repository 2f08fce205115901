/*
 * Checks the memory layout of BSTR strings, the handling of null, empty and oversized input, and
 * the ownership rules of the BStr wrapper. The raw tests pair each successful allocation with
 * SysFreeString, while the wrapper test leaves freeing to its owners.
 */
#include <comrt/BStr.h>

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(BStr, LengthPrefixAndTerminator)
{
    BSTR s = SysAllocString(u"Kasse");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(SysStringByteLen(s), 10u);
    // The four bytes in front of the first character hold the length in bytes: 5 letters of 2
    // bytes make 10.
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 10u);
    EXPECT_EQ(s[5], u'\0');
    SysFreeString(s);
}

TEST(BStr, EdgeCases)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);

    BSTR zeroed = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(SysStringLen(zeroed), 3u);
    // Index 3 is the terminator behind the three zeroed characters.
    for (int i = 0; i <= 3; ++i)
        EXPECT_EQ(zeroed[i], u'\0');
    SysFreeString(zeroed);

    // Embedded NULs are part of the string: the prefix, not the terminator, counts.
    BSTR embedded = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    SysFreeString(embedded);

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);

    // 0x7FFFFFFF characters take 0xFFFFFFFE bytes; a 4-byte prefix and a 2-byte terminator push
    // the block past 32 bits.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFF), nullptr) << "a byte length past 32 bits is refused";
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFF), nullptr);
}

TEST(BStr, OwnerFreesOnceAndMoves)
{
    comrt::BStr a(u"Terminal");
    EXPECT_EQ(a.view(), u"Terminal");
    comrt::BStr b = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), u"Terminal");
    BSTR* out = b.put(); // frees "Terminal" before the callee writes
    EXPECT_EQ(*out, nullptr);
    *out = SysAllocString(u"x");
    EXPECT_EQ(b.length(), 1u);
    // Detach gives up the string and attach takes it over, so it is freed once, by c.
    comrt::BStr c = comrt::BStr::attach(b.detach());
    EXPECT_EQ(c.view(), u"x");
    EXPECT_TRUE(comrt::BStr().view().empty());
}

} // namespace
