// Windows connectors through the Wine host, in the prefix of this build tree:
// the Windows test connector answers as the example does; one that crashes,
// aborts, exits or hangs in a call ends its host at once, says how and in
// which call, and leaves no Wine process that holds a descriptor of ours; and
// registration refuses what cannot serve.
#include "RunProgram.h"

#include <norbex/Contract.h>

#include <comrt/BStr.h>
#include <comrt/ComPtr.h>
#include <comrt/ErrorInfo.h>
#include <pintext/Utf.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using comrt::ComPtr;
using namespace std::chrono_literals;

namespace {

std::string windowsPath(const fs::path& unix)
{
    std::string path = "Z:" + unix.string();
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// Wine's own command line tools, in the tests' prefix.
RunResult wine(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"/usr/lib/wine/wine64"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions options;
    options.environment = {{"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}, {"DISPLAY", ""}};
    return runProgram(argv, options);
}

// The Wine host among this process's children.
pid_t wineHost()
{
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) {
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
            if (text.find("comrt-wine-host") != std::string::npos)
                return pid;
        }
    }
    return 0;
}

class Wine : public testing::Test {
protected:
    // The prefix is shared with the Windows stand-in's tests, which register it for the same classes.
    static void SetUpTestSuite() { ASSERT_EQ(wine({"regsvr32", "/s", windowsPath(WINDOWS_CONNECTOR)}).status, 0); }

    void SetUp() override
    {
        std::string root = (fs::temp_directory_path() / "wine-test-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(root.data()));
        m_root = root;
        ::chmod(m_root.c_str(), 0755);
        const RunResult registered =
            runProgram({COMREG, "--registry", (m_root / "registry").string(), "register", "--wine", WINE_PREFIX,
                        comrt::toString(CLASS_NorbexLink), comrt::toString(CLASS_SAPacket)});
        ASSERT_EQ(registered.status, 0) << registered.output;
        ::setenv("COMRT_REGISTRY", (m_root / "registry").c_str(), 1);
        ::setenv("WINDOWS_CONNECTOR_CONTROL", windowsPath(m_root / "control").c_str(), 1);
        tell("");
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        norbex::registerMarshalling();
    }
    void TearDown() override
    {
        CoUninitialize();
        ::unsetenv("COMRT_REGISTRY");
        ::unsetenv("WINDOWS_CONNECTOR_CONTROL");
        fs::remove_all(m_root);
    }

    void tell(const std::string& fault) { std::ofstream(m_root / "control", std::ios::trunc) << fault << "\n"; }

    struct Objects {
        ComPtr<NorbexInterface> link;
        ComPtr<ISAPacket> request, response;
    };
    Objects create()
    {
        Objects o;
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(CLASS_NorbexLink, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, unknown.putVoid()),
                  S_OK);
        ComPtr<INorbexLink> linkDefault;
        if (unknown && SUCCEEDED(unknown.as(linkDefault)))
            linkDefault.as(o.link);
        for (ComPtr<ISAPacket>* packet : {&o.request, &o.response})
            EXPECT_EQ(
                CoCreateInstance(CLASS_SAPacket, nullptr, CLSCTX_LOCAL_SERVER, ISAPacket::kIid, packet->putVoid()),
                S_OK);
        return o;
    }
    // The test operation as the tester runs it; the first failing status, or S_OK.
    HRESULT testOperation(Objects& o, std::u16string* text = nullptr)
    {
        int32_t result = -1;
        HRESULT hr = o.link->InitResources(&result);
        if (FAILED(hr))
            return hr;
        EXPECT_EQ(result, 0);
        o.request->Set_OperationCode(26);
        comrt::BStr id(u"40000013");
        o.request->Set_TerminalID(id.get());
        hr = o.link->Exchange(o.request.inout(), o.response.inout(), 180000, &result);
        if (FAILED(hr))
            return hr;
        EXPECT_EQ(result, 0);
        comrt::BStr answer;
        hr = o.response->Get_TextResponse(answer.put());
        if (text)
            *text = std::u16string(answer.view());
        if (FAILED(hr))
            return hr;
        return o.link->FreeResources();
    }

    fs::path m_root;
};

TEST_F(Wine, AWindowsConnectorAnswersThroughTheWineHost)
{
    // Inherited by whatever is started without care: no Wine process may keep it.
    int marker[2];
    ASSERT_EQ(::pipe(marker), 0);
    {
        Objects o = create();
        ASSERT_TRUE(o.link && o.request && o.response);
        std::u16string text;
        EXPECT_EQ(testOperation(o, &text), S_OK);
        EXPECT_EQ(text, u"EXAMPLE C OK");
        comrt::BStr receipt;
        EXPECT_EQ(o.response->Get_ReceiptData(receipt.put()), S_OK);
        EXPECT_EQ(receipt.view(), u"EXAMPLE C CONNECTOR\r\nNO TERMINAL WAS ASKED");
        comrt::BStr empty;
        EXPECT_EQ(o.link->GetErrorDescription(empty.put()), S_OK);
        EXPECT_TRUE(empty.empty());
    }
    ::close(marker[1]);
    pollfd p{marker[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLHUP) << "a Wine process holds a descriptor of the client's";
    ::close(marker[0]);
}

TEST_F(Wine, ACrashAbortExitOrHangEndsTheHostAtOnceAndSaysHow)
{
    const struct {
        const char* fault;
        const char* says;
    } rows[] = {
        {"crash:InitResources",
         "crashed with EXCEPTION_ACCESS_VIOLATION (0xC0000005) during the call of NorbexInterface.InitResources"},
        {"abort:Exchange", "exited with status 3 during the call of NorbexInterface.Exchange"},
        {"exit:FreeResources", "exited with status 3 during the call of NorbexInterface.FreeResources"},
        {"hang:Exchange", "was killed (SIGKILL) during the call of NorbexInterface.Exchange"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        tell(row.fault);
        Objects o = create();
        ASSERT_TRUE(o.link);
        const pid_t host = wineHost();
        ASSERT_GT(host, 0);
        std::thread killer;
        if (std::string(row.fault).rfind("hang", 0) == 0)
            killer = std::thread([host] {
                std::this_thread::sleep_for(500ms);
                ::kill(host, SIGKILL);
            });
        SetErrorInfo(0, nullptr);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(testOperation(o), RPC_S_CALL_FAILED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the death was seen late";
        if (killer.joinable())
            killer.join();
        const auto info = comrt::takeErrorInfo();
        ASSERT_TRUE(info);
        EXPECT_EQ(pintext::toUtf8(info->description), std::string("The Wine host for ") + WINE_PREFIX + " " + row.says);
        int32_t result = -1;
        EXPECT_EQ(o.link->InitResources(&result), RPC_S_SERVER_UNAVAILABLE) << "every later call";
        o = Objects{};
        // The next creation starts a fresh host, which works.
        tell("");
        Objects fresh = create();
        ASSERT_TRUE(fresh.link);
        EXPECT_EQ(testOperation(fresh), S_OK);
    }
}

TEST_F(Wine, TheCheckerRunsAWindowsConnectorThroughItsHost)
{
    const std::vector<std::string> check = {NORBEX_CHECK, "--registry", (m_root / "registry").string(), "--cycles",
                                            "20"};
    RunResult run = runProgram(check);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string& line :
         {"PASS  registration: NorbexLink {5EABB9F7-5AEE-304B-86C1-D620EDE4533F}: served by " +
              std::string(WINE_PREFIX) + " (a Windows DLL in this Wine prefix)",
          std::string("PASS  activation: NorbexLink, out of process: made in a host of its own"),
          std::string("WARN  contract slots: NorbexLink, SAPacket: not checked: it needs the DLL in process"),
          std::string("PASS  test operation: NorbexInterface.Exchange: result 0"),
          std::string("PASS  repeated use: create, exchange, release: 20 create, exchange and release cycles")})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;

    // A crash in the DLL is named in the check of the call it happened in.
    tell("crash:Exchange");
    run = runProgram(check);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("FAIL  test operation: NorbexInterface.Exchange: The Wine host for " +
                              std::string(WINE_PREFIX) +
                              " crashed with EXCEPTION_ACCESS_VIOLATION (0xC0000005) during the call of "
                              "NorbexInterface.Exchange"),
              std::string::npos)
        << run.output;
}

// The DLL the prefix names for a class is checked by the host before Wine loads it,
// with the runtime's statuses, and a refused one is checked again at the next creation.
TEST_F(Wine, TheHostRefusesADllTheTrustRuleRefusesUntilItIsMended)
{
    const fs::path folder = m_root / "Grüße";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path dll = folder / "connector.dll";
    fs::copy_file(WINDOWS_CONNECTOR, dll);
    ASSERT_EQ(wine({"regsvr32", "/s", windowsPath(dll)}).status, 0);
    const struct {
        const char* what;
        std::function<void()> change;
        HRESULT status;
        std::string says;
    } rows[] = {
        {"writable by others", [&] { ::chmod(dll.c_str(), 0666); }, E_ACCESSDENIED,
         windowsPath(dll) + " refused: " + dll.string() + " is writable by anyone"},
        {"uninstalled", [&] { fs::remove(dll); }, CO_E_DLLNOTFOUND,
         windowsPath(dll) + " refused: " + dll.string() + " does not exist"},
        {"installed again", [&] { fs::copy_file(WINDOWS_CONNECTOR, dll), ::chmod(dll.c_str(), 0755); }, S_OK, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.change();
        SetErrorInfo(0, nullptr);
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(CLASS_NorbexLink, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, unknown.putVoid()),
                  row.status);
        const auto info = comrt::takeErrorInfo();
        EXPECT_EQ(info ? pintext::toUtf8(info->description) : std::string(), row.says);
    }
    EXPECT_EQ(wine({"regsvr32", "/s", windowsPath(WINDOWS_CONNECTOR)}).status, 0);
}

TEST_F(Wine, RegistrationRefusesWhatCannotServe)
{
    const std::string registry = (m_root / "other-registry").string();
    auto reg = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {COMREG, "--registry", registry, "register", "--wine"});
        return runProgram(arguments);
    };
    RunResult run = reg({WINE_PREFIX, "{00000000-0000-0000-0000-0000000000AB}"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("{00000000-0000-0000-0000-0000000000AB}: not registered in this prefix"),
              std::string::npos)
        << run.output;

    // A 32-bit DLL, as far as its PE header goes.
    const fs::path dll = m_root / "thirty-two.dll";
    {
        std::string pe(512, '\0');
        pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = 0x40;
        std::memcpy(pe.data() + 0x40, "PE\0\0\x4C\x01", 6);
        std::ofstream(dll, std::ios::binary) << pe;
    }
    const std::string clsid = "{0B0B0B0B-1234-4321-8765-0123456789AB}";
    const std::string key = "HKCR\\CLSID\\" + clsid + "\\InprocServer32";
    ASSERT_EQ(wine({"reg", "add", key, "/ve", "/d", windowsPath(dll), "/f"}).status, 0);
    run = reg({WINE_PREFIX, clsid});
    wine({"reg", "delete", "HKCR\\CLSID\\" + clsid, "/f"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is 32-bit (x86), and this machine's kernel does not run 32-bit programs"),
              std::string::npos)
        << run.output;

    // A prefix anybody may write to.
    struct stat st {};
    ASSERT_EQ(::stat(WINE_PREFIX, &st), 0);
    ::chmod(WINE_PREFIX, 0777);
    run = reg({WINE_PREFIX, comrt::toString(CLASS_NorbexLink)});
    ::chmod(WINE_PREFIX, st.st_mode & 07777);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is writable by anyone"), std::string::npos) << run.output;

    // And the listing shows each Wine class with its DLL and machine type.
    run = runProgram({COMREG, "--registry", (m_root / "registry").string(), "list"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(
        run.output.find("wine=" + std::string(WINE_PREFIX) + " " + windowsPath(WINDOWS_CONNECTOR) + " (x64) [ok]"),
        std::string::npos)
        << run.output;
}

// comrt-wine's ports, in a folder laid out as a prefix: the checks need no Wine.
TEST(WineSetUp, PortsAreMappedInAPrefixThatIsThereAndNamedAsWineNamesThem)
{
    std::string root = (fs::temp_directory_path() / "wine-setup-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(root.data()));
    const fs::path prefix = fs::path(root) / "prefix";
    fs::create_directories(prefix / "dosdevices");
    ::chmod(prefix.c_str(), 0700);
    for (const char* name : {"system.reg", "user.reg"})
        std::ofstream(prefix / name) << "WINE REGISTRY Version 2\n";
    auto tool = [](const fs::path& where, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {COMRT_WINE, "--prefix", where.string()});
        return runProgram(arguments);
    };

    const struct {
        std::vector<std::string> arguments;
        fs::path prefix;
        int status;
        std::string says;
    } refused[] = {
        {{"map-port", "COM0", "/dev/null"}, prefix, 2, "a port is named COM1 to COM256"},
        {{"map-port", "COM257", "/dev/null"}, prefix, 2, "a port is named COM1 to COM256"},
        {{"map-port", "COM05", "/dev/null"}, prefix, 2, "a port is named COM1 to COM256"},
        {{"map-port", "LPT1", "/dev/null"}, prefix, 2, "a port is named COM1 to COM256"},
        {{"map-port", "COM5", "ttyUSB0"}, prefix, 2, "the device must be an absolute path"},
        {{"map-port", "COM5", "/dev/null"}, prefix / "none", 1, "does not exist (comrt-wine create makes one)"},
        {{"ports"}, prefix / "none", 1, "does not exist (comrt-wine create makes one)"},
        {{"ports"}, root, 1, "is not a Wine prefix (it has no system.reg)"},
    };
    for (const auto& row : refused) {
        const RunResult run = tool(row.prefix, row.arguments);
        EXPECT_EQ(run.status, row.status) << row.arguments[0] << " " << row.prefix;
        EXPECT_NE(run.output.find(row.says), std::string::npos) << run.output;
    }
    ::chmod(prefix.c_str(), 0777);
    RunResult run = tool(prefix, {"map-port", "COM5", "/dev/null"});
    ::chmod(prefix.c_str(), 0700);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is writable by anyone\n"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::is_symlink(prefix / "dosdevices/com5"));

    // A device that is not plugged in yet is mapped, and said to be missing.
    EXPECT_EQ(tool(prefix, {"map-port", "com256", "/dev/null"}).output, "com256 -> /dev/null\n");
    run = tool(prefix, {"map-port", "COM3", (prefix / "ttyUSB9").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("(not there now: No such file or directory)"), std::string::npos) << run.output;
    run = tool(prefix, {"map-port", "COM3", "/dev/zero"}); // a mapping is replaced
    EXPECT_EQ(tool(prefix, {"ports"}).output, "COM3 -> /dev/zero\nCOM256 -> /dev/null\n");
    fs::remove_all(root);
}

// comrt-wine install runs the installer in the prefix with its arguments and gives
// its status; a Unix path to nothing is refused before Wine is asked.
TEST(WineSetUp, TheInstallerRunsInThePrefixWithItsArgumentsAndItsStatus)
{
    std::string root = (fs::temp_directory_path() / "wine-install-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(root.data()));
    const fs::path written = fs::path(root) / "arguments";
    RunResult run = runProgram(
        {COMRT_WINE, "--prefix", WINE_PREFIX, "install", SETUP_PROGRAM, windowsPath(written), "7", "a b", "/quiet"});
    EXPECT_EQ(run.status, 7);
    EXPECT_NE(run.output.find("comrt-wine: the installer ended with status 7"), std::string::npos) << run.output;
    std::ifstream in(written);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "7\na b\n/quiet\n");

    run = runProgram({COMRT_WINE, "--prefix", WINE_PREFIX, "install", root + "/setup.exe"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "comrt-wine: cannot find the installer " + root + "/setup.exe: No such file or directory\n");
    fs::remove_all(root);
}

} // namespace
