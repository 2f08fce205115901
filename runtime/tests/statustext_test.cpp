// The status texts read as the platform's documentation of system error codes
// words them: a sample of each family, checked against the documented text.
#include <comrt/com.h>

#include <gtest/gtest.h>

namespace {

// The whole string has to match, so a changed full stop or an added line break fails a row. The
// wording isn't uniform: "Unspecified error" ends without a full stop, "Type mismatch." with one.
TEST(StatusText, ReadsAsThePlatformDocumentsIt)
{
    const struct {
        HRESULT status;
        const char* documented;
    } rows[] = {
        {HRESULT_FROM_WIN32(2), "The system cannot find the file specified."},
        {HRESULT_FROM_WIN32(3), "The system cannot find the path specified."},
        {HRESULT_FROM_WIN32(5), "Access is denied."},
        {HRESULT_FROM_WIN32(32), "The process cannot access the file because it is being used by another process."},
        {HRESULT_FROM_WIN32(21), "The device is not ready."},
        {HRESULT_FROM_WIN32(1167), "The device is not connected."},
        {HRESULT_FROM_WIN32(121), "The semaphore timeout period has expired."},
        {HRESULT_FROM_WIN32(995),
         "The I/O operation has been aborted because of either a thread exit or an application request."},
        {HRESULT_FROM_WIN32(31), "A device attached to the system is not functioning."},
        {HRESULT_FROM_WIN32(1460), "This operation returned because the timeout period expired."},
        {HRESULT_FROM_WIN32(10061), "No connection could be made because the target machine actively refused it."},
        {HRESULT_FROM_WIN32(10054), "An existing connection was forcibly closed by the remote host."},
        {HRESULT_FROM_WIN32(10060), "A connection attempt failed because the connected party did not properly respond "
                                    "after a period of time, or established connection failed because connected host "
                                    "has failed to respond."},
        {HRESULT_FROM_WIN32(10065), "A socket operation was attempted to an unreachable host."},
        {HRESULT_FROM_WIN32(11001), "No such host is known."},
        {E_FAIL, "Unspecified error"},
        {REGDB_E_CLASSNOTREG, "Class not registered"},
        {makeHResult(0x80020009), "Exception occurred."},
        {makeHResult(0x80020005), "Type mismatch."},
        {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
        {RPC_S_CALL_FAILED, "The remote procedure call failed."},
        {makeHResult(0x80010105), "The server threw an exception."},
    };
    for (const auto& row : rows) {
        const char* text = CoGetStatusText(row.status);
        // A missing text ends the test at that row, while a wrong text is reported and the
        // remaining rows still run.
        ASSERT_NE(text, nullptr) << std::hex << row.status;
        EXPECT_STREQ(text, row.documented) << std::hex << row.status;
    }
    // The rows build their statuses with HRESULT_FROM_WIN32, so this pins what it computes: the
    // Win32 code goes in the low 16 bits below 0x8007. Code 2 gives 0x80070002, and 10061, which
    // is 0x274D, gives 0x8007274D.
    EXPECT_EQ(HRESULT_FROM_WIN32(2), makeHResult(0x80070002));
    // The low half 0xFFFF is code 65535. An unknown status yields null, not an empty or generic
    // text, so a caller has to test the pointer before using it.
    EXPECT_EQ(CoGetStatusText(makeHResult(0x8007FFFF)), nullptr) << "an unknown code has no text";
}

} // namespace
