// The stand-in's objects called directly, for what the window never does:
// foreign packets, unused operations, calls out of order, unsupported operations.
#include <norbex/Contract.h>
#include <testsupport/PrivateRegistry.h>

#include <comrt/BStr.h>
#include <comrt/ErrorInfo.h>
#include <comrt/Object.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

using comrt::ComPtr;

namespace {

// A failure here is recorded but does not stop the test; the pointer comes back null, and SetUp's
// final assertion catches that.
template <class I>
ComPtr<I> create(REFCLSID clsid)
{
    ComPtr<I> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::kIid, object.putVoid()), S_OK);
    return object;
}

// The description the last failing call published, taken from the thread.
std::u16string publishedDescription()
{
    // Callers must ask right after the failing call, because a later failure on the same thread
    // may replace what was published.
    const auto info = comrt::takeErrorInfo();
    return info ? info->description : u"(no error info)";
}

// A packet of some other component: the stand-in must not take it for its own.
class ForeignPacket final : public comrt::DispatchObject<ISAPacket> {
public:
    // Every operation reports success without storing or writing anything. The packet has the full
    // interface, so a refusal has to rest on who made it and not on a missing operation.
    HRESULT STDMETHODCALLTYPE Set_OperationCode(int32_t) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_Status(int32_t*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_CommandResult(int32_t*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_TextResponse(BSTR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Set_TerminalID(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_ReceiptData(BSTR*) override { return S_OK; }
};

// Gives each test a fresh link and two packets, made through the COM runtime as a client would
// make them.
class StandinObjects : public testing::Test {
protected:
    void SetUp() override
    {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before anything can read it. No test here gets as far as expecting an answer
        // from the terminal it names.
        std::ofstream(m_registry.root() / "Norbex.xml") << "<Norbex><Terminal host=\"127.0.0.1\" port=\"1\"/></Norbex>";
        ::setenv("NORBEX_CONFIG", (m_registry.root() / "Norbex.xml").c_str(), 1);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        m_link = create<NorbexInterface>(CLASS_NorbexLink);
        m_request = create<ISAPacket>(CLASS_SAPacket);
        m_response = create<ISAPacket>(CLASS_SAPacket);
        ASSERT_TRUE(m_link && m_request && m_response);
    }
    void TearDown() override
    {
        // The objects must be released before CoUninitialize. Left to the fixture's destructor,
        // they would go only after it, since that runs after TearDown.
        m_link = nullptr;
        m_request = nullptr;
        m_response = nullptr;
        CoUninitialize();
    }
    // Copies each UTF-16 unit into one char, which is enough for the plain ASCII messages compared
    // here.
    std::string description()
    {
        comrt::BStr text;
        EXPECT_EQ(m_link->GetErrorDescription(text.put()), S_OK);
        return std::string(text.view().begin(), text.view().end());
    }

    // Declared first, so it is in place before SetUp creates the objects and is destroyed after
    // the pointers.
    testsupport::PrivateRegistry m_registry{NORBEX_STANDIN, {CLASS_NorbexLink, CLASS_SAPacket}};
    ComPtr<NorbexInterface> m_link;
    ComPtr<ISAPacket> m_request;
    ComPtr<ISAPacket> m_response;
};

// Misuse is reported on two levels: the call itself returns S_OK, and the connector's own code
// arrives in result. Both Exchange and SetChannelTerminalParam give 6 until InitResources has
// succeeded.
TEST_F(StandinObjects, CallsOutOfOrderGiveResultCodes)
{
    // Starts at a value no expectation uses, so a call that leaves it unwritten is noticed.
    int32_t result = -1;
    ASSERT_EQ(m_link->Exchange(m_request.inout(), m_response.inout(), 1000, &result), S_OK);
    EXPECT_EQ(result, 6);
    EXPECT_EQ(description(), "InitResources has not succeeded");
    ASSERT_EQ(m_link->SetChannelTerminalParam(5, 115200, 8, 0, 1, 0, &result), S_OK);
    EXPECT_EQ(result, 6);
    ASSERT_EQ(m_link->InitResources(&result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(description(), "") << "success leaves no description";
    // Initialisation is done, so now the settings themselves are judged. The speed of 1200 is
    // refused, and port 5 appears as /dev/ttyS4 because the device numbers start at 0.
    ASSERT_EQ(m_link->SetChannelTerminalParam(5, 1200, 8, 0, 1, 0, &result), S_OK);
    EXPECT_EQ(result, 12);
    EXPECT_EQ(description(), "line settings 1200, 8, 0, 1, 0 are not supported for /dev/ttyS4");
}

TEST_F(StandinObjects, OnlyTheTestConnectionOperationIsSupported)
{
    int32_t result = -1;
    ASSERT_EQ(m_link->InitResources(&result), S_OK);
    m_request->Set_OperationCode(27);
    ASSERT_EQ(m_link->Exchange(m_request.inout(), m_response.inout(), 1000, &result), S_OK);
    // This 26 is a result code; that it equals the supported operation's number is a coincidence
    // of two separate numberings.
    EXPECT_EQ(result, 26);
    EXPECT_EQ(description(), "operation code 27 is not supported (only 26, test connection)");
}

// Here, unlike with the result codes, the HRESULT itself fails, and for Exchange the reason is
// read from the thread's error info.
TEST_F(StandinObjects, OwnFailuresComeWithErrorInfo)
{
    int32_t result = -1;
    ASSERT_EQ(m_link->InitResources(&result), S_OK);
    ComPtr<ISAPacket> foreign = comrt::make<ForeignPacket>();
    // The supported operation is set so that the packet's origin is the only thing left to object
    // to.
    foreign->Set_OperationCode(norbex::kTestConnectionOperation);
    EXPECT_EQ(m_link->Exchange(foreign.inout(), m_response.inout(), 1000, &result), E_INVALIDARG);
    EXPECT_EQ(publishedDescription(), u"the request packet was not made by this connector");
    EXPECT_EQ(m_link->Exchange(nullptr, m_response.inout(), 1000, &result), E_POINTER);
    EXPECT_EQ(publishedDescription(), u"null argument to Exchange");
    EXPECT_EQ(m_link->InitResources(nullptr), E_POINTER);
    EXPECT_EQ(m_response->Get_Status(nullptr), E_POINTER);
    // Clears the thread's error info so that nothing published here is left for a later test.
    SetErrorInfo(0, nullptr);
}

TEST_F(StandinObjects, UnusedOperationsAnswerNotImplemented)
{
    // These answers come from the default bodies in the contract. For the packet, the first and
    // the last slot are tried.
    EXPECT_EQ(m_link->Unused4(), E_NOTIMPL);
    EXPECT_EQ(m_request->Unused1(), E_NOTIMPL);
    EXPECT_EQ(m_request->Unused112(), E_NOTIMPL);
    UINT count = 0;
    // The link can be queried for IDispatch, yet offers no type information.
    EXPECT_EQ(m_link->GetTypeInfoCount(&count), E_NOTIMPL);
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(m_link.as(dispatch), S_OK);
}

TEST_F(StandinObjects, PacketKeepsWhatItIsGiven)
{
    comrt::BStr id(u"40000013");
    EXPECT_EQ(m_request->Set_TerminalID(id.get()), S_OK);
    EXPECT_EQ(m_request->Set_TerminalID(nullptr), S_OK) << "a null BSTR is an empty string";
    comrt::BStr text;
    // The response packet has not been through an exchange. Its text must still be an allocated
    // empty string and not a null pointer, although BSTR users treat the two alike.
    EXPECT_EQ(m_response->Get_TextResponse(text.put()), S_OK);
    EXPECT_NE(text.get(), nullptr);
    EXPECT_TRUE(text.empty());
}

} // namespace
