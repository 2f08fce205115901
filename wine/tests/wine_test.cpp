// Windows connectors through the Wine host, in the prefix of this build tree,
// for every kind a technician meets: a 64-bit DLL, a 32-bit DLL (and the
// 32-bit server's path with its 64-bit build, which runs where 32-bit
// programs do not), and local-server EXEs of both kinds. Each answers as the
// example does; one that crashes, aborts, exits or hangs in a call ends its
// host at once, says how and in which call, and leaves nothing running; a
// failure carries what the kind can carry. Registration is true of every kind,
// a .NET class without a runtime included.
#include "RunProgram.h"
#include "remote/ProcessWords.h"

#include "WineSupport.h"

#include <norbex/Contract.h>

#include <comrt/BStr.h>
#include <comrt/ComPtr.h>
#include <comrt/ErrorInfo.h>
#include <pintext/Utf.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using comrt::ComPtr;
using namespace std::chrono_literals;

namespace {

const std::string kLink = comrt::toString(CLASS_NorbexLink);
const std::string kPacket = comrt::toString(CLASS_SAPacket);

std::string windowsPath(const fs::path& unix)
{
    std::string path = "Z:" + unix.string();
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// Wine's own command line tools, in the tests' prefix. A failed one is run a second time, as a
// person would: a Wine process that meets the prefix's wineserver going away dies at once.
RunResult wine(const std::vector<std::string>& arguments, const RunOptions& more = {})
{
    std::vector<std::string> argv = {"/usr/lib/wine/wine64"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions options = more;
    options.environment.insert(options.environment.end(),
                               {{"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}, {"DISPLAY", ""}});
    RunResult run = runProgram(argv, options);
    if (run.status != 0)
        run = runProgram(argv, options);
    return run;
}

using comrt::remote::readProcFile;

// What marks the processes this test program started, and those they started in
// turn: other tests run beside it (a package build compiling the same programs,
// a GUI test's hosts), and theirs are not ours. Set before any test starts one.
const std::string kRunTag = [] {
    const std::string value = std::to_string(::getpid()) + "-" + std::to_string(std::random_device()());
    ::setenv("WINE_TEST_RUN", value.c_str(), 1);
    return "WINE_TEST_RUN=" + value;
}();

// The live processes this test program started (see kRunTag) whose program,
// Unix or Windows path, is named `name`-something.
std::vector<pid_t> processesWith(const std::string& name)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid())
            continue;
        const std::string line = readProcFile(entry.path() / "cmdline");
        const std::string program = line.substr(0, line.find('\0'));
        const size_t slash = program.find_last_of("/\\");
        const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
        const std::string state = readProcFile(entry.path() / "stat");
        const size_t close = state.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
        const std::string environment = '\0' + readProcFile(entry.path() / "environ");
        const bool ours =
            environment.find('\0' + kRunTag + '\0') != std::string::npos || environment.ends_with('\0' + kRunTag);
        if (!zombie && ours && base.starts_with(name))
            found.push_back(std::stoi(pid));
    }
    return found;
}

// What is left of the processes named `name` (see processesWith) within 15 s,
// but those of `before` (the ones that ran before the test: another test's end),
// each as its pid and command line; empty when none is.
// A loaded machine (a sanitizer build beside other tests) takes Wine seconds to end.
std::string leftRunning(const std::string& name, const std::vector<pid_t>& before = {})
{
    auto left = [&] {
        std::vector<pid_t> now = processesWith(name);
        std::erase_if(now, [&](pid_t pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
        return now;
    };
    for (int i = 0; i < 300 && !left().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    std::string words;
    for (pid_t pid : left()) {
        std::string line = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        words += std::to_string(pid) + ": " + line + "\n";
    }
    return words;
}

// The Wine host among this process's children.
pid_t wineHost()
{
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream children(readProcFile(task.path() / "children"));
        for (pid_t pid; children >> pid;) {
            const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
            if (text.find("comrt-wine-host") != std::string::npos)
                return pid;
        }
    }
    return 0;
}

// A kind of Windows connector, as install_kind.sh installs it.
struct Kind {
    const char* name;
    const char* install;
    const char* file;
    bool thirtyTwoBit; // needs 32-bit programs to run here
    bool exe;
    bool peServer; // served by the 32-bit server (its 64-bit build where it says so)
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

const Kind kKinds[] = {
    {"Dll64", "dll64", WINDOWS_CONNECTOR, false, false, false},
    {"Dll64ThroughThe32BitServer", "server64", WINDOWS_CONNECTOR, false, false, true},
    {"Dll32", "dll32", WINDOWS_CONNECTOR32, true, false, true},
    {"Exe64", "exe64", WINDOWS_CONNECTOR_EXE, false, true, false},
    {"Exe32", "exe32", WINDOWS_CONNECTOR_EXE32, true, true, false},
};

class WineTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string root = (fs::temp_directory_path() / "wine-test-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(root.data()));
        m_root = root;
        ::chmod(m_root.c_str(), 0755);
        ::setenv("COMRT_REGISTRY", registry().c_str(), 1);
        ::setenv("WINDOWS_CONNECTOR_CONTROL", windowsPath(m_root / "control").c_str(), 1);
        tell("");
    }
    void TearDown() override
    {
        ::unsetenv("COMRT_REGISTRY");
        ::unsetenv("WINDOWS_CONNECTOR_CONTROL");
        ::unsetenv("COMRT_WINE_SERVER32");
        fs::remove_all(m_root);
    }

    std::string registry() const { return (m_root / "registry").string(); }
    void tell(const std::string& fault) { std::ofstream(m_root / "control", std::ios::trunc) << fault << "\n"; }

    // Installs `kind` in the prefix as its installer would, and registers it in this test's registry.
    RunResult install(const Kind& kind)
    {
        if (kind.peServer && !kind.thirtyTwoBit)
            ::setenv("COMRT_WINE_SERVER32", WINE_SERVER64, 1);
        return runProgram({INSTALL_KIND, COMREG, WINE_PREFIX, registry(), kind.install, kind.file});
    }

    fs::path m_root;
};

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
        EXPECT_EQ(CoCreateInstance(CLASS_SAPacket, nullptr, CLSCTX_LOCAL_SERVER, ISAPacket::kIid, packet->putVoid()),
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

class WineKinds : public WineTest, public testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (GetParam().thirtyTwoBit)
            if (const auto support = comrt::registry::thirtyTwoBitSupport(); !support)
                GTEST_SKIP() << "32-bit Windows code does not run here: " << support.why;
        const RunResult installed = install(GetParam());
        ASSERT_EQ(installed.status, 0) << installed.output;
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        norbex::registerMarshalling();
        m_joined = true;
    }
    void TearDown() override
    {
        if (m_joined)
            CoUninitialize();
        WineTest::TearDown();
    }

    // How the host of this kind is named in what it says.
    std::string host() const
    {
        return std::string(GetParam().peServer ? "The 32-bit Wine host for " : "The Wine host for ") + WINE_PREFIX;
    }
    std::string localServer() const { return windowsPath(GetParam().file); }

    bool m_joined = false;
};

TEST_P(WineKinds, AnswersThroughItsHostAndLeavesNothingRunning)
{
    std::vector<pid_t> before;
    for (const char* name : {"comrt-wine-host", "windows_connector", "comrt-wine-server"})
        for (pid_t pid : processesWith(name))
            before.push_back(pid);
    // Inherited by whatever is started without care: no Wine process may keep it.
    int marker[2];
    ASSERT_EQ(::pipe(marker), 0);
    COMRT_FRAME_COUNTS framesBefore{};
    CoGetFrameCounts(&framesBefore);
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
    COMRT_FRAME_COUNTS framesAfter{};
    CoGetFrameCounts(&framesAfter);
    constexpr int kQuery = 4;
    // The host says with each object of a DLL what else it offers; a local
    // server's objects are asked only what the client asks for.
    if (!GetParam().exe) {
        EXPECT_EQ(framesAfter.sent[kQuery], framesBefore.sent[kQuery]) << "a query crossed to the host";
    }
    ::close(marker[1]);
    pollfd p{marker[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLHUP) << "a Wine process holds a descriptor of the client's";
    ::close(marker[0]);
    // The apartment's end ends the host, and the host's its servers.
    CoUninitialize();
    m_joined = false;
    EXPECT_EQ(leftRunning("comrt-wine-host", before), "") << "a Wine host is left running";
    EXPECT_EQ(leftRunning("windows_connector", before), "") << "a local server is left running";
    EXPECT_EQ(leftRunning("comrt-wine-server", before), "") << "a 32-bit server is left running";
}

TEST_P(WineKinds, AFailureCarriesWhatItsKindCarries)
{
    tell("fail:InitResources");
    Objects o = create();
    ASSERT_TRUE(o.link);
    SetErrorInfo(0, nullptr);
    int32_t result = -1;
    EXPECT_EQ(o.link->InitResources(&result), E_FAIL);
    const auto info = comrt::takeErrorInfo();
    if (GetParam().exe) {
        // Wine's COM drops a local server's error info: the tester shows the status's text.
        EXPECT_FALSE(info) << pintext::toUtf8(info->description);
    } else {
        ASSERT_TRUE(info);
        EXPECT_EQ(pintext::toUtf8(info->description), "the test connector was told to fail InitResources");
    }
}

TEST_P(WineKinds, ACrashAbortExitOrHangEndsTheHostAtOnceAndSaysHow)
{
    const bool exe = GetParam().exe;
    const std::string lost = "saw its local server " + localServer() + " fail (";
    const struct {
        const char* fault;
        std::string says; // what follows the host's name; for an EXE its start
    } rows[] = {
        {"crash:InitResources", exe ? lost + "0x800703E6"
                                    : "crashed with EXCEPTION_ACCESS_VIOLATION (0xC0000005) during the call of "
                                      "NorbexInterface.InitResources"},
        {"abort:Exchange", exe ? lost : "exited with status 3 during the call of NorbexInterface.Exchange"},
        {"exit:FreeResources", exe ? lost : "exited with status 3 during the call of NorbexInterface.FreeResources"},
        {"hang:Exchange", "was killed (SIGKILL) during the call of NorbexInterface.Exchange"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        tell(row.fault);
        Objects o = create();
        ASSERT_TRUE(o.link);
        const pid_t hostPid = wineHost();
        ASSERT_GT(hostPid, 0);
        std::thread killer;
        if (std::string(row.fault).rfind("hang", 0) == 0)
            killer = std::thread([hostPid] {
                std::this_thread::sleep_for(500ms);
                ::kill(hostPid, SIGKILL);
            });
        SetErrorInfo(0, nullptr);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(testOperation(o), RPC_S_CALL_FAILED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the death was seen late";
        if (killer.joinable())
            killer.join();
        const auto info = comrt::takeErrorInfo();
        ASSERT_TRUE(info);
        EXPECT_EQ(pintext::toUtf8(info->description).rfind(host() + " " + row.says, 0), 0u)
            << pintext::toUtf8(info->description);
        int32_t result = -1;
        EXPECT_EQ(o.link->InitResources(&result), RPC_S_SERVER_UNAVAILABLE) << "every later call";
        o = Objects{};
        EXPECT_EQ(leftRunning("windows_connector.exe"), "") << "the local server it faulted in is left running";
        // The next creation starts a fresh host, which works.
        tell("");
        Objects fresh = create();
        ASSERT_TRUE(fresh.link);
        EXPECT_EQ(testOperation(fresh), S_OK);
    }
}

TEST_P(WineKinds, TheCheckerRunsItThroughItsHost)
{
    const std::vector<std::string> check = {NORBEX_CHECK, "--registry", registry(), "--cycles", "20"};
    RunResult run = runProgram(check);
    // The test connector answers the test itself: the terminal's plays are not checked, and that one FAIL
    // (a run that checks none of them is not a pass) is all that fails.
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string onlyFailure =
        "\nFAIL  terminal faults: NorbexInterface.Exchange: the connector never reached the scripted terminal";
    size_t failures = 0;
    for (size_t at = 0; (at = run.output.find("\nFAIL  ", at)) != std::string::npos; ++at, ++failures)
        EXPECT_EQ(run.output.compare(at, onlyFailure.size(), onlyFailure), 0) << run.output.substr(at, 200);
    EXPECT_EQ(failures, 1u) << run.output;
    const std::string shown =
        windowsPath(GetParam().file) + (GetParam().exe ? " (exe, " : " (") + (GetParam().thirtyTwoBit ? "x86" : "x64");
    for (const std::string& line :
         {"PASS  registration: NorbexLink " + kLink + ": served by " + std::string(WINE_PREFIX) + " (" + shown +
              "), in this Wine prefix)",
          std::string("PASS  activation: NorbexLink, out of process: made through its Wine host"),
          std::string("SKIP  contract slots: NorbexLink, SAPacket: not checked: ") +
              (GetParam().exe ? "it needs the connector in process, and a Windows EXE serves its objects from a "
                                "process of its own under Wine"
                              : "it needs the DLL in process, and a Windows DLL runs in its Wine host"),
          std::string("PASS  test operation: NorbexInterface.Exchange: result 0"),
          std::string("PASS  repeated use: create, exchange, release: 20 create, exchange and release cycles")})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;

    // A crash in the server is named in the check of the call it happened in (each cycle
    // would start a fresh host and server: a few make the point).
    tell("crash:Exchange");
    run = runProgram({NORBEX_CHECK, "--registry", registry(), "--cycles", "2"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("FAIL  test operation: NorbexInterface.Exchange: " + host() + " " +
                              (GetParam().exe ? "saw its local server" : "crashed with EXCEPTION_ACCESS_VIOLATION")),
              std::string::npos)
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WineKinds, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// The DLL the prefix names for a class is checked by the host before Wine loads it,
// with the runtime's statuses, and a refused one is checked again at the next creation.
TEST_F(WineTest, TheHostRefusesADllTheTrustRuleRefusesUntilItIsMended)
{
    const fs::path folder = m_root / "Grüße";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path dll = folder / "connector.dll";
    fs::copy_file(WINDOWS_CONNECTOR, dll);
    const RunResult installed = runProgram({INSTALL_KIND, COMREG, WINE_PREFIX, registry(), "dll64", dll.string()});
    ASSERT_EQ(installed.status, 0) << installed.output;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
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
    CoUninitialize();
}

TEST_F(WineTest, RegistrationRefusesWhatCannotServe)
{
    auto reg = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {COMREG, "--registry", registry(), "register", "--wine"});
        return runProgram(arguments);
    };
    RunResult run = reg({WINE_PREFIX, "{00000000-0000-0000-0000-0000000000AB}"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("{00000000-0000-0000-0000-0000000000AB}: not registered in this prefix"),
              std::string::npos)
        << run.output;

    // A prefix anybody may write to.
    struct stat st {};
    ASSERT_EQ(::stat(WINE_PREFIX, &st), 0);
    ::chmod(WINE_PREFIX, 0777);
    run = reg({WINE_PREFIX, kLink});
    ::chmod(WINE_PREFIX, st.st_mode & 07777);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is writable by anyone"), std::string::npos) << run.output;
}

// Where the kernel refuses 32-bit programs, every part says so in one sentence,
// at registration, at creation and in the checker. Played here by a probe the
// kernel cannot run, so that it holds on any machine.
TEST_F(WineTest, A32BitClassWhereThe32BitProgramsDoNotRunSaysSoAndWhatWouldFixIt)
{
    const fs::path probe = m_root / "probe";
    std::ofstream(probe) << "not a program\n";
    ::chmod(probe.c_str(), 0755);
    const RunOptions refused{{}, {}, {{"COMRT_PROBE32_PROGRAM", probe.string()}}};
    // This machine has Debian's i386 architecture and wine32: the kernel alone is named.
    const std::string sentence = "this machine lacks a kernel that runs 32-bit programs (this one refused a 32-bit "
                                 "test program: Exec format error; Debian's own kernels have IA32 emulation); or the "
                                 "vendor's 64-bit build of the connector runs as it is";

    // A 32-bit DLL, as far as its PE header goes, as a 32-bit installer registers one: in the 32-bit view.
    const fs::path dll = m_root / "thirty-two.dll";
    {
        std::string pe(512, '\0');
        pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = 0x40;
        std::memcpy(pe.data() + 0x40, "PE\0\0\x4C\x01", 6);
        std::ofstream(dll, std::ios::binary) << pe;
    }
    for (const std::string& id : {kLink, kPacket}) {
        wine({"reg", "delete", "HKCR\\CLSID\\" + id, "/f", "/reg:64"});
        ASSERT_EQ(wine({"reg", "add", "HKCR\\CLSID\\" + id + "\\InprocServer32", "/ve", "/d", windowsPath(dll), "/f",
                        "/reg:32"})
                      .status,
                  0);
    }
    RunResult run =
        runProgram({COMREG, "--registry", registry(), "register", "--wine", WINE_PREFIX, kLink, kPacket}, refused);
    EXPECT_EQ(run.status, 0) << "registered, as its installer left it: " << run.output;
    EXPECT_NE(run.output.find("-> wine32=" + std::string(WINE_PREFIX) + " (" + windowsPath(dll) + " (x86))"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("cannot run here yet: " + windowsPath(dll) + " is 32-bit (x86), and " + sentence),
              std::string::npos)
        << run.output;
    run = runProgram({COMREG, "--registry", registry(), "list"}, refused);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(windowsPath(dll) + " (x86) [" + windowsPath(dll) + " is 32-bit (x86), and " + sentence),
              std::string::npos)
        << run.output;
    run = runProgram({NORBEX_CHECK, "--registry", registry(), "--cycles", "2"}, refused);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("FAIL  registration: NorbexLink " + kLink + ": " + WINE_PREFIX + ": " + windowsPath(dll) +
                              " is 32-bit (x86), and " + sentence),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("hint: comrt-wine status says what 32-bit Windows code needs on this machine"),
              std::string::npos)
        << run.output;
    const size_t failLine = run.output.find("FAIL  registration: NorbexLink");
    const std::string line = run.output.substr(failLine, run.output.find('\n', failLine) - failLine);
    EXPECT_EQ(line.find("IA32"), line.rfind("IA32")) << "the kernel is named once: " << line;

    // The tester's creation: the runtime's status and its sentence.
    ::setenv("COMRT_PROBE32_PROGRAM", probe.c_str(), 1);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(CoCreateInstance(CLASS_NorbexLink, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, unknown.putVoid()),
              COMRT_E_NO_32BIT_KERNEL);
    const auto info = comrt::takeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(pintext::toUtf8(info->description),
              "the 32-bit Wine host for " + std::string(WINE_PREFIX) + " cannot start: " + sentence);
    EXPECT_NE(std::string(CoGetStatusText(COMRT_E_NO_32BIT_KERNEL)).find("this machine's kernel does not run 32-bit"),
              std::string::npos);
    CoUninitialize();
    ::unsetenv("COMRT_PROBE32_PROGRAM");
    for (const std::string& id : {kLink, kPacket})
        wine({"reg", "delete", "HKCR\\CLSID\\" + id, "/f", "/reg:32"});
}

// A .NET class, registered as regasm registers one. Without Wine Mono in the
// prefix (Debian packages none) it is recognised, checked by the trust rule on
// its assembly (never on Wine's mscoree.dll), and refused fast with what it needs.
TEST_F(WineTest, ADotNetClassWithoutARuntimeSaysWhatItIsAndWhatItNeeds)
{
    const fs::path assembly = m_root / "Vendor.Connector.dll";
    fs::copy_file(WINDOWS_CONNECTOR, assembly);
    ::chmod(assembly.c_str(), 0644);
    const std::string needs = "and the prefix has no .NET runtime: this Wine needs Wine Mono";

    RunResult run = runProgram({INSTALL_KIND, COMREG, WINE_PREFIX, registry(), "dotnet", assembly.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("-> wine-dotnet=" + std::string(WINE_PREFIX) +
                              " (.NET Vendor.Connector, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null, class "
                              "Vendor.Connector.Link, runtime v4.0.30319, " +
                              windowsPath(assembly) + " (.NET, x64))"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Vendor.Connector.Link is a .NET assembly (Vendor.Connector, Version=1.0.0.0, "
                              "Culture=neutral, PublicKeyToken=null), " +
                              needs),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("mscoree.dll ("), std::string::npos) << "Wine's loader taken for the connector";
    run = runProgram({COMREG, "--registry", registry(), "list"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(needs), std::string::npos) << run.output;

    // The creation fails at once, with the runtime's status; never "not registered" or "DLL not found".
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    const auto start = std::chrono::steady_clock::now();
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(CoCreateInstance(CLASS_NorbexLink, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, unknown.putVoid()),
              COMRT_E_NO_DOTNET);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    const auto info = comrt::takeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_NE(pintext::toUtf8(info->description).find(needs), std::string::npos);
    EXPECT_NE(std::string(CoGetStatusText(COMRT_E_NO_DOTNET))
                  .find("The class is a .NET assembly, and its Wine prefix "
                        "has no .NET runtime: this Wine needs Wine Mono"),
              std::string::npos);
    CoUninitialize();

    run = runProgram({NORBEX_CHECK, "--registry", registry(), "--cycles", "2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("FAIL  registration: NorbexLink " + kLink + ": " + WINE_PREFIX +
                              ": Vendor.Connector.Link is a .NET assembly"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("SKIP  error info: all calls: not checked"), std::string::npos) << run.output;

    // The trust rule holds of the assembly's file.
    ::chmod(assembly.c_str(), 0666);
    run = runProgram({COMREG, "--registry", registry(), "register", "--wine", WINE_PREFIX, kLink});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(
        run.output.find(windowsPath(assembly) + " would be refused: " + assembly.string() + " is writable by anyone"),
        std::string::npos)
        << run.output;
    for (const std::string& id : {kLink, kPacket})
        wine({"reg", "delete", "HKCR\\CLSID\\" + id, "/f"});
}

// Each refusal norbex-check finds comes with what mends it: the mode, the owner,
// or what to make again.
TEST_F(WineTest, EachRefusalSaysWhatMendsIt)
{
    const fs::path dll = m_root / "vendor" / "connector.dll";
    fs::create_directories(dll.parent_path());
    ::chmod(dll.parent_path().c_str(), 0755);
    fs::copy_file(WINDOWS_CONNECTOR, dll);
    ::chmod(dll.c_str(), 0644);
    ASSERT_EQ(wine({"regsvr32", "/s", windowsPath(dll)}).status, 0);
    RunResult run = runProgram({COMREG, "--registry", registry(), "register", "--wine", WINE_PREFIX, kLink, kPacket});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto hintOf = [&] {
        const RunResult check = runProgram({NORBEX_CHECK, "--registry", registry(), "--cycles", "1"});
        const size_t fail = check.output.find("FAIL  registration: NorbexLink");
        const size_t hint = check.output.find("; hint: ", fail);
        return fail == std::string::npos || hint == std::string::npos
                   ? "(no hint) " + check.output
                   : check.output.substr(hint + 8, check.output.find('\n', hint) - hint - 8);
    };
    const struct {
        const char* what;
        std::function<void()> make, mend;
        std::string hint;
    } rows[] = {
        {"a group-writable connector DLL", [&] { ::chmod(dll.c_str(), 0664); }, [&] { ::chmod(dll.c_str(), 0644); },
         "chmod g-w " + dll.string()},
        {"a connector DLL anyone may write", [&] { ::chmod(dll.c_str(), 0666); }, [&] { ::chmod(dll.c_str(), 0644); },
         "chmod go-w " + dll.string()},
        {"a deleted connector DLL", [&] { fs::rename(dll, dll.string() + ".away"); },
         [&] { fs::rename(dll.string() + ".away", dll); }, dll.string() + " is gone: make it again"},
        {"a deleted prefix",
         [&] {
             std::ofstream(fs::path(registry()) / kLink, std::ios::trunc) << "wine=" << m_root.string() << "/gone\n";
         },
         [&] {
             runProgram({COMREG, "--registry", registry(), "register", "--wine", WINE_PREFIX, kLink, kPacket});
         },
         m_root.string() + "/gone is gone: make it again (comrt-wine create for a prefix"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.make();
        EXPECT_EQ(hintOf().rfind(row.hint, 0), 0u) << hintOf();
        row.mend();
    }
    if (::geteuid() == 0) {
        // Owned by another user (only root can give it away).
        ASSERT_EQ(::chown(dll.c_str(), 65534, 65534), 0);
        EXPECT_EQ(hintOf().rfind("it must belong to root or to you: sudo chown \"$(id -un)\" " + dll.string(), 0), 0u)
            << hintOf();
    }
    for (const std::string& id : {kLink, kPacket})
        wine({"reg", "delete", "HKCR\\CLSID\\" + id, "/f"});
}

// A vendor that ships a DLL and an EXE for one class: COM makes it from the DLL,
// and comreg says that the EXE is registered too and not used.
TEST_F(WineTest, AClassRegisteredBothWaysIsMadeFromItsDll)
{
    RunResult run = install(kKinds[0]);
    ASSERT_EQ(run.status, 0) << run.output;
    run = wine({windowsPath(WINDOWS_CONNECTOR_EXE), "/RegServer"});
    ASSERT_EQ(run.status, 0) << run.output;
    // An entry of another prefix is replaced, and said to be.
    std::ofstream(fs::path(registry()) / kLink, std::ios::trunc) << "wine=/srv/other-prefix\n";
    run = runProgram({COMREG, "--registry", registry(), "register", "--wine", WINE_PREFIX, kLink, kPacket});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("replacing " + kLink + " (was wine=/srv/other-prefix)"), std::string::npos) << run.output;
    const std::string shown = windowsPath(WINDOWS_CONNECTOR) + " (x64) (also registered as the local server " +
                              windowsPath(WINDOWS_CONNECTOR_EXE) + ", not used: COM takes the in-process server first)";
    run = runProgram({COMREG, "--registry", registry(), "list"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(shown), std::string::npos) << run.output;

    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    norbex::registerMarshalling();
    {
        Objects o = create();
        ASSERT_TRUE(o.link && o.request && o.response);
        EXPECT_EQ(testOperation(o), S_OK);
        EXPECT_TRUE(processesWith("windows_connector").empty()) << "the EXE was started";
    }
    CoUninitialize();
}

// What 32-bit Windows code lacks is said in one sentence naming each missing part
// once, and the status says whether the kernel is among them.
TEST(WineSetUp, ThirtyTwoBitWordsNameEachMissingPartOnce)
{
    const std::string kernel = "a kernel that runs 32-bit programs (this one refused a 32-bit test program: Exec "
                               "format error; Debian's own kernels have IA32 emulation)";
    const std::string wine32 = "Wine's 32-bit half (/usr/lib/wine/wine, of the package wine32)";
    const std::string vendor = "; or the vendor's 64-bit build of the connector runs as it is";
    const struct {
        const char* kernelWhy;
        bool i386Missing;
        const char* wine32Problem;
        HRESULT status;
        std::string why;
    } rows[] = {
        {"", false, "", S_OK, ""},
        {"Exec format error", false, "", COMRT_E_NO_32BIT_KERNEL, "this machine lacks " + kernel + vendor},
        {"", false, "missing", COMRT_E_NO_WINE32,
         "this machine lacks " + wine32 + " (sudo apt install wine32)" + vendor},
        {"", true, "missing", COMRT_E_NO_WINE32,
         "this machine lacks Debian's i386 architecture and " + wine32 +
             " (sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32)" + vendor},
        {"Exec format error", true, "missing", COMRT_E_NO_32BIT_KERNEL,
         "this machine lacks " + kernel + ", Debian's i386 architecture and " + wine32 +
             " (sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32)" + vendor},
        {"", false, "/usr/lib/wine/wine is not executable", COMRT_E_NO_WINE32,
         "this machine lacks a usable 32-bit Wine loader (/usr/lib/wine/wine is not executable)" + vendor},
        // wine32 installed says the architecture is there, whatever dpkg's list says.
        {"", true, "", S_OK, ""},
    };
    for (const auto& row : rows) {
        const auto support = comrt::registry::thirtyTwoBitWords(row.kernelWhy, row.i386Missing, row.wine32Problem);
        EXPECT_EQ(support.status, row.status) << row.why;
        EXPECT_EQ(support.why, row.why);
    }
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

    // A device that is not plugged in yet is mapped, and said to be missing, by both commands.
    EXPECT_EQ(tool(prefix, {"map-port", "com256", "/dev/null"}).output, "COM256 -> /dev/null\n");
    run = tool(prefix, {"map-port", "COM3", (prefix / "ttyUSB9").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("(not there now: No such file or directory)"), std::string::npos) << run.output;
    EXPECT_EQ(tool(prefix, {"ports"}).output, "COM3 -> " + (prefix / "ttyUSB9").string() +
                                                  " (not there now: No such file or directory)\nCOM256 -> /dev/null\n");
    run = tool(prefix, {"map-port", "COM3", "/dev/zero"}); // a mapping is replaced
    EXPECT_EQ(tool(prefix, {"ports"}).output, "COM3 -> /dev/zero\nCOM256 -> /dev/null\n");
    fs::remove_all(root);
}

// comrt-wine install runs the installer in the prefix with its arguments and gives
// its status; a Unix path to nothing is refused before Wine is asked, a 32-bit
// installer where 32-bit programs do not run is refused with why, and without a
// display it warns first.
TEST(WineSetUp, TheInstallerRunsInThePrefixWithItsArgumentsAndItsStatus)
{
    std::string root = (fs::temp_directory_path() / "wine-install-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(root.data()));
    const fs::path written = fs::path(root) / "arguments";
    const RunOptions headless{{}, {}, {{"DISPLAY", ""}}};
    RunResult run = runProgram(
        {COMRT_WINE, "--prefix", WINE_PREFIX, "install", SETUP_PROGRAM, windowsPath(written), "7", "a b", "/quiet"});
    EXPECT_EQ(run.status, 7);
    EXPECT_NE(run.output.find("comrt-wine: the installer ended with status 7"), std::string::npos) << run.output;
    std::ifstream in(written);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "7\na b\n/quiet\n");

    run = runProgram({COMRT_WINE, "--prefix", WINE_PREFIX, "install", root + "/setup.exe"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "comrt-wine: cannot find the installer " + root + "/setup.exe: No such file or directory\n");

    const fs::path probe = fs::path(root) / "probe";
    std::ofstream(probe) << "not a program\n";
    ::chmod(probe.c_str(), 0755);
    const std::string lacks = " is a 32-bit installer, and this machine lacks a kernel that runs 32-bit programs "
                              "(this one refused a 32-bit test program: Exec format error; Debian's own kernels have "
                              "IA32 emulation); or the vendor's 64-bit build of the connector runs as it is\n";
    const RunOptions refusing{{}, {}, {{"COMRT_PROBE32_PROGRAM", probe.string()}}};
    run = runProgram({COMRT_WINE, "--prefix", WINE_PREFIX, "install", SETUP_PROGRAM32}, refusing);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "comrt-wine: " + std::string(SETUP_PROGRAM32) + lacks);
    // Named bare, from its own folder, as a technician types it.
    const fs::path here = fs::current_path();
    fs::current_path(fs::path(SETUP_PROGRAM32).parent_path());
    const std::string bare = fs::path(SETUP_PROGRAM32).filename().string();
    run = runProgram({COMRT_WINE, "--prefix", WINE_PREFIX, "install", bare}, refusing);
    fs::current_path(here);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "comrt-wine: " + bare + lacks);

    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    run = runProgram({COMRT_WINE, "--prefix", WINE_PREFIX, "install", SETUP_PROGRAM, windowsPath(written), "0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.rfind("comrt-wine: warning: no display", 0), 0u) << run.output;
    fs::remove_all(root);
}

} // namespace

// A prefix made under any umask is one the trust rule takes (Debian's USERGROUPS_ENAB gives 002),
// and a create that fails leaves nothing behind.
TEST(WineSetUp, APrefixMadeUnderAnyUmaskIsUsable)
{
    std::string root = (fs::temp_directory_path() / "wine-umask-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(root.data()));
    for (const mode_t mask : {mode_t(002), mode_t(077)}) {
        const fs::path prefix = fs::path(root) / ("umask-" + std::to_string(mask));
        RunOptions options;
        options.umask = mask;
        const RunResult created = runProgram({COMRT_WINE, "--prefix", prefix.string(), "create"}, options);
        EXPECT_EQ(created.status, 0) << created.output;
        const RunResult status = runProgram({COMRT_WINE, "--prefix", prefix.string(), "status"});
        EXPECT_NE(status.output.find("prefix " + prefix.string() + ": usable"), std::string::npos) << status.output;
        // Its files stay writable by their owner alone once a Wine process of the caller's umask rewrites them.
        struct stat st {};
        ASSERT_EQ(::stat((prefix / "system.reg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0u);
        ASSERT_EQ(::stat((prefix / "drive_c").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0u);
    }
    // Wine refuses to make the prefix: nothing of it stays, and the message gives Wine's last words.
    const fs::path refused = fs::path(root) / "no-wine";
    const RunResult failed = runProgram({COMRT_WINE, "--prefix", refused.string(), "create"},
                                        RunOptions{.environment = {{"WINEARCH", "win16"}}});
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_FALSE(fs::exists(refused)) << failed.output;
    EXPECT_NE(failed.output.find("WINEARCH set to invalid value 'win16'"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find("was removed again"), std::string::npos) << failed.output;
    fs::remove_all(root);
}
