/*
 * Checks how a failed COM status becomes a ConnectorError message, and when Check and Query raise
 * one. Tests publish error info on the current thread and then build the error. That info outlives
 * a statement, so the order of publishing, consuming and clearing matters.
 */
#include <ConnectorError.h>

#include <comrt/ErrorInfo.h>

#include <clocale>
#include <gtest/gtest.h>

namespace {

void publish(const char16_t* description) { comrt::publishError(E_FAIL, description); }

// One status has two expected texts because a creation ignores the published description, while a
// call prefers it.
struct MessageCase {
    const char16_t* description; // null: no error info published
    HRESULT status;
    const char* call;     // message of a failed operation
    const char* creation; // message of a failed creation
};

// Descriptions lose trailing blanks, controls and full stops. " .." trims to nothing, so the
// status text is used, and a status without a known text is shown in hexadecimal.
const MessageCase kCases[] = {
    {u"Printer out of paper.", E_FAIL, "Printer out of paper", "Unspecified error"},
    {u"Bad line...\r\n \t", E_FAIL, "Bad line", "Unspecified error"},
    {u"Done (really)!", E_FAIL, "Done (really)!", "Unspecified error"},
    {u"Терминал занят", E_FAIL, "Терминал занят", "Unspecified error"},
    {u" ..", REGDB_E_CLASSNOTREG, "Class not registered", "Class not registered"},
    {nullptr, CO_E_NOTINITIALIZED, "CoInitialize has not been called", "CoInitialize has not been called"},
    {nullptr, E_NOINTERFACE, "No such interface supported", "No such interface supported"},
    {nullptr, static_cast<HRESULT>(0x8badf00d), "OLE error 8BADF00D", "OLE error 8BADF00D"},
    {u"", static_cast<HRESULT>(0x80abcdef), "OLE error 80ABCDEF", "OLE error 80ABCDEF"},
};

TEST(ConnectorError, MessageFollowsTheRule)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.call);
        if (c.description)
            publish(c.description);
        const auto call = ConnectorError::fromCall(c.status);
        EXPECT_EQ(call.what(), std::string(c.call));
        EXPECT_EQ(call.status(), c.status);
        // Published again because fromCall has already taken the first one.
        if (c.description)
            publish(c.description);
        EXPECT_EQ(ConnectorError::fromCreation(c.status).what(), std::string(c.creation));
        // Clears what fromCreation may leave behind, or a following row without a description
        // would pick it up.
        SetErrorInfo(0, nullptr);
    }
    std::setlocale(LC_CTYPE, "C");
}

TEST(ConnectorError, CallTakesTheThreadsErrorInfo)
{
    publish(u"stale");
    (void)ConnectorError::fromCall(E_FAIL);
    IErrorInfo* left = nullptr;
    // S_FALSE means the thread holds no error info any more.
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
}

TEST(ConnectorError, CheckRaisesOnlyForNegativeStatus)
{
    EXPECT_NO_THROW(Check(S_OK));
    EXPECT_NO_THROW(Check(S_FALSE));
    // Positive values are result codes, not failures.
    EXPECT_NO_THROW(Check(5));
    EXPECT_THROW(Check(E_FAIL), ConnectorError);
}

TEST(ConnectorError, QueryRaisesForAnInterfaceNotOffered)
{
    comrt::ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
    EXPECT_TRUE(Query<IErrorInfo>(create));
    try {
        Query<IClassFactory>(create);
        FAIL() << "expected ConnectorError";
    } catch (const ConnectorError& e) {
        // Query words this itself: the same status reads "No such interface supported" in the
        // table above.
        EXPECT_STREQ(e.what(), "Interface not supported");
        EXPECT_EQ(e.status(), E_NOINTERFACE);
    }
}

TEST(ConnectorError, TrimDropsControlsBlanksAndFullStops)
{
    // The explicit length of 6 keeps the embedded NUL, where a plain C string would end after
    // "x.".
    EXPECT_EQ(TrimMessage(std::string("x.\0\x1f .", 6)), "x");
    EXPECT_EQ(TrimMessage("..."), "");
    EXPECT_EQ(TrimMessage("a.b"), "a.b");
}

} // namespace
