// The checker against the stand-in (every check passes, in process and out of
// process) and against a connector with one writer's mistake at a time: the
// right check names it, with the right call, and nothing else fails.
#include "RunProgram.h"

#include <comrt/guid.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kLink = "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}";
constexpr const char* kPacket = "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}";

std::vector<std::string> linesOf(const std::string& text, const std::string& starting)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(starting, 0) == 0)
            out.push_back(line);
    return out;
}

class Checker : public testing::Test {
protected:
    void SetUp() override
    {
        std::string root = (fs::temp_directory_path() / "checker-test-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(root.data()));
        m_root = root;
        ::chmod(m_root.c_str(), 0755);
    }
    void TearDown() override
    {
        if (m_simulator > 0) {
            ::kill(m_simulator, SIGTERM);
            ::waitpid(m_simulator, nullptr, 0);
        }
        fs::remove_all(m_root);
    }

    // The simulator on a free port, and the stand-in's settings pointing at it.
    void startSimulator()
    {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        m_simulator = ::fork();
        if (m_simulator == 0) {
            ::dup2(out[1], 1);
            ::execl(PINPAD_SIM, PINPAD_SIM, "--tcp", "0", "--lifetime", "300", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string first;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            first += c;
        ::close(out[0]);
        const std::string port = first.substr(first.rfind(':') + 1);
        ASSERT_FALSE(port.empty()) << first;
        m_settings = m_root / "Norbex.xml";
        std::ofstream(m_settings) << "<Norbex><Terminal host=\"127.0.0.1\" port=\"" << port << "\"/></Norbex>\n";
    }

    RunResult check(std::vector<std::string> args, const std::string& mistake = "")
    {
        args.insert(args.begin(), NORBEX_CHECK);
        args.insert(args.end(), {"--cycles", "20", "--timeout", "5000"});
        RunOptions options;
        options.environment = {{"BROKEN_MISTAKE", mistake}, {"NORBEX_CONFIG", m_settings.string()}};
        return runProgram(args, options);
    }

    fs::path copyOf(const char* library, const char* name, mode_t mode = 0755)
    {
        const fs::path to = m_root / name;
        fs::copy_file(library, to, fs::copy_options::overwrite_existing);
        ::chmod(to.c_str(), mode);
        return to;
    }

    fs::path m_root;
    fs::path m_settings = "/nonexistent/Norbex.xml";
    pid_t m_simulator = 0;
};

TEST_F(Checker, TheStandInPassesEveryCheckInAndOutOfProcess)
{
    startSimulator();
    const RunResult inProcess = check({"--library", copyOf(NORBEX_STANDIN, "standin.so").string()});
    EXPECT_EQ(inProcess.status, 0) << inProcess.output;
    EXPECT_TRUE(linesOf(inProcess.output, "FAIL").empty()) << inProcess.output;
    EXPECT_TRUE(linesOf(inProcess.output, "WARN").empty()) << inProcess.output;
    EXPECT_GE(linesOf(inProcess.output, "PASS").size(), 12u) << inProcess.output;

    const fs::path registry = m_root / "registry";
    const RunResult registered = runProgram({COMREG, "--registry", registry.string(), "--out-of-process", "register",
                                             copyOf(NORBEX_STANDIN, "hosted.so").string()});
    ASSERT_EQ(registered.status, 0) << registered.output;
    const RunResult outOfProcess = check({"--registry", registry.string(), "--junit", (m_root / "junit.xml").string()});
    EXPECT_EQ(outOfProcess.status, 0) << outOfProcess.output;
    EXPECT_TRUE(linesOf(outOfProcess.output, "FAIL").empty()) << outOfProcess.output;
    EXPECT_NE(outOfProcess.output.find("(hosted out of process)"), std::string::npos) << outOfProcess.output;
    std::ifstream junit(m_root / "junit.xml");
    const std::string xml((std::istreambuf_iterator<char>(junit)), {});
    EXPECT_NE(xml.find("failures=\"0\""), std::string::npos) << xml;
}

struct Mistake {
    const char* mistake;
    const char* verdict;
    const char* check;
    const char* call;
    const char* says;
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.mistake; }

class Mistakes : public Checker, public testing::WithParamInterface<Mistake> {};

TEST_P(Mistakes, AreNamedByTheirCheckAndCallAlone)
{
    const Mistake& m = GetParam();
    const RunResult run = check({"--library", copyOf(BROKEN_CONNECTOR, "broken.so").string()}, m.mistake);
    const std::string prefix = std::string(m.verdict) + "  " + m.check + ": " + m.call + ": ";
    bool named = false;
    for (const std::string& line : linesOf(run.output, prefix))
        named = named || line.find(m.says) != std::string::npos;
    EXPECT_TRUE(named) << "expected \"" << prefix << "..." << m.says << "\" in:\n" << run.output;
    for (const std::string& line : linesOf(run.output, "FAIL"))
        EXPECT_EQ(line.rfind(std::string("FAIL  ") + m.check + ": ", 0), 0u) << "something else failed: " << line;
    EXPECT_EQ(run.status, std::string(m.verdict) == "FAIL" ? 1 : 0) << run.output;
}

const Mistake kMistakes[] = {
    {"", "PASS", "test operation", "NorbexInterface.Exchange", "result 0"},
    {"no-dispatch-slots", "FAIL", "dispatch slots", "NorbexInterface.InitResources", "answered with a string"},
    {"null-slot", "FAIL", "contract slots", "ISAPacket.Get_ReceiptData", "slot 115 is null"},
    {"short-table", "FAIL", "contract slots", "ISAPacket.Set_TerminalID", "answers E_NOTIMPL"},
    {"fail-without-info", "WARN", "error info", "NorbexInterface.Exchange", "failed without error info"},
    {"exception", "FAIL", "exceptions", "NorbexInterface.Exchange", "std::runtime_error: the link is not initialised"},
    {"kept-in-string", "FAIL", "BSTR ownership", "NorbexInterface.Exchange",
     "used the in-string of ISAPacket.Set_TerminalID after the caller"},
    {"own-out-string", "FAIL", "BSTR ownership", "ISAPacket.Release",
     "freed the out-string of ISAPacket.Get_TextResponse again"},
};

INSTANTIATE_TEST_SUITE_P(Writers, Mistakes, testing::ValuesIn(kMistakes), [](const auto& info) {
    std::string name = *info.param.mistake ? info.param.mistake : "none";
    for (char& c : name)
        c = c == '-' ? '_' : c;
    return name;
});

TEST_F(Checker, RegistrationMistakesAreNamedWithTheFileAndTheReason)
{
    // A library anybody may write to.
    const fs::path writable = copyOf(BROKEN_CONNECTOR, "writable.so", 0757);
    RunResult run = check({"--library", writable.string()});
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(linesOf(run.output, "FAIL  registration: NorbexLink").empty()) << run.output;
    EXPECT_NE(linesOf(run.output, "FAIL  registration: NorbexLink")[0].find("writable.so is writable by anyone"),
              std::string::npos)
        << run.output;
    for (const std::string& line : linesOf(run.output, "FAIL"))
        EXPECT_EQ(line.rfind("FAIL  registration: ", 0), 0u) << line;

    // A misspelt link id: comreg refuses it, and the checker says the link is missing.
    const fs::path registry = m_root / "registry";
    const std::string library = copyOf(BROKEN_CONNECTOR, "broken.so").string();
    run = runProgram({COMREG, "--registry", registry.string(), "register", library,
                      "{5EABB9F7-5AEE-304B-86C1-D620EDE4533E}", kPacket});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is not served by"), std::string::npos) << run.output;
    run = runProgram({COMREG, "--registry", registry.string(), "register", library, kPacket});
    ASSERT_EQ(run.status, 0) << run.output;
    run = check({"--registry", registry.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(
        linesOf(run.output, std::string("FAIL  registration: NorbexLink ") + kLink + ": not registered").empty())
        << run.output;

    // The link from another library than the packets: comreg and the checker both say so.
    run = runProgram(
        {COMREG, "--registry", registry.string(), "register", copyOf(NORBEX_STANDIN, "standin.so").string(), kLink});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("come from different libraries"), std::string::npos) << run.output;
    run = check({"--registry", registry.string(), "--cycles", "1"});
    EXPECT_FALSE(linesOf(run.output, "WARN  registration: NorbexLink, SAPacket").empty()) << run.output;
}

TEST_F(Checker, CommandLine)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } rows[] = {
        {{"--version"}, 0, "norbex-check 1.0.0"},
        {{"--help"}, 0, "Usage: norbex-check"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--timeout", "soon"}, 2, "--timeout needs milliseconds"},
        {{"--library", "a.so", "--registry", "/x"}, 2, "exclude each other"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), NORBEX_CHECK);
        const RunResult run = runProgram(args);
        EXPECT_EQ(run.status, row.status) << run.output;
        EXPECT_NE(run.output.find(row.says), std::string::npos) << run.output;
    }
}

} // namespace
