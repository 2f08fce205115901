// The checker against the stand-in (every check passes, in process and out of
// process, also on a busy machine) and against a connector with one writer's
// mistake at a time, its exchanges going to the checker's scripted terminal:
// the right check names it, with the right call, and nothing else fails.
#include "RunProgram.h"

#include <comrt/guid.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The true id of the link. The misspelt id used further down differs from it in the last digit
// alone, E for F, so a comparison that stopped short of the end would take one for the other.
constexpr const char* kLink = "{5EABB9F7-5AEE-304B-86C1-D620EDE4533F}";
constexpr const char* kPacket = "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}";

// Gives the lines that begin with the text asked for, in their order. Because rfind searches at
// position 0 only, a "FAIL" in the middle of a message does not count. An empty result means that
// no such line was printed, which is how the tests state that nothing failed.
std::vector<std::string> linesOf(const std::string& text, const std::string& starting)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(starting, 0) == 0)
            out.push_back(line);
    return out;
}

// Gives each test a directory of its own for library copies, registry, settings and report, so
// that no test sees what another left behind.
class Checker : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so the template has to be a writable string and
        // holds the real path afterwards.
        std::string root = (fs::temp_directory_path() / "checker-test-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(root.data()));
        // mkdtemp makes the directory for its owner alone (0700). The chmod to 0755 opens it for
        // others to enter and read, but not to write.
        m_root = root;
        ::chmod(m_root.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Runs the checker with the caller's options first and the common ones after them. Expected
    // texts depend on these numbers: "20 connections for 20 exchanges" comes from the 20 cycles
    // and "the time-out of 2000 ms" from the time-out, so a change here means a change there.
    RunResult check(std::vector<std::string> args, const std::string& mistake = "")
    {
        args.insert(args.begin(), NORBEX_CHECK);
        args.insert(args.end(), {"--cycles", "20", "--timeout", "2000"});
        RunOptions options;
        // The mistake travels by environment, because the connector is a library that the checker
        // loads and has no command line of its own. m_settings is read at this moment, so a test
        // with its own settings file must set it before it calls check.
        options.environment = {{"BROKEN_MISTAKE", mistake}, {"NORBEX_CONFIG", m_settings.string()}};
        return runProgram(args, options);
    }

    // Copies a library into the test's directory under a chosen name and mode. Overwriting lets a
    // loop over rows use the same name again. The mode is set by chmod after the copy, so the
    // umask has no say in it and 0757 really ends up as 0757.
    fs::path copyOf(const char* library, const char* name, mode_t mode = 0755)
    {
        const fs::path to = m_root / name;
        fs::copy_file(library, to, fs::copy_options::overwrite_existing);
        ::chmod(to.c_str(), mode);
        return to;
    }

    fs::path m_root;
    // Points at no file unless a test changes it, so the connector is run without a settings file
    // by default.
    fs::path m_settings = "/nonexistent/Norbex.xml";
};

TEST_F(Checker, TheStandInPassesEveryCheckInAndOutOfProcess)
{
    // First the library is loaded straight from its file, with no registry involved.
    const RunResult inProcess = check({"--library", copyOf(NORBEX_STANDIN, "standin.so").string()});
    EXPECT_EQ(inProcess.status, 0) << inProcess.output;
    EXPECT_TRUE(linesOf(inProcess.output, "FAIL").empty()) << inProcess.output;
    EXPECT_TRUE(linesOf(inProcess.output, "WARN").empty()) << inProcess.output;
    // A skipped check would leave the status at 0 as well, so the absence of SKIP lines is asked
    // for separately.
    EXPECT_TRUE(linesOf(inProcess.output, "SKIP").empty()) << inProcess.output;
    // Against the scripted terminal: every field compared, every fault provoked and judged.
    EXPECT_FALSE(linesOf(inProcess.output, "PASS  response fields: ISAPacket: every field").empty())
        << inProcess.output;
    // Asks for the exact number of faults and not just for some: a fault that is no longer
    // provoked prints no FAIL line and would otherwise go unnoticed. Adding a fault to the checker
    // means raising this number.
    EXPECT_EQ(linesOf(inProcess.output, "PASS  terminal faults: NorbexInterface.Exchange: when the terminal").size(),
              16u)
        << inProcess.output;
    // A status text only where a call failed.
    for (const std::string& line : linesOf(inProcess.output, "PASS"))
        EXPECT_EQ(line.find("[0x00000000"), std::string::npos) << line;

    const fs::path registry = m_root / "registry";
    // The same library again, now registered to be hosted by another process. The registry is a
    // path in the test's directory, so the machine's own registrations are not touched.
    const RunResult registered = runProgram({COMREG, "--registry", registry.string(), "--out-of-process", "register",
                                             copyOf(NORBEX_STANDIN, "hosted.so").string()});
    // Stops here on failure, since the run below reads what this step registered and would only
    // fail for a second, misleading reason.
    ASSERT_EQ(registered.status, 0) << registered.output;
    const RunResult outOfProcess = check({"--registry", registry.string(), "--junit", (m_root / "junit.xml").string()});
    EXPECT_EQ(outOfProcess.status, 0) << outOfProcess.output;
    EXPECT_TRUE(linesOf(outOfProcess.output, "FAIL").empty()) << outOfProcess.output;
    // Without this line a run that quietly loaded the library in process would pass just as well.
    EXPECT_NE(outOfProcess.output.find("(hosted out of process)"), std::string::npos) << outOfProcess.output;
    std::ifstream junit(m_root / "junit.xml");
    // The empty braces stand for the end-of-stream iterator, so the whole report is read. If the
    // file was not written, the text is empty and the search below fails.
    const std::string xml((std::istreambuf_iterator<char>(junit)), {});
    EXPECT_NE(xml.find("failures=\"0\""), std::string::npos) << xml;
}

// What the connector did on its line, as its host recorded it, where it tells the writer what went wrong.
TEST_F(Checker, ItsLineTellsWhatTheConnectorSentAndHow)
{
    const RunResult standin = check({"--library", copyOf(NORBEX_STANDIN, "standin.so").string()});
    // Needed before the loop, which would pass without a single comparison if no such line had
    // been printed.
    EXPECT_FALSE(linesOf(standin.output, "PASS  repeated use: create, exchange, release: ").empty()) << standin.output;
    for (const std::string& line : linesOf(standin.output, "PASS  repeated use: create, exchange, release: "))
        EXPECT_NE(line.find("; it connected again for each exchange (20 connections for 20 exchanges through one "
                            "link)"),
                  std::string::npos)
            << line;
    // One mistake that only warns and one that fails. The texts are matched from the start of the
    // line, so the verdict is compared together with the words.
    const struct {
        const char* mistake;
        const char* line;
    } rows[] = {
        {"byte-writes", "WARN  test operation: NorbexInterface.Exchange: it sent its request in 1-byte writes (35 "
                        "writes for 35 bytes)"},
        {"sends-nothing", "FAIL  test operation: NorbexInterface.Exchange: result 22: \"no answer in time\"; it sent "
                          "nothing to the terminal before its Exchange returned 22"},
    };
    for (const auto& row : rows) {
        const RunResult run = check({"--library", copyOf(BROKEN_CONNECTOR, "broken.so").string()}, row.mistake);
        EXPECT_FALSE(linesOf(run.output, row.line).empty()) << row.mistake << ":\n" << run.output;
    }
}

// One row of the table: the name handed to the connector, then the verdict, check and call that
// must open the line, then a piece of text that must follow. For "null-slot" a line has to begin
// "FAIL  contract slots: ISAPacket.Get_ReceiptData: " and go on to contain "slot 115 is null".
struct Mistake {
    const char* mistake;
    const char* verdict;
    const char* check;
    const char* call;
    const char* says;
};

// GoogleTest finds this by argument-dependent look-up, so it must stay in the namespace of
// Mistake. Without it a failing row would be printed as the raw bytes of its pointers.
void PrintTo(const Mistake& m, std::ostream* os) { *os << m.mistake; }

// Joins the fixture's directory and check() with a parameter, so that every row runs as a test of
// its own.
class Mistakes : public Checker, public testing::WithParamInterface<Mistake> {};

// Demands three things of a row: the expected line is there, no other check fails, and the exit
// status fits the verdict.
TEST_P(Mistakes, AreNamedByTheirCheckAndCallAlone)
{
    const Mistake& m = GetParam();
    const RunResult run = check({"--library", copyOf(BROKEN_CONNECTOR, "broken.so").string()}, m.mistake);
    const std::string prefix = std::string(m.verdict) + "  " + m.check + ": " + m.call + ": ";
    // One matching line is enough, because a check may print several lines for the same call.
    bool named = false;
    for (const std::string& line : linesOf(run.output, prefix))
        named = named || line.find(m.says) != std::string::npos;
    EXPECT_TRUE(named) << "expected \"" << prefix << "..." << m.says << "\" in:\n" << run.output;
    // Compares the check but not the call: further failures are accepted as long as they belong to
    // the same check.
    for (const std::string& line : linesOf(run.output, "FAIL"))
        EXPECT_EQ(line.rfind(std::string("FAIL  ") + m.check + ": ", 0), 0u) << "something else failed: " << line;
    // Only a FAIL turns the exit status to 1. Rows that expect WARN or PASS must therefore end
    // with 0.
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
    // What only a terminal whose answer the checker chose shows.
    {"swapped-getters", "FAIL", "response fields", "ISAPacket.Get_Status (slot 15)",
     "gives 7, but the terminal said Status 3: 7 is the terminal's CommandResult"},
    {"field-from-field", "FAIL", "response fields", "ISAPacket.Get_TextResponse (slot 59)",
     "but the terminal said TextResponse \"SCRIPTED TEXT \u00C4\u00D6\u00DC\": that is the terminal's ReceiptData"},
    {"no-error-info", "WARN", "error info", "NorbexInterface.Exchange",
     "result 22 came with an empty description, when the terminal is silent"},
    {"stale-description", "FAIL", "error info", "NorbexInterface.Exchange",
     "result 22 came with the description of the result before (20)"},
    {"ignores-timeout", "FAIL", "time bounds", "NorbexInterface.Exchange",
     "past the time-out of 2000 ms it was given and the 2000 ms allowed beyond it, when the terminal is silent"},
    {"qi-no-addref", "FAIL", "activation", "NorbexLink: IClassFactory.CreateInstance",
     "handed out an object that was destroyed before it returned"},
    // What only a terminal that fails as real lines fail shows.
    {"partial-as-success", "FAIL", "terminal faults", "NorbexInterface.Exchange",
     "when the terminal hangs up mid-answer: reports success (result 0, Status 0, CommandResult 0)"},
    {"incomplete-as-success", "FAIL", "terminal faults", "NorbexInterface.Exchange",
     "when the terminal leaves out CommandResult: reports success (result 0, Status 3, CommandResult 0)"},
    {"first-bytes-timeout", "FAIL", "time bounds", "NorbexInterface.Exchange", "when the terminal stops mid-answer"},
    {"one-read", "FAIL", "terminal faults", "NorbexInterface.Exchange",
     "when the terminal answers in pieces: fails with 24, \"127.0.0.1:"},
    {"init-once", "FAIL", "repeated use", "NorbexInterface.InitResources",
     "InitResources failed on cycle 2 (a fresh link) with 3: \"the terminal is in use by another link\""},
    {"fixed-terminal-id", "FAIL", "response fields", "ISAPacket.Set_TerminalID",
     "the terminal was sent terminal id \"40000013\", the tester set \""},
    {"elsewhere", "FAIL", "terminal faults", "NorbexInterface.Exchange",
     "the connector never reached the scripted terminal at 127.0.0.1:"},
    {"latin1-text", "FAIL", "response fields", "ISAPacket.Get_TextResponse (slot 59)",
     "gives \"SCRIPTED TEXT \u00C3<U+0084>\u00C3<U+0096>\u00C3<U+009C>\", but the terminal said TextResponse "
     "\"SCRIPTED TEXT \u00C4\u00D6\u00DC\": an encoding mistake, the terminal's UTF-8 read byte by byte as Latin-1"},
    {"drops-last-line", "FAIL", "response fields", "ISAPacket.Get_ReceiptData (slot 115)",
     "lacks the terminal's line 3 of 3: \"LINE 3: 0123456789 \u20AC\""},
};

// Every row of the table becomes a test here, so a new mistake needs only a new row.
INSTANTIATE_TEST_SUITE_P(Writers, Mistakes, testing::ValuesIn(kMistakes), [](const auto& info) {
    // GoogleTest accepts only letters, digits and underscores in these names, and neither empty
    // nor repeated ones. So "" becomes "none" and "null-slot" becomes "null_slot"; two mistakes
    // that differ only in dash and underscore would clash.
    std::string name = *info.param.mistake ? info.param.mistake : "none";
    for (char& c : name)
        c = c == '-' ? '_' : c;
    return name;
});

// Mistakes in the library's own code: the registration check loads it as the tester will, and names each once.
TEST_F(Checker, ALibraryThatCannotServeFailsItsRegistration)
{
    // One library lacks the entry point altogether, the other has it but serves an id ending in E
    // where F is wanted. Both are reported under the link, with the served ids listed in the
    // second case.
    const struct {
        const char* library;
        const char* call;
        const char* says;
    } rows[] = {
        {BROKEN_NO_CLASS_OBJECT, "NorbexLink {5EABB9F7-5AEE-304B-86C1-D620EDE4533F}", "has no DllGetClassObject"},
        {BROKEN_MISSPELT_LINK, "NorbexLink {5EABB9F7-5AEE-304B-86C1-D620EDE4533F}",
         "does not serve {5EABB9F7-5AEE-304B-86C1-D620EDE4533F}: it serves {5EABB9F7-5AEE-304B-86C1-D620EDE4533E}, "
         "{F1E92F81-2791-397E-89D4-BB29C88F7FE2}"},
    };
    for (const auto& row : rows) {
        const RunResult run = check({"--library", copyOf(row.library, "library.so").string()});
        EXPECT_EQ(run.status, 1) << run.output;
        const auto named = linesOf(run.output, std::string("FAIL  registration: ") + row.call + ": ");
        // Exactly one line, so the same cause is not reported twice. Being an ASSERT, it also
        // keeps named[0] below from reading an empty list.
        ASSERT_EQ(named.size(), 1u) << run.output;
        EXPECT_NE(named[0].find(row.says), std::string::npos) << named[0];
        for (const std::string& line : linesOf(run.output, "FAIL"))
            EXPECT_EQ(line.rfind("FAIL  registration: ", 0), 0u) << "something else failed: " << line;
        // What could not run says so; nothing passes that was never tried.
        EXPECT_TRUE(linesOf(run.output, "PASS  test operation").empty()) << run.output;
        EXPECT_FALSE(linesOf(run.output, "SKIP  test operation: all calls: not checked").empty()) << run.output;
    }
}

TEST_F(Checker, RegistrationMistakesAreNamedWithTheFileAndTheReason)
{
    // A library anybody may write to.
    const fs::path writable = copyOf(BROKEN_CONNECTOR, "writable.so", 0757);
    // In mode 0757 others may write but the group may not, so the complaint can only be about the
    // write bit for everyone.
    RunResult run = check({"--library", writable.string()});
    EXPECT_EQ(run.status, 1);
    // Has to stop the test when nothing was found, because the next statement takes the first line
    // of the same list.
    ASSERT_FALSE(linesOf(run.output, "FAIL  registration: NorbexLink").empty()) << run.output;
    EXPECT_NE(linesOf(run.output, "FAIL  registration: NorbexLink")[0].find("writable.so is writable by anyone"),
              std::string::npos)
        << run.output;
    for (const std::string& line : linesOf(run.output, "FAIL"))
        EXPECT_EQ(line.rfind("FAIL  registration: ", 0), 0u) << line;

    // A misspelt link id: comreg refuses it, and the checker says the link is missing.
    const fs::path registry = m_root / "registry";
    const std::string library = copyOf(BROKEN_CONNECTOR, "broken.so").string();
    // Naming ids after the library asks comreg for just those classes. The first of these two is
    // not among the ones the library serves.
    run = runProgram({COMREG, "--registry", registry.string(), "register", library,
                      "{5EABB9F7-5AEE-304B-86C1-D620EDE4533E}", kPacket});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is not served by"), std::string::npos) << run.output;
    // Registers the packet id alone, which succeeds and leaves a registry without the link. That
    // is the state the checker then has to put into words.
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
    // The registry still holds the packet from broken.so, and the link has now been added from
    // standin.so. comreg mentions the mixture but carries it out, hence status 0 together with the
    // remark.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("come from different libraries"), std::string::npos) << run.output;
    run = check({"--registry", registry.string(), "--cycles", "1"});
    EXPECT_FALSE(linesOf(run.output, "WARN  registration: NorbexLink, SAPacket").empty()) << run.output;
}

// A busy machine is not a slow connector: the stand-in passes while every core is kept busy.
TEST_F(Checker, TheStandInPassesOnABusyMachine)
{
    std::vector<pid_t> busy;
    // sysconf returns -1 when it cannot tell the number of cores; the lower bound of two then
    // still gives some load.
    const long cores = std::max(2L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
        // The child replaces itself with a shell that loops for ever. If the exec fails it leaves
        // through _exit, so it neither goes on running the test nor runs the exit handlers
        // inherited from the parent.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(300); // stops by itself if the test does not stop it; kept across exec
            ::execl("/bin/sh", "sh", "-c", "while :; do :; done", nullptr);
            ::_exit(127);
        }
        busy.push_back(pid);
    }
    // check returns only after the checker has ended, so the load lasts for the whole run and is
    // taken away afterwards.
    const RunResult run = check({"--library", copyOf(NORBEX_STANDIN, "standin.so").string(), "--cycles", "200"});
    for (const pid_t pid : busy) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(linesOf(run.output, "FAIL").empty()) << run.output;
    EXPECT_TRUE(linesOf(run.output, "WARN").empty()) << run.output;
}

// A connector whose settings already point somewhere: the scripted terminal goes there.
TEST_F(Checker, TheScriptedTerminalListensWhereTheConnectorsSettingsPoint)
{
    // Lets the system pick a port: the address is zeroed, so bind asks for port 0, and getsockname
    // then tells which one was given. Closing the socket leaves the port for the scripted terminal
    // to listen on. ntohs is needed because the address holds the port in network byte order.
    const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(fd);
        return ntohs(a.sin_port);
    }();
    m_settings = m_root / "Norbex.xml";
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // complete and closed before the checker starts.
    std::ofstream(m_settings) << "<Norbex><Terminal host=\"127.0.0.1\" port=\"" << port << "\"/></Norbex>\n";
    // The option and the settings file carry the same port; the terminal is put where the
    // connector will look for it.
    const RunResult run = check({"--library", copyOf(NORBEX_STANDIN, "standin.so").string(), "--terminal",
                                 "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(linesOf(run.output, "PASS  response fields").empty()) << run.output;
    // Shows that the connector really dialled the port from its settings at a time when nobody
    // listened there. The words are the ones exchangeTcp makes for a refused connection.
    EXPECT_NE(run.output.find("connection refused by 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << run.output;
}

TEST_F(Checker, CommandLine)
{
    // Status 2 stands for a command line that was not understood, apart from the 1 of a failed
    // check. For the terminal both a foreign address and port 0 are refused.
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
        {{"--terminal", "192.0.2.1:8888"}, 2, "--terminal needs 127.0.0.1:PORT"},
        {{"--terminal", "127.0.0.1:0"}, 2, "--terminal needs 127.0.0.1:PORT"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = row.args;
        // Started without check(), which would add its own cycles and time-out to the options
        // under test.
        args.insert(args.begin(), NORBEX_CHECK);
        const RunResult run = runProgram(args);
        EXPECT_EQ(run.status, row.status) << run.output;
        EXPECT_NE(run.output.find(row.says), std::string::npos) << run.output;
    }
}

} // namespace
