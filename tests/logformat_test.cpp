/*
 * Fills printf-like patterns from braced lists of mixed arguments and compares the finished
 * strings, then checks that a pattern that does not fit its arguments throws. Wide text is
 * converted by the process-wide LC_CTYPE locale, so a test that passes some selects its locale
 * first. The test that switches to "C" puts C.UTF-8 back for those after it.
 */
#include <LogFormat.h>

#include <clocale>
#include <gtest/gtest.h>

namespace {

TEST(Format, BuildsTheLogsLineForms)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {Format("%s", {"DoInit"}), "DoInit"},
        {Format("%s %s", {'>', "OK"}), "> OK"},
        {Format("%s %s = %d", {'>', "FpINorbexInterface.InitResources()", 0}),
         "> FpINorbexInterface.InitResources() = 0"},
        {Format("%s %s = %d", {'>', "FpINorbexInterface.Exchange()", -1}), "> FpINorbexInterface.Exchange() = -1"},
        {Format("%s %s = %d", {'>', "x", INT32_MIN}), "> x = -2147483648"},
        {Format("%s %s = \"%s\"", {'>', "FpResponse.ReceiptData", std::u16string_view()}),
         "> FpResponse.ReceiptData = \"\""},
        {Format("%s %s = \"%s\"", {'>', "FpResponse.TextResponse", std::u16string_view(u"ОДОБРЕНО €")}),
         "> FpResponse.TextResponse = \"ОДОБРЕНО €\""},
        {Format("%s Error(%d): \"%s\"", {'>', 3, std::u16string_view()}), "> Error(3): \"\""},
        {Format("%s Exception: %s", {'>', "Interface not supported"}), "> Exception: Interface not supported"},
        {Format("100%% %s", {'x'}), "100% x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.line, c.expected);
}

TEST(Format, WideTextTheLocaleCannotShowBecomesQuestionMarks)
{
    std::setlocale(LC_CTYPE, "C");
    // One question mark for each character, not each byte: "Пин" is three characters but six bytes
    // in UTF-8.
    EXPECT_EQ(Format("%s", {std::u16string_view(u"OK Пин")}), "OK ???");
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

TEST(Format, RefusesAFormatThatDoesNotMatchItsArguments)
{
    EXPECT_THROW(Format("%s %s", {'>'}), std::invalid_argument);
    EXPECT_THROW(Format("%d", {"text"}), std::invalid_argument);
    EXPECT_THROW(Format("%s", {7}), std::invalid_argument);
    EXPECT_THROW(Format("%x", {7}), std::invalid_argument);
    // A lone % at the end starts a conversion that never comes; a literal one is written %%.
    EXPECT_THROW(Format("50%", {}), std::invalid_argument);
    EXPECT_THROW(Format("%s", {"a", "b", 7}), std::invalid_argument) << "surplus arguments";
}

} // namespace
