// The stand-in's objects called directly, for what the window never does:
// foreign packets, unused operations, calls out of order, unsupported operations.
#include <Norbex_TLB.h>

#include <comrt/BStr.h>
#include <comrt/Object.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using comrt::ComPtr;

namespace {

// A packet of some other component: the stand-in must not take it for its own.
class ForeignPacket final : public comrt::DispatchObject<ISAPacket> {
public:    HRESULT STDMETHODCALLTYPE Set_OperationCode(int32_t) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_Status(int32_t*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_CommandResult(int32_t*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_TextResponse(BSTR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Set_TerminalID(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Get_ReceiptData(BSTR*) override { return S_OK; }
};

class StandinObjects : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("standin-objects-" + std::to_string(::getpid()));
        fs::create_directories(m_dir / "registry");
        const fs::path plugin = m_dir / "norbex_standin.so";
        fs::copy_file(NORBEX_STANDIN, plugin, fs::copy_options::overwrite_existing);
        ::chmod(plugin.c_str(), 0755);
        for (const char* clsid : {"{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}", "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}"}) {
            const fs::path entry = m_dir / "registry" / clsid;
            std::ofstream(entry) << "library=" << plugin.string() << "\n";
            ::chmod(entry.c_str(), 0644);
        }
        std::ofstream(m_dir / "Norbex.xml") << "<Norbex><Terminal host=\"127.0.0.1\" port=\"1\"/></Norbex>";
        ::setenv("COMRT_REGISTRY", (m_dir / "registry").c_str(), 1);
        ::setenv("NORBEX_CONFIG", (m_dir / "Norbex.xml").c_str(), 1);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        m_link = CoNorbexLink::Create().query<NorbexInterface>();
        m_request = CoSAPacket::Create();
        m_response = CoSAPacket::Create();
    }
    void TearDown() override
    {
        m_link = nullptr;
        m_request = nullptr;
        m_response = nullptr;
        CoUninitialize();
        fs::remove_all(m_dir);
    }
    std::string description()
    {
        comrt::BStr text;
        EXPECT_EQ(m_link->GetErrorDescription(text.put()), S_OK);
        return std::string(text.view().begin(), text.view().end());
    }

    fs::path m_dir;
    ComPtr<NorbexInterface> m_link;
    ComPtr<ISAPacket> m_request;
    ComPtr<ISAPacket> m_response;
};

TEST_F(StandinObjects, CallsOutOfOrderGiveResultCodes)
{
    int32_t result = -1;
    ASSERT_EQ(m_link->Exchange(m_request.inout(), m_response.inout(), 1000, &result), S_OK);
    EXPECT_EQ(result, 6);
    EXPECT_EQ(description(), "InitResources has not succeeded");
    ASSERT_EQ(m_link->SetChannelTerminalParam(5, 115200, 8, 0, 1, 0, &result), S_OK);
    EXPECT_EQ(result, 6);
    ASSERT_EQ(m_link->InitResources(&result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(description(), "") << "success leaves no description";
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
    EXPECT_EQ(result, 26);
    EXPECT_EQ(description(), "operation code 27 is not supported (only 26, test connection)");
}

TEST_F(StandinObjects, OwnFailuresComeWithErrorInfo)
{
    int32_t result = -1;
    ASSERT_EQ(m_link->InitResources(&result), S_OK);
    ComPtr<ISAPacket> foreign = comrt::make<ForeignPacket>();
    foreign->Set_OperationCode(26);
    EXPECT_EQ(m_link->Exchange(foreign.inout(), m_response.inout(), 1000, &result), E_INVALIDARG);
    EXPECT_STREQ(ConnectorError::fromCall(E_INVALIDARG).what(), "the request packet was not made by this connector");
    EXPECT_EQ(m_link->Exchange(nullptr, m_response.inout(), 1000, &result), E_POINTER);
    EXPECT_STREQ(ConnectorError::fromCall(E_POINTER).what(), "null argument to Exchange");
    EXPECT_EQ(m_link->InitResources(nullptr), E_POINTER);
    EXPECT_EQ(m_response->Get_Status(nullptr), E_POINTER);
    SetErrorInfo(0, nullptr);
}

TEST_F(StandinObjects, UnusedOperationsAnswerNotImplemented)
{
    EXPECT_EQ(m_link->Unused4(), E_NOTIMPL);
    EXPECT_EQ(m_request->Unused1(), E_NOTIMPL);
    EXPECT_EQ(m_request->Unused112(), E_NOTIMPL);
    UINT count = 0;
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
    EXPECT_EQ(m_response->Get_TextResponse(text.put()), S_OK);
    EXPECT_NE(text.get(), nullptr);
    EXPECT_TRUE(text.empty());
}

} // namespace
