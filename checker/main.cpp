// norbex-check: runs a connector through every rule of the contract and names
// each failure with the call that broke it. The connector runs in check hosts
// of their own (and once in the runtime's own host, out of process), so that a
// crash, an abort, an escaped exception or a hang is a finding, not the end;
// its exchanges go to a scripted terminal whose answers the checker chooses.
#include "Checker.h"
#include "Protocol.h"
#include "StrToIntDef.h"

#include <norbex/Contract.h>

#include <comrt/ComPtr.h>
#include <comrt/ErrorInfo.h>

#include <pintext/Utf.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace check;
using comrt::ComPtr;

namespace {

// One blank between words and none at the ends, the form in which CHECK_MORE_TERMINAL_IDS is
// handed to the host; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// The defaults named here are plain text, so a changed default in the options has to be changed
// here too.
constexpr const char* kUsage = R"(Usage: norbex-check [OPTION...]
Runs the payment connector, as it is registered (or the LIBRARY given), through
the contract's rules: registration, activation, IUnknown, the slots, BSTR
ownership, error info, exceptions, the test operation against a scripted
terminal, the response's fields, the terminal's faults, calls out of order,
repeated use and time bounds. One line per check: PASS, FAIL, WARN or SKIP.
  --library LIBRARY   check this library, registered privately for the run
  --registry DIR      look the classes up in DIR alone (as COMRT_REGISTRY)
  --terminal 127.0.0.1:PORT
                      put the scripted terminal where the connector's settings
                      point (default: a free port, handed to the connector as
                      NORBEX_CONFIG, the stand-in's settings, and NORBEX_TERMINAL)
  --terminal-id ID    the terminal id of the test operation (default 40000013)
  --com-port N        also point the connector at serial port N, as "Use COM Port" does
  --timeout MS        the exchange's time-out (default 10000)
  --cycles N          create, exchange and release cycles (default 1000)
  --junit FILE        write the results as JUnit XML too
  --help, --version
Exit status: 0 when nothing failed, 1 when a check failed, 2 on a usage error.
)";

// Returns the exit status so that main can leave with `return usageError(...)`; main also uses it
// when the scratch folder cannot be made.
int usageError(const std::string& why)
{
    std::fprintf(stderr, "norbex-check: %s (see norbex-check --help)\n", why.c_str());
    return 2;
}

// Takes the whole text or nothing: "80x" fails because strtol stops at the x, and "65536" fails
// when `most` is 65535. Where long is wider than int, a number too large for long is clamped by
// strtol and then fails the upper bound.
std::optional<int> number(const char* text, int least, int most = INT_MAX)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < least || v > most)
        return std::nullopt;
    return static_cast<int>(v);
}

// The pinpad simulator beside this program (both in /usr/bin, or in a build's bin).
std::string simulatorProgram()
{
    // With an error code the call does not throw; a link that cannot be read gives an empty path,
    // which leaves the bare name "pinpad-sim".
    std::error_code ec;
    return (fs::read_symlink("/proc/self/exe", ec).parent_path() / "pinpad-sim").string();
}

// The words that came with the failure go first, then the runtime's text for the code, and
// "failed" when there is neither.
std::string describedFailure(HRESULT hr)
{
    if (const auto info = comrt::takeErrorInfo(); info && !info->description.empty())
        return pintext::toUtf8(info->description);
    const char* text = CoGetStatusText(hr);
    return text ? text : "failed";
}

// A failure of the runtime's host itself: it died while it made the object.
bool hostDied(const std::string& said)
{
    // Goes by the wording of the failure text alone, so these phrases have to stay in step with
    // the messages that report a host's end.
    return said.find(" was killed by ") != std::string::npos || said.find(" aborted ") != std::string::npos ||
           said.find(" exited with status ") != std::string::npos || said.find(" crashed ") != std::string::npos;
}

std::string outOfProcessHint(bool wine, const std::string& said, const char* what)
{
    // Tested before the Wine case, because a host that died calls for the same advice whichever
    // kind it was.
    if (hostDied(said))
        return std::string("the host died while it made the ") + what +
               ": the in-process activation check names the call (IClassFactory.CreateInstance, QueryInterface)";
    if (wine)
        return "the Wine host makes it in the prefix: comreg list shows what serves it there, and "
               "COMRT_WINE_DEBUG=err lets Wine say why it cannot load";
    return std::string("a hosted ") + what + " is made by the runtime's host: its library must load there alone";
}

// Out of process, through the runtime's own host, as the tester meets a hosted connector.
void outOfProcess(Findings& findings, const std::vector<ClassInfo>& classes)
{
    std::vector<std::pair<CLSID, std::string>> entries;
    for (const ClassInfo& c : classes) {
        // Each class keeps its own entry, except that one served in process becomes hosted;
        // otherwise the run would not go through the runtime's host.
        comrt::registry::Entry entry{c.lookup.served, c.lookup.library, c.lookup.wineHost, c.lookup.dotnet};
        if (entry.served == comrt::registry::Served::InProcess)
            entry.served = comrt::registry::Served::Hosted;
        entries.emplace_back(c.clsid, comrt::registry::entryLine(entry));
    }
    const std::string root = privateRegistry(entries);
    const char* previous = std::getenv("COMRT_REGISTRY");
    // Copied before setenv, since the pointer from getenv may no longer hold the old value after
    // it.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("COMRT_REGISTRY", root.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    norbex::registerMarshalling();
    // The link, at index 0, decides the wording for both objects here, whereas inHosts asks about
    // every class.
    const bool wine = isWine(classes[0]);
    {
        // This block releases the interface pointers before CoUninitialize; releasing them after
        // it would call into a closed runtime.
        ComPtr<IUnknown> unknown;
        HRESULT hr =
            CoCreateInstance(CLASS_NorbexLink, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, unknown.putVoid());
        ComPtr<NorbexInterface> link;
        // Goes from IUnknown to the default interface and from there to NorbexInterface, each step
        // only after the one before succeeded. hr thus holds the first failure, and `link` is set
        // only when the whole way worked.
        if (SUCCEEDED(hr)) {
            ComPtr<INorbexLink> linkDefault;
            hr = unknown.as(linkDefault);
            if (SUCCEEDED(hr))
                hr = linkDefault.as(link);
        }
        if (link) {
            findings.add({"PASS", kActivation, "NorbexLink, out of process", hr,
                          wine ? "made through its Wine host" : "made in a host of its own", ""});
        } else {
            const std::string said = describedFailure(hr);
            findings.add(
                {"FAIL", kActivation, "NorbexLink, out of process", hr, said, outOfProcessHint(wine, said, "link")});
        }
        ComPtr<ISAPacket> packet;
        hr = CoCreateInstance(CLASS_SAPacket, nullptr, CLSCTX_LOCAL_SERVER, ISAPacket::kIid, packet.putVoid());
        if (packet) {
            // Making the object does not show that calls cross the process border, so one simple
            // call is made too. Only its HRESULT is judged, not the status it returns.
            int32_t status = -1;
            hr = packet->Get_Status(&status);
            if (SUCCEEDED(hr))
                findings.add({"PASS", kActivation, "SAPacket, out of process", hr, "made, and answers a call", ""});
            else
                findings.add({"FAIL", kActivation, "ISAPacket.Get_Status, out of process", hr, describedFailure(hr),
                              "a call through the host must come back"});
        } else {
            const std::string said = describedFailure(hr);
            findings.add(
                {"FAIL", kActivation, "SAPacket, out of process", hr, said, outOfProcessHint(wine, said, "packet")});
        }
    }
    CoUninitialize();
    // A variable that was not set before is removed again, not left behind empty.
    if (saved)
        ::setenv("COMRT_REGISTRY", saved->c_str(), 1);
    else
        ::unsetenv("COMRT_REGISTRY");
    fs::remove_all(root);
}

// The connector's settings for the scripted terminal, in the stand-in's form.
void writeStandinSettings(const std::string& path, int port, const std::string& comPort, const std::string& device)
{
    // The serial part is written only when a port was asked for: for port 3 it maps number 3 to
    // the path of the scripted serial line.
    std::ofstream xml(path);
    xml << "<?xml version=\"1.0\"?>\n<Norbex>\n  <Terminal host=\"127.0.0.1\" port=\"" << port << "\"/>\n";
    if (!comPort.empty())
        xml << "  <SerialPorts>\n    <Port number=\"" << comPort << "\" device=\"" << device
            << "\"/>\n  </SerialPorts>\n";
    xml << "</Norbex>\n";
}

// Runs the groups of checks in check hosts, the exchanges against `terminal`.
void inHosts(Findings& findings, const std::vector<ClassInfo>& classes, const Options& options,
             ScriptedTerminal& terminal, Tally& tally)
{
    std::vector<std::pair<CLSID, std::string>> entries;
    // A Windows DLL cannot be loaded here: what it does is checked through its Wine host.
    const bool wine = std::any_of(classes.begin(), classes.end(), isWine);
    if (wine) {
        const bool exe = std::any_of(classes.begin(), classes.end(), [](const ClassInfo& c) { return c.exe; });
        const std::string why =
            exe ? "not checked: it needs the connector in process, and a Windows EXE serves its objects from a "
                  "process of its own under Wine; the "
                : "not checked: it needs the DLL in process, and a Windows DLL runs in its Wine host; the ";
        // These checks get their SKIP here, because the activation, iunknown and slots groups are
        // passed over further down when Wine is in use.
        for (const char* check : {kIUnknown, kDispatchSlots, kContractSlots, kStrings})
            findings.add({"SKIP", check, "NorbexLink, SAPacket", S_OK,
                          why + "test operation, its fields, the terminal's faults, calls out of order and repeated "
                                "use are checked through that host",
                          "check this on Windows, or with a Linux build of the connector"});
        // In a mixed pair the Windows class keeps the way it is served, and the other one is
        // loaded in process.
        for (const ClassInfo& c : classes)
            entries.emplace_back(
                c.clsid, comrt::registry::entryLine({isWine(c) ? c.lookup.served : comrt::registry::Served::InProcess,
                                                     c.lookup.library, c.lookup.wineHost, c.lookup.dotnet}));
    }
    for (const ClassInfo& c : classes) {
        if (wine)
            break;
        // Leaves before the private registry is made, so there is no folder to remove; main stops
        // the terminal.
        if (c.lookup.served == comrt::registry::Served::Server) {
            findings.add({"SKIP", kActivation, c.name, S_OK,
                          "not checked in process: served by a program of its own, only the out-of-process checks "
                          "apply",
                          "the other checks need a library"});
            return;
        }
        // Written as a library entry whatever the original entry said, so the class is loaded into
        // the check host itself.
        entries.emplace_back(c.clsid, "library=" + c.lookup.library);
    }
    const std::string root = privateRegistry(entries);
    // Besides the run's own terminal id, the ones a hard-coded id would not match: a random 8-digit one, a
    // negative one, and what the tester sends for the hexadecimal "$1F" (its canonical decimal).
    std::mt19937 random(std::random_device{}());
    // The hexadecimal entry comes out as "31", so the list handed over reads, for example,
    // "48210377 -12345 31".
    const std::vector<std::string> moreIds = {
        std::to_string(std::uniform_int_distribution<int>(10000000, 99999999)(random)), "-12345",
        std::to_string(StrToIntDef("$1F", 0))};
    // Shared by the groups below. The two library variables are not among them, as the load group
    // that reads them does not run here.
    HostSettings settings{hostProgram(),
                          root,
                          {{"CHECK_TIMEOUT_MS", std::to_string(options.timeoutMs)},
                           {"CHECK_TERMINAL_ID", options.terminalId},
                           {"CHECK_MORE_TERMINAL_IDS", joined(moreIds)},
                           {"CHECK_COM_PORT", options.comPort},
                           {"CHECK_CYCLES", std::to_string(options.cycles)}},
                          options.timeoutMs,
                          {}};
    if (wine)
        settings.environment.emplace_back("CHECK_LOCAL_SERVERS", "1");
    // `asked` starts out true, so the faults group is left out only when the operation group ran
    // and the terminal saw no request. This relies on operation coming before faults in kGroups.
    bool asked = true, fieldsRight = false, exchanged = false;
    for (const char* group : kGroups) {
        const std::string name = group;
        if (name == "load" || (wine && (name == "activation" || name == "iunknown" || name == "slots")))
            continue;
        if (name == "faults" && !asked) {
            findings.add({"SKIP", kFaults, "NorbexInterface.Exchange", S_OK,
                          "not checked: the test operation did not reach the scripted terminal",
                          "see the test operation and response fields checks"});
            continue;
        }
        // Each group that exchanges starts with the terminal answering its chosen values.
        std::string why;
        // Also undoes what an earlier group left playing. If the terminal cannot play, the loop
        // ends, but the clean-up after it still runs.
        if (!terminal.play(TerminalPlays::Answer, why)) {
            findings.add({"SKIP", kOperation, "the scripted terminal", S_OK, "not checked: " + why,
                          "install pinpad-sim, which norbex-check runs as its terminal"});
            break;
        }
        // A copy for each group, so the stage callback of the faults group does not reach the
        // groups that follow.
        HostSettings groupSettings = settings;
        // Answers the host's stage(), which blocks until a line comes back, so that the terminal
        // can change its play between two calls. The lambda refers to locals and parameters of
        // this function, which outlive runHost.
        if (name == "faults")
            groupSettings.onStage = [&](const std::string& stage) {
                std::string failed;
                for (const FaultPlay& play : kFaultPlays)
                    if (stage == play.stage)
                        terminal.play(play, options.timeoutMs, failed);
            };
        const HostRun run = runHost(group, groupSettings);
        // The host's own findings are added before those judged here from its recorded calls.
        for (const Finding& f : run.findings)
            findings.add(f);
        // This and the next judgement fill the tally, from which main later words its results for
        // calls, error info and times.
        judgeCalls(findings, run, name, options, wine, tally);
        judgeDescriptions(findings, run, tally);
        if (name == "operation") {
            // Read right after the operation group, before the next group adds requests of its
            // own. An empty list means that the connector did not reach this terminal.
            const auto requests = terminal.requests();
            asked = !requests.empty();
            // The run's own id first and then the additional ones, the order in which the host's
            // test operation sends them.
            std::vector<std::string> ids = {options.terminalId};
            ids.insert(ids.end(), moreIds.begin(), moreIds.end());
            fieldsRight = judgeFields(findings, run, terminal, requests, ids);
            // An exchange that succeeded although the terminal saw no request must have gone
            // elsewhere, or nowhere; the test after the loop turns that into a failure.
            exchanged = std::any_of(run.calls.begin(), run.calls.end(), [](const CallRecord& c) {
                return c.name == "NorbexInterface.Exchange" && SUCCEEDED(c.hr);
            });
        }
        // `fieldsRight` comes from the operation group and stays false if that group did not run.
        if (name == "faults")
            judgeFaults(findings, run, options.timeoutMs, terminal.answer(), fieldsRight);
    }
    // When no exchange succeeded either, the SKIP for the faults group stands alone, without this
    // failure.
    if (!asked && exchanged)
        // The plays are what a connector writer gets wrong; a run that checked none of them proves nothing.
        findings.add(
            {"FAIL", kFaults, "NorbexInterface.Exchange", S_OK,
             "the connector never reached the scripted terminal at 127.0.0.1:" + std::to_string(terminal.port()) +
                 ", so none of its plays was checked; a run that checks none of them is not a pass",
             "point the connector at it: the stand-in's way (NORBEX_CONFIG), NORBEX_TERMINAL, or "
             "norbex-check --terminal 127.0.0.1:PORT where its settings point"});
    terminal.stop();
    fs::remove_all(root);
}

} // namespace

// Reads the options, points the environment at the right registry, starts the scripted terminal,
// and then goes from registration over loading and out-of-process activation to the groups in
// check hosts. The later steps run only as far as the earlier ones allow, and what is left out
// becomes a SKIP. At the end the temporary folders are removed, the tally is turned into default
// results, and the exit status is chosen.
int main(int argc, char** argv)
{
    // A check host that died leaves its control pipe without a reader.
    ::signal(SIGPIPE, SIG_IGN);
    Options options;
    // The letters are only the values the switch below works with; the option string offers just
    // -h in short form.
    const option longOptions[] = {
        {"library", required_argument, nullptr, 'l'},
        {"registry", required_argument, nullptr, 'r'},
        {"terminal-id", required_argument, nullptr, 't'},
        {"com-port", required_argument, nullptr, 'p'},
        {"timeout", required_argument, nullptr, 'T'},
        {"cycles", required_argument, nullptr, 'c'},
        {"junit", required_argument, nullptr, 'j'},
        {"terminal", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that errors come out in the form usageError gives them.
    opterr = 0;
    // The leading colon in the option string makes getopt return ':' for a missing value and '?'
    // for an unknown option, which lets the two be told apart below.
    for (int c; (c = ::getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'l': options.library = optarg; break;
        case 'r': options.registry = optarg; break;
        case 't':
            // The tester's rule: it sends the canonical decimal of what the technician typed.
            if (!IsIntegerText(optarg))
                return usageError(std::string("--terminal-id \"") + optarg +
                                  "\" is not a number by the tester's rule (decimal, or hexadecimal after $, x, X, "
                                  "0x or 0X; in 32 bits)");
            // Typed as "$1F" the id is stored as "31". The default of 0 never stands in for a bad
            // text, because that was refused just above.
            options.terminalId = std::to_string(StrToIntDef(optarg, 0));
            break;
        case 'p':
            // number() only tests the value; the text is passed on as typed, and an empty one
            // means that no serial port was asked for.
            if (!number(optarg, 0))
                return usageError("--com-port needs a port number");
            options.comPort = optarg;
            break;
        case 'T':
            // The least value is 1, so a time-out of 0 is refused.
            if (const auto v = number(optarg, 1))
                options.timeoutMs = *v;
            else
                return usageError("--timeout needs milliseconds");
            break;
        case 'c':
            if (const auto v = number(optarg, 1))
                options.cycles = *v;
            else
                return usageError("--cycles needs a number");
            break;
        case 'a': {
            // Loopback only: the scripted terminal is for this machine's connector, nobody else's.
            const std::string where = optarg;
            const size_t colon = where.rfind(':');
            const std::string host = colon == std::string::npos ? "" : where.substr(0, colon);
            const auto port = colon == std::string::npos ? std::nullopt : number(where.c_str() + colon + 1, 1, 65535);
            if ((host != "127.0.0.1" && host != "localhost") || !port)
                return usageError("--terminal needs 127.0.0.1:PORT (the scripted terminal listens on loopback only)");
            options.terminalPort = *port;
            break;
        }
        case 'j': options.junit = optarg; break;
        // Leaves at once, so options after it are not looked at.
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::printf("norbex-check %s\n", CHECK_VERSION); return 0;
        case ':': return usageError(std::string(argv[optind - 1]) + " needs a value");
        default: return usageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // getopt_long moves words that are not options to the end, so whatever remains here belongs to
    // no option.
    if (optind < argc)
        return usageError(std::string("unexpected argument ") + argv[optind]);
    // Both set COMRT_REGISTRY, so only one of them could take effect. With neither, the variable
    // stays as it was inherited.
    if (!options.library.empty() && !options.registry.empty())
        return usageError("--library and --registry exclude each other");

    // Stays empty unless a registry is made for --library, and so tells the clean-up whether there
    // is a folder to remove.
    std::string privateRoot;
    if (!options.library.empty()) {
        std::error_code ec;
        // Made absolute so that the entry holds whatever folder a host works in. Both classes are
        // registered from the one library.
        const fs::path library = fs::absolute(options.library, ec);
        privateRoot = privateRegistry(
            {{CLASS_NorbexLink, "library=" + library.string()}, {CLASS_SAPacket, "library=" + library.string()}});
        ::setenv("COMRT_REGISTRY", privateRoot.c_str(), 1);
    } else if (!options.registry.empty()) {
        ::setenv("COMRT_REGISTRY", fs::absolute(options.registry).c_str(), 1);
    }
    // The scripted terminal's files: its log, the settings that point the connector at it, its serial line.
    std::string scratch = (fs::temp_directory_path() / "norbex-check-terminal-XXXXXX").string();
    // mkdtemp puts the real name in place of the X's inside `scratch` itself, so the paths below
    // must be built after it.
    if (!::mkdtemp(scratch.data()))
        return usageError("cannot make a folder in " + fs::temp_directory_path().string());
    // Without a serial port the path is empty, and nothing is written about one in the settings
    // either.
    const std::string serialLine = options.comPort.empty() ? "" : scratch + "/ttyScripted";
    ScriptedTerminal terminal(simulatorProgram(), options.terminalPort, serialLine, scratch);
    // A minute more than the exchange's time-out, 70000 for the default of 10000, so the
    // connector's own time-out ends first.
    terminal.silentFor(options.timeoutMs + 60000);

    Findings findings;
    Tally tally;
    // The order is fixed: index 0 is the link and index 1 the packet, and outOfProcess relies on
    // it.
    std::vector<ClassInfo> classes(2);
    classes[0].name = "NorbexLink", classes[0].clsid = CLASS_NorbexLink;
    classes[1].name = "SAPacket", classes[1].clsid = CLASS_SAPacket;
    // Goes before everything that reads `servable` or the lookup, since the classes hold only name
    // and id until then.
    registration(findings, classes);
    std::string why;
    // Played once this early because a free port is known only when the terminal is up, and the
    // settings written below need its number.
    const bool terminalUp = terminal.play(TerminalPlays::Answer, why);
    // Only for a port chosen by the run: with --terminal the connector's own settings already
    // point there. The variables are set before a host is started, so that the hosts inherit them.
    if (terminalUp && options.terminalPort == 0) {
        // Where the connector's settings are to point: the stand-in's way, and a plain address.
        writeStandinSettings(scratch + "/Norbex.xml", terminal.port(), options.comPort, serialLine);
        ::setenv("NORBEX_CONFIG", (scratch + "/Norbex.xml").c_str(), 1);
        ::setenv("NORBEX_TERMINAL", ("127.0.0.1:" + std::to_string(terminal.port())).c_str(), 1);
    }
    // One servable class is enough to try loading; the checks after this need both.
    if (classes[0].servable || classes[1].servable) {
        // Read back from the environment, since it may come from --library, from --registry or
        // from the caller.
        const char* registry = std::getenv("COMRT_REGISTRY");
        loadLibraries(findings, classes, {hostProgram(), registry ? registry : "", {}, options.timeoutMs, {}});
    }
    if (classes[0].servable && classes[1].servable) {
        outOfProcess(findings, classes);
        // The out-of-process activation above does without the terminal, so it runs even when
        // pinpad-sim could not be started.
        if (terminalUp)
            inHosts(findings, classes, options, terminal, tally);
        else
            findings.add({"SKIP", kOperation, "the scripted terminal", S_OK, "not checked: " + why,
                          "install pinpad-sim, which norbex-check runs as its terminal"});
    } else {
        // Registration is not in this list, because it did run and has its own findings to explain
        // why nothing else did.
        for (const char* check : {kActivation, kIUnknown, kDispatchSlots, kContractSlots, kStrings, kErrorInfo,
                                  kExceptions, kOperation, kFields, kFaults, kOrder, kRepeated, kTimes})
            findings.add({"SKIP", check, "all calls", S_OK, "not checked: the classes cannot be made here",
                          "see the registration check"});
    }
    // Stopped before its folder goes, as its log and its serial line are in there.
    terminal.stop();
    fs::remove_all(scratch);
    if (!privateRoot.empty())
        fs::remove_all(privateRoot);

    // A rule about calls holds only of calls made: without them it is not checked, not passed.
    const auto ranOrSkip = [&](const char* check, const std::string& passed) {
        // The tally is captured by reference and read when the defaults are built, after all
        // groups have run.
        return tally.called ? Finding{"PASS", check, "all calls", S_OK, passed, ""}
                            : Finding{"SKIP",
                                      check,
                                      "all calls",
                                      S_OK,
                                      "not checked: no call of the contract was made",
                                      "see the checks before it"};
    };
    const Finding notRun = {"SKIP", "", "all calls", S_OK, "not checked: it did not run", "see the checks before it"};
    // Copies the shared text and fills in the check's name, which notRun leaves empty.
    auto skipped = [&](const char* check) {
        Finding f = notRun;
        f.check = check;
        return f;
    };
    // One default result for each check, handed to the printed and the JUnit output alike. The
    // entries for strings, error info, exceptions and times turn into a PASS when the tally has
    // something to count, the others say that the check did not run. With 12 failures judged, the
    // error info entry reads "12 failures provoked and judged"; with 0 it is a SKIP.
    const std::vector<Finding> defaults = {
        skipped(kRegistration),
        skipped(kActivation),
        skipped(kIUnknown),
        skipped(kDispatchSlots),
        skipped(kContractSlots),
        ranOrSkip(kStrings, "every string handed over and received was owned as the rules say"),
        tally.failuresJudged ? Finding{"PASS", kErrorInfo, "all calls", S_OK,
                                       std::to_string(tally.failuresJudged) +
                                           " failures provoked and judged: each came with words of its own",
                                       ""}
                             : Finding{"SKIP", kErrorInfo, "all calls", S_OK, "not checked: no call failed",
                                       "see the calls out of order and terminal faults checks"},
        ranOrSkip(kExceptions, "no exception escaped a call"),
        skipped(kOperation),
        skipped(kFields),
        skipped(kFaults),
        skipped(kOrder),
        skipped(kRepeated),
        tally.callsTimed
            ? Finding{"PASS", kTimes, "all calls", S_OK,
                      std::to_string(tally.callsTimed) +
                          " calls within their bounds: the exchange within its time-out and 2000 ms, the others "
                          "within a second, the machine's own delay taken off" +
                          (tally.slowOnABusyMachine ? " (" + std::to_string(tally.slowOnABusyMachine) +
                                                          " were slower only because the CPU was busy with other work)"
                                                    : ""),
                      ""}
            : Finding{"SKIP", kTimes, "all calls", S_OK, "not checked: no call was made", "see the checks before it"},
    };
    // Printed before the XML file is tried, so the results are seen even when it cannot be
    // written. In that case the status is 2, also when a check failed.
    findings.print(defaults);
    if (!options.junit.empty() && !findings.writeJUnit(options.junit, defaults)) {
        std::fprintf(stderr, "norbex-check: cannot write %s\n", options.junit.c_str());
        return 2;
    }
    return findings.failed() ? 1 : 0;
}
