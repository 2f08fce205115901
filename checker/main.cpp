// norbex-check: runs a connector through every rule of the contract and names
// each failure with the call that broke it. The connector runs in check hosts
// of their own (and once in the runtime's own host, out of process), so that a
// crash, an abort, an escaped exception or a hang is a finding, not the end.
#include "Findings.h"
#include "HostRun.h"
#include "Protocol.h"

#include "Registry.h"
#include "WineClasses.h"

#include <norbex/Contract.h>

#include <comrt/ComPtr.h>
#include <comrt/ErrorInfo.h>

#include <pintext/Utf.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace check;
using comrt::ComPtr;

namespace {

constexpr const char* kUsage = R"(Usage: norbex-check [OPTION...]
Runs the payment connector, as it is registered (or the LIBRARY given), through
the contract's rules: registration, activation, IUnknown, the slots, BSTR
ownership, error info, exceptions, the test operation, calls out of order,
repeated use and time bounds. One line per check: PASS, FAIL or WARN.
  --library LIBRARY   check this library, registered privately for the run
  --registry DIR      look the classes up in DIR alone (as COMRT_REGISTRY)
  --terminal-id ID    the terminal id of the test operation (default 40000013)
  --com-port N        also point the connector at serial port N, as "Use COM Port" does
  --timeout MS        the exchange's time-out (default 10000)
  --cycles N          create, exchange and release cycles (default 1000)
  --junit FILE        write the results as JUnit XML too
  --help, --version
Exit status: 0 when nothing failed, 1 when a check failed, 2 on a usage error.
)";

struct Options {
    std::string library;
    std::string registry;
    std::string terminalId = "40000013";
    std::string comPort;
    int timeoutMs = 10000;
    int cycles = 1000;
    std::string junit;
};

int usageError(const std::string& why)
{
    std::fprintf(stderr, "norbex-check: %s (see norbex-check --help)\n", why.c_str());
    return 2;
}

std::optional<int> number(const char* text, int least)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < least || v > INT_MAX)
        return std::nullopt;
    return static_cast<int>(v);
}

// A folder of ours for a private registry, as the trust rule wants it: 0755, owned by us.
std::string privateRegistry(const std::vector<std::pair<CLSID, std::string>>& entries)
{
    std::string root = (fs::temp_directory_path() / "norbex-check-XXXXXX").string();
    if (!::mkdtemp(root.data()))
        return {};
    ::chmod(root.c_str(), 0755);
    for (const auto& [clsid, line] : entries) {
        const fs::path entry = fs::path(root) / comrt::toString(clsid);
        std::ofstream(entry) << line << "\n";
        ::chmod(entry.c_str(), 0644);
    }
    return root;
}

std::string hostProgram()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "libexec" / "norbex-check" / "check-host").string();
}

struct ClassInfo {
    const char* name = "";
    CLSID clsid{};
    comrt::registry::Lookup lookup;
    bool servable = false; // registered, trusted, and can be made here
};

bool isWine(const ClassInfo& c) { return c.lookup.served == comrt::registry::Served::Wine; }

const char* servedAs(comrt::registry::Served s)
{
    switch (s) {
    case comrt::registry::Served::InProcess: return "in process";
    case comrt::registry::Served::Hosted: return "hosted out of process";
    case comrt::registry::Served::Wine: return "in this Wine prefix";
    default: return "by a server program";
    }
}

// What helps when a Windows class cannot serve, by the status that says why.
std::string wineHint(HRESULT status, const std::string& prefix)
{
    if (status == COMRT_E_NO_32BIT_KERNEL || status == COMRT_E_NO_WINE32)
        return "a 32-bit connector runs where the kernel runs 32-bit programs and Wine's 32-bit half (wine32) is "
               "installed; or ask the vendor for its 64-bit build";
    if (status == COMRT_E_NO_DOTNET)
        return comrt::registry::dotNetFix(prefix);
    if (status == REGDB_E_CLASSNOTREG)
        return "run the vendor's installer in this prefix (comrt-wine install), then comreg register --wine again";
    if (status == CO_E_DLLNOTFOUND || status == makeHResult(0x800401F5))
        return "the connector was uninstalled or moved: install it again (comrt-wine install)";
    if (status == COMRT_E_REGISTER_AGAIN)
        return "register the classes again: comreg register --wine " + prefix + " CLSID...";
    return "the prefix, its registry files and the connector's files must belong to root or to you and be writable "
           "by nobody else";
}

void registration(Findings& findings, std::vector<ClassInfo>& classes)
{
    for (ClassInfo& c : classes) {
        c.lookup = comrt::registry::find(c.clsid);
        const std::string call = std::string(c.name) + " " + comrt::toString(c.clsid);
        if (c.lookup.entry.empty()) {
            const auto search = comrt::registry::searchPath();
            std::string folders;
            for (const auto& f : search.folders)
                folders += (folders.empty() ? "" : ", ") + f;
            findings.add({"FAIL", kRegistration, call, c.lookup.status,
                          "not registered in " + (folders.empty() ? search.problem : folders),
                          "register it: comreg register [--out-of-process] LIBRARY (the tester then shows \"Class "
                          "not registered\")"});
            continue;
        }
        if (c.lookup.status != S_OK) {
            findings.add({"FAIL", kRegistration, call, c.lookup.status,
                          c.lookup.entry + ": " + (c.lookup.problem.empty() ? "refused" : c.lookup.problem),
                          "the library, its entry and every folder above them must belong to root or to you and be "
                          "writable by nobody else"});
            continue;
        }
        std::string served = c.lookup.library + " (" + servedAs(c.lookup.served) + ")";
        if (isWine(c)) {
            // As comreg list judges it: what the prefix serves, and what that needs here.
            const std::string& prefix = c.lookup.library;
            std::vector<comrt::registry::WineClass> answers;
            std::string error;
            if (!comrt::registry::askPrefix(prefix, {c.clsid}, answers, error)) {
                findings.add({"FAIL", kRegistration, call, CO_E_SERVER_EXEC_FAILURE, error,
                              "try WINEPREFIX=" + prefix + " /usr/lib/wine/wine64 wineboot in a terminal"});
                continue;
            }
            const comrt::registry::WineVerdict verdict = comrt::registry::assess(prefix, answers[0]);
            comrt::registry::Entry registered{c.lookup.served, prefix, c.lookup.wineHost, c.lookup.dotnet};
            if (!verdict) {
                findings.add({"FAIL", kRegistration, call, verdict.status, prefix + ": " + verdict.why,
                              wineHint(verdict.status, prefix)});
                continue;
            }
            if (!comrt::registry::serves(registered, verdict)) {
                findings.add({"FAIL", kRegistration, call, COMRT_E_REGISTER_AGAIN,
                              c.lookup.entry + " says " + comrt::registry::entryLine(registered) + ", but " +
                                  verdict.shown + " needs " + comrt::registry::entryLine(verdict.entry),
                              wineHint(COMRT_E_REGISTER_AGAIN, prefix)});
                continue;
            }
            served = prefix + " (" + verdict.shown + ", in this Wine prefix)";
        }
        c.servable = true;
        findings.add(
            {"PASS", kRegistration, call, S_OK, "served by " + served + ", from " + c.lookup.entry + "; trusted", ""});
    }
    const auto& link = classes[0].lookup;
    const auto& packet = classes[1].lookup;
    if (link.status == S_OK && packet.status == S_OK && link.library != packet.library)
        findings.add({"WARN", kRegistration, "NorbexLink, SAPacket", S_OK,
                      "the link comes from " + link.library + ", the packets from " + packet.library,
                      "serve both classes from one library: a link expects packets of its own kind"});
}

std::string describedFailure(HRESULT hr)
{
    if (const auto info = comrt::takeErrorInfo(); info && !info->description.empty())
        return pintext::toUtf8(info->description);
    const char* text = CoGetStatusText(hr);
    return text ? text : "failed";
}

// Out of process, through the runtime's own host, as the tester meets a hosted connector.
void outOfProcess(Findings& findings, const std::vector<ClassInfo>& classes)
{
    std::vector<std::pair<CLSID, std::string>> entries;
    for (const ClassInfo& c : classes) {
        comrt::registry::Entry entry{c.lookup.served, c.lookup.library, c.lookup.wineHost, c.lookup.dotnet};
        if (entry.served == comrt::registry::Served::InProcess)
            entry.served = comrt::registry::Served::Hosted;
        entries.emplace_back(c.clsid, comrt::registry::entryLine(entry));
    }
    const std::string root = privateRegistry(entries);
    const std::string saved = std::getenv("COMRT_REGISTRY") ? std::getenv("COMRT_REGISTRY") : "";
    const bool hadRegistry = std::getenv("COMRT_REGISTRY");
    ::setenv("COMRT_REGISTRY", root.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    norbex::registerMarshalling();
    {
        ComPtr<IUnknown> unknown;
        HRESULT hr =
            CoCreateInstance(CLASS_NorbexLink, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, unknown.putVoid());
        ComPtr<NorbexInterface> link;
        if (SUCCEEDED(hr)) {
            ComPtr<INorbexLink> linkDefault;
            hr = unknown.as(linkDefault);
            if (SUCCEEDED(hr))
                hr = linkDefault.as(link);
        }
        const bool wine = isWine(classes[0]);
        const std::string madeBy =
            wine ? "the Wine host makes it in the prefix: comreg list shows what serves it there, "
                   "and COMRT_WINE_DEBUG=err lets Wine say why it cannot load"
                 : "";
        if (link)
            findings.add({"PASS", kActivation, "NorbexLink, out of process", hr,
                          wine ? "made through its Wine host" : "made in a host of its own", ""});
        else
            findings.add(
                {"FAIL", kActivation, "NorbexLink, out of process", hr, describedFailure(hr),
                 wine ? madeBy : "a hosted link is made by the runtime's host: its library must load there alone"});
        ComPtr<ISAPacket> packet;
        hr = CoCreateInstance(CLASS_SAPacket, nullptr, CLSCTX_LOCAL_SERVER, ISAPacket::kIid, packet.putVoid());
        if (packet) {
            int32_t status = -1;
            hr = packet->Get_Status(&status);
            if (SUCCEEDED(hr))
                findings.add({"PASS", kActivation, "SAPacket, out of process", hr, "made, and answers a call", ""});
            else
                findings.add({"FAIL", kActivation, "ISAPacket.Get_Status, out of process", hr, describedFailure(hr),
                              "a call through the host must come back"});
        } else {
            findings.add(
                {"FAIL", kActivation, "SAPacket, out of process", hr, describedFailure(hr),
                 wine ? madeBy : "a hosted packet is made by the runtime's host: its library must load there alone"});
        }
    }
    CoUninitialize();
    if (hadRegistry)
        ::setenv("COMRT_REGISTRY", saved.c_str(), 1);
    else
        ::unsetenv("COMRT_REGISTRY");
    fs::remove_all(root);
}

const std::map<std::string, const char*> kGroupCheck = {
    {"activation", kActivation}, {"iunknown", kIUnknown}, {"slots", kContractSlots},
    {"operation", kOperation},   {"order", kOrder},       {"cycles", kRepeated},
};

// Runs the groups of checks in check hosts; whether any call of the contract was made (and returned).
bool inHosts(Findings& findings, const std::vector<ClassInfo>& classes, const Options& options)
{
    bool called = false;
    std::vector<std::pair<CLSID, std::string>> entries;
    // A Windows DLL cannot be loaded here: what it does is checked through its Wine host.
    const bool wine = std::any_of(classes.begin(), classes.end(),
                                  [](const ClassInfo& c) { return c.lookup.served == comrt::registry::Served::Wine; });
    if (wine) {
        for (const char* check : {kIUnknown, kDispatchSlots, kContractSlots, kStrings})
            findings.add({"WARN", check, "NorbexLink, SAPacket", S_OK,
                          "not checked: it needs the DLL in process, and a Windows DLL runs in its Wine host; the "
                          "test operation, calls out of order and repeated use are checked through that host",
                          "check this on Windows, or with a Linux build of the connector"});
        for (const ClassInfo& c : classes)
            entries.emplace_back(c.clsid,
                                 comrt::registry::entryLine({c.lookup.served == comrt::registry::Served::Wine
                                                                 ? c.lookup.served
                                                                 : comrt::registry::Served::InProcess,
                                                             c.lookup.library, c.lookup.wineHost, c.lookup.dotnet}));
    }
    for (const ClassInfo& c : classes) {
        if (wine)
            break;
        if (c.lookup.served == comrt::registry::Served::Server) {
            findings.add({"WARN", kActivation, c.name, S_OK,
                          "served by a program of its own: only the out-of-process checks apply",
                          "the other checks need a library"});
            return false;
        }
        entries.emplace_back(c.clsid, "library=" + c.lookup.library);
    }
    const std::string root = privateRegistry(entries);
    HostSettings settings{hostProgram(),
                          root,
                          {{"CHECK_TIMEOUT_MS", std::to_string(options.timeoutMs)},
                           {"CHECK_TERMINAL_ID", options.terminalId},
                           {"CHECK_COM_PORT", options.comPort},
                           {"CHECK_CYCLES", std::to_string(options.cycles)}},
                          options.timeoutMs};
    if (wine)
        settings.environment.emplace_back("CHECK_LOCAL_SERVERS", "1");
    for (const char* group : kGroups) {
        if (wine &&
            (std::string(group) == "activation" || std::string(group) == "iunknown" || std::string(group) == "slots"))
            continue;
        const HostRun run = runHost(group, settings);
        for (const Finding& f : run.findings)
            findings.add(f);
        for (const CallRecord& c : run.calls) {
            const char* text = CoGetStatusText(c.hr);
            // What the tester calls and shows; an unimplemented slot has nothing to explain.
            const bool contractCall = c.name.rfind("NorbexInterface.", 0) == 0 || c.name.rfind("ISAPacket.", 0) == 0;
            called = called || contractCall;
            if (contractCall && c.info == 'N' && c.hr != E_NOTIMPL)
                findings.add({"WARN", kErrorInfo, c.name, c.hr, "failed without error info",
                              std::string("the tester will show \"") + (text ? text : "OLE error") +
                                  "\"; publish error info (CreateErrorInfo, SetErrorInfo) that says what went wrong"});
            if (contractCall && c.info == 'L')
                findings.add({"WARN", kErrorInfo, c.name, c.hr, "succeeded but left error info behind",
                              "publish error info only with a failure; a later failure without its own would show it"});
            const bool exchange = c.name == "NorbexInterface.Exchange";
            const long long boundMs = exchange ? options.timeoutMs + 2000 : 1000;
            // A creation through Wine may wait for the prefix to boot, which is not the DLL's doing.
            const bool booting = wine && c.name.rfind("create ", 0) == 0;
            if (c.micros / 1000 > boundMs && !booting)
                findings.add({"FAIL", kTimes, c.name, c.hr, "took " + std::to_string(c.micros / 1000) + " ms",
                              exchange ? "an exchange must end within the time-out it is given"
                                       : "return within a second: the tester's window waits for every call"});
        }
        if (run.hung)
            findings.add({"FAIL", kTimes, run.inCall.empty() ? "the check host" : run.inCall, S_OK, run.ending,
                          "every call must return; an exchange within its time-out"});
        else if (!run.ended)
            findings.add({"FAIL", kGroupCheck.at(group), run.inCall.empty() ? "the check host" : run.inCall, S_OK,
                          "the connector's process " + run.ending + " during the call",
                          "a connector must never end its process: look for a null pointer, an unhandled signal, "
                          "abort() or exit() in this call"});
    }
    fs::remove_all(root);
    return called;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    const option longOptions[] = {
        {"library", required_argument, nullptr, 'l'},     {"registry", required_argument, nullptr, 'r'},
        {"terminal-id", required_argument, nullptr, 't'}, {"com-port", required_argument, nullptr, 'p'},
        {"timeout", required_argument, nullptr, 'T'},     {"cycles", required_argument, nullptr, 'c'},
        {"junit", required_argument, nullptr, 'j'},       {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},           {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = ::getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'l': options.library = optarg; break;
        case 'r': options.registry = optarg; break;
        case 't': options.terminalId = optarg; break;
        case 'p':
            if (!number(optarg, 0))
                return usageError("--com-port needs a port number");
            options.comPort = optarg;
            break;
        case 'T':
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
        case 'j': options.junit = optarg; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::printf("norbex-check %s\n", CHECK_VERSION); return 0;
        case ':': return usageError(std::string(argv[optind - 1]) + " needs a value");
        default: return usageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        return usageError(std::string("unexpected argument ") + argv[optind]);
    if (!options.library.empty() && !options.registry.empty())
        return usageError("--library and --registry exclude each other");

    std::string privateRoot;
    if (!options.library.empty()) {
        std::error_code ec;
        const fs::path library = fs::absolute(options.library, ec);
        privateRoot = privateRegistry(
            {{CLASS_NorbexLink, "library=" + library.string()}, {CLASS_SAPacket, "library=" + library.string()}});
        ::setenv("COMRT_REGISTRY", privateRoot.c_str(), 1);
    } else if (!options.registry.empty()) {
        ::setenv("COMRT_REGISTRY", fs::absolute(options.registry).c_str(), 1);
    }

    Findings findings;
    std::vector<ClassInfo> classes(2);
    classes[0].name = "NorbexLink", classes[0].clsid = CLASS_NorbexLink;
    classes[1].name = "SAPacket", classes[1].clsid = CLASS_SAPacket;
    registration(findings, classes);
    if (classes[0].servable && classes[1].servable) {
        outOfProcess(findings, classes);
        // A rule about calls holds only of calls made: without them it is not checked, not passed.
        if (!inHosts(findings, classes, options))
            for (const char* check : {kErrorInfo, kExceptions, kTimes})
                if (!findings.has(check))
                    findings.add({"SKIP", check, "all calls", S_OK,
                                  "not checked: no object of the connector could be made, so none was called",
                                  "see the activation and test operation checks"});
        for (const char* check : {kOperation, kOrder, kRepeated})
            if (!findings.has(check))
                findings.add(
                    {"SKIP", check, "all calls", S_OK, "not checked: it did not run", "see the checks before it"});
    } else {
        for (const char* check : {kActivation, kIUnknown, kDispatchSlots, kContractSlots, kStrings, kErrorInfo,
                                  kExceptions, kOperation, kOrder, kRepeated, kTimes})
            findings.add({"SKIP", check, "all calls", S_OK, "not checked: the classes cannot be made here",
                          "see the registration check"});
    }
    if (!privateRoot.empty())
        fs::remove_all(privateRoot);

    const std::vector<std::pair<std::string, std::string>> checks = {
        {kRegistration, "both classes registered and trusted"},
        {kActivation, "made in process and out of process"},
        {kIUnknown, "identity, symmetry, transitivity, refusals and counts hold"},
        {kDispatchSlots, "IDispatch's slots in place"},
        {kContractSlots, "every slot the tester calls answers"},
        {kStrings, "every string handed over and received was owned as the rules say"},
        {kErrorInfo, "every failure came with error info, and no success left any"},
        {kExceptions, "no exception escaped a call"},
        {kOperation, "the test operation was not run"},
        {kOrder, "calls out of order were not run"},
        {kRepeated, "repeated use was not run"},
        {kTimes, "every call within its bound: the exchange within its time-out, the others within a second"},
    };
    findings.print(checks);
    if (!options.junit.empty() && !findings.writeJUnit(options.junit, checks)) {
        std::fprintf(stderr, "norbex-check: cannot write %s\n", options.junit.c_str());
        return 2;
    }
    return findings.failed() ? 1 : 0;
}
