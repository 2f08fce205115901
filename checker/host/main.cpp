// check-host GROUP: runs one group of the connector checks in process, in a
// process of its own, and tells norbex-check what it finds (checker/Protocol.h).
// The connector is found through COMRT_REGISTRY, which the checker points at a
// private registry where the connector's library is registered in process.
// CHECK_TIMEOUT_MS, CHECK_TERMINAL_ID, CHECK_COM_PORT and CHECK_CYCLES say how.
// With CHECK_LOCAL_SERVERS set the registry serves the classes from a Windows
// DLL under Wine instead, and the calls go through the Wine host.
#include "../Protocol.h"
#include "Contract.h"
#include "TrackedStrings.h"

#include <pintext/Utf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <malloc.h>
#include <map>
#include <string>

using namespace check;

namespace {

struct Settings {
    int32_t timeout = 10000;
    std::u16string terminalId = u"40000013";
    std::optional<int64_t> comPort;
    int cycles = 1000;
};

Settings settings()
{
    Settings s;
    if (const char* v = std::getenv("CHECK_TIMEOUT_MS"))
        s.timeout = std::atoi(v);
    if (const char* v = std::getenv("CHECK_TERMINAL_ID"))
        s.terminalId = pintext::fromUtf8(v);
    if (const char* v = std::getenv("CHECK_COM_PORT"); v && *v)
        s.comPort = std::atoll(v);
    if (const char* v = std::getenv("CHECK_CYCLES"))
        s.cycles = std::atoi(v);
    return s;
}

// The tester's three objects.
struct Session {
    void* link = nullptr; // as NorbexInterface
    void* request = nullptr;
    void* response = nullptr;
    HRESULT hr = S_OK;

    explicit Session(const char* check)
    {
        void* linkDefault = create(CLSID_NorbexLink, IID_INorbexLink, "create NorbexLink", &hr);
        if (linkDefault) {
            link = query(linkDefault, IID_NorbexInterface, &hr);
            release(linkDefault);
        }
        if (link)
            request = create(CLSID_SAPacket, IID_ISAPacket, "create SAPacket (request)", &hr);
        if (request)
            response = create(CLSID_SAPacket, IID_ISAPacket, "create SAPacket (response)", &hr);
        if (!response)
            find("FAIL", check, "creation", hr, "the tester's objects cannot be made",
                 "see the activation check: a link offering INorbexLink and NorbexInterface, and two packets");
    }
    ~Session()
    {
        release(link, "NorbexInterface.Release");
        release(request, "ISAPacket.Release");
        release(response, "ISAPacket.Release");
    }
    explicit operator bool() const { return response; }
};

void activation()
{
    HRESULT hr = S_OK;
    void* linkDefault = create(CLSID_NorbexLink, IID_INorbexLink, "create NorbexLink", &hr);
    if (!linkDefault) {
        find("FAIL", kActivation, "NorbexLink, in process", hr, "the link cannot be made as the tester makes it",
             "the class must be served, and its object must offer IUnknown, INorbexLink and NorbexInterface");
    } else if (void* api = query(linkDefault, IID_NorbexInterface, &hr)) {
        find("PASS", kActivation, "NorbexLink, in process", S_OK, "made, and offers INorbexLink and NorbexInterface",
             "");
        release(api);
    } else {
        find("FAIL", kActivation, "NorbexLink.QueryInterface(NorbexInterface)", hr,
             "the link does not offer NorbexInterface", "the tester asks the link for NorbexInterface");
    }
    release(linkDefault);
    if (void* packet = create(CLSID_SAPacket, IID_ISAPacket, "create SAPacket", &hr)) {
        find("PASS", kActivation, "SAPacket, in process", S_OK, "made, and offers ISAPacket", "");
        release(packet);
    } else {
        find("FAIL", kActivation, "SAPacket, in process", hr, "the packet cannot be made as the tester makes it",
             "the class must be served, and its object must offer IUnknown and ISAPacket");
    }
    // Aggregation: no connector object can be part of another; asking must be refused.
    for (const auto& [clsid, name] :
         {std::pair{CLSID_NorbexLink, "NorbexLink"}, std::pair{CLSID_SAPacket, "SAPacket"}}) {
        void* factory = nullptr;
        hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory);
        if (FAILED(hr) || !factory)
            continue;
        IUnknown outer{};
        void* out = reinterpret_cast<void*>(1);
        const std::string callName = std::string(name) + " IClassFactory.CreateInstance(outer)";
        const Outcome o = invoke(callName.c_str(), factory, 3, static_cast<IUnknown*>(&outer), &IID_IUnknown, &out);
        if (o.hr == CLASS_E_NOAGGREGATION && !out)
            find("PASS", kActivation, callName, o.hr, "aggregation refused", "");
        else
            find("FAIL", kActivation, callName, o.hr,
                 out ? "aggregation not refused, or the out-pointer left set" : "refused with another status",
                 "answer CLASS_E_NOAGGREGATION and set *object to null when an outer object is given");
        release(factory);
    }
}

void iunknownRules(const char* what, void* object, std::initializer_list<std::pair<IID, const char*>> offered)
{
    const std::string who(what);
    void* identity = query(object, IID_IUnknown);
    bool identical = identity != nullptr, symmetric = true, transitive = true;
    for (const auto& [iid, name] : offered) {
        void* part = query(object, iid);
        if (!part) {
            find("FAIL", kIUnknown, who + ".QueryInterface(" + name + ")", E_NOINTERFACE,
                 "does not offer " + std::string(name), "the tester asks for it");
            continue;
        }
        void* back = query(part, IID_IUnknown);
        identical = identical && back == identity;
        release(back);
        for (const auto& [other, otherName] : offered) {
            void* hop = query(part, other);
            symmetric = symmetric && hop;
            if (hop) {
                void* again = query(hop, iid);
                transitive = transitive && again;
                release(again);
            }
            release(hop);
        }
        release(part);
    }
    auto verdict = [&](bool ok, const char* rule, const char* hint) {
        find(ok ? "PASS" : "FAIL", kIUnknown, who + ".QueryInterface", ok ? S_OK : E_NOINTERFACE, rule, ok ? "" : hint);
    };
    verdict(identical, "identity: every interface answers IUnknown with one pointer",
            "answer IUnknown with the same pointer from every interface of the object");
    verdict(symmetric && transitive, "symmetry and transitivity among its interfaces",
            "every interface of the object answers for every other");
    const IID unknown = {0x0BADF00D, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
    void* out = reinterpret_cast<void*>(1);
    const HRESULT refused =
        reinterpret_cast<HRESULT (*)(void*, const IID*, void**)>(vtableOf(object)[0])(object, &unknown, &out);
    verdict(refused == E_NOINTERFACE && !out, "refusal: E_NOINTERFACE and a null out-pointer for an unknown interface",
            "on refusal set *object to null and return E_NOINTERFACE");
    const ULONG up = reinterpret_cast<ULONG (*)(void*)>(vtableOf(object)[1])(object);
    const ULONG down = reinterpret_cast<ULONG (*)(void*)>(vtableOf(object)[2])(object);
    verdict(up >= 2 && down == up - 1, "reference counts: AddRef and Release count up and down by one",
            "AddRef returns the new count, Release the count after it");
    release(identity);
}

void iunknown()
{
    Session s(kIUnknown);
    if (!s)
        return;
    iunknownRules("NorbexLink", s.link,
                  {{IID_IUnknown, "IUnknown"},
                   {IID_IDispatch, "IDispatch"},
                   {IID_INorbexLink, "INorbexLink"},
                   {IID_NorbexInterface, "NorbexInterface"}});
    iunknownRules("SAPacket", s.request,
                  {{IID_IUnknown, "IUnknown"}, {IID_IDispatch, "IDispatch"}, {IID_ISAPacket, "ISAPacket"}});
}

// Each slot the tester calls answers, without a terminal: the packet's fields, then the link's calls.
void slots(const Settings& settings)
{
    Session s(kContractSlots);
    if (!s)
        return;
    auto answered = [](const std::string& name, const Outcome& o) {
        if (!o.ran)
            return;
        if (o.hr == E_NOTIMPL)
            find("FAIL", kContractSlots, name, o.hr, "answers E_NOTIMPL",
                 "a slot the tester calls must answer; if you implemented it, the table has a slot too few or too "
                 "many before it (ISAPacket has 119 slots: IUnknown's 3, IDispatch's 4, 112 operations)");
        else
            find("PASS", kContractSlots, name, o.hr, "present and answers", "");
    };
    answered("ISAPacket.Set_OperationCode", setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION));
    answered("ISAPacket.Set_TerminalID", setTerminalId(s.request, settings.terminalId));
    answered("ISAPacket.Get_Status", callInt("ISAPacket.Get_Status", s.response, kGetStatus).outcome);
    answered("ISAPacket.Get_CommandResult",
             callInt("ISAPacket.Get_CommandResult", s.response, kGetCommandResult).outcome);
    for (const auto& [name, slot] : {std::pair{"ISAPacket.Get_TextResponse", kGetTextResponse},
                                     std::pair{"ISAPacket.Get_ReceiptData", kGetReceiptData}}) {
        const TextOut out = callText(name, s.response, slot);
        answered(name, out.outcome);
        strings::label(out.text, std::string("the out-string of ") + name);
        strings::freeReceived(out.text, std::string("the out-string of ") + name, name);
    }
    answered("NorbexInterface.InitResources", initResources(s.link).outcome);
    const TextOut description = callText("NorbexInterface.GetErrorDescription", s.link, kGetErrorDescription);
    answered("NorbexInterface.GetErrorDescription", description.outcome);
    strings::label(description.text, "the out-string of NorbexInterface.GetErrorDescription");
    strings::freeReceived(description.text, "the out-string of NorbexInterface.GetErrorDescription",
                          "NorbexInterface.GetErrorDescription");
    if (settings.comPort)
        answered("NorbexInterface.SetChannelTerminalParam", setChannel(s.link, *settings.comPort).outcome);
    answered("NorbexInterface.FreeResources", freeResources(s.link));
    find("PASS", kDispatchSlots, "NorbexInterface, ISAPacket", S_OK,
         "every slot the tester calls answers as the method it expects there", "");
    find("PASS", kContractSlots, "ISAPacket", S_OK,
         "119 slots (IUnknown's 3, IDispatch's 4, 112 operations); the tester calls slots 14, 15, 23, 59, 64 and 115",
         "");
}

// The test operation as the tester runs it.
void operation(const Settings& settings)
{
    Session s(kOperation);
    if (!s)
        return;
    const IntOut init = initResources(s.link);
    if (!init.value || *init.value != 0) {
        const std::string why = init.value ? errorDescription(s.link) : "";
        find("FAIL", kOperation, "NorbexInterface.InitResources", init.outcome.hr,
             init.value ? "result " + std::to_string(*init.value) + ": \"" + why + "\""
                        : "failed or left its result unwritten",
             "the connector must reach its terminal; start the simulator (pinpad-sim) and point the connector at it");
        return;
    }
    if (settings.comPort) {
        const IntOut channel = setChannel(s.link, *settings.comPort);
        if (!channel.value || *channel.value != 0) {
            find("FAIL", kOperation, "NorbexInterface.SetChannelTerminalParam", channel.outcome.hr,
                 channel.value ? "result " + std::to_string(*channel.value) + ": \"" + errorDescription(s.link) + "\""
                               : "failed or left its result unwritten",
                 "the serial port must be there and mapped to the terminal");
            freeResources(s.link);
            return;
        }
    }
    setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
    setTerminalId(s.request, settings.terminalId);
    const IntOut result = exchange(s.link, &s.request, &s.response, settings.timeout);
    if (!result.value || *result.value != 0 || !s.response) {
        const std::string why = result.value ? errorDescription(s.link) : "";
        find("FAIL", kOperation, "NorbexInterface.Exchange", result.outcome.hr,
             !s.response    ? "left no response packet"
             : result.value ? "result " + std::to_string(*result.value) + ": \"" + why + "\""
                            : "failed or left its result unwritten",
             "the exchange must succeed against the terminal or the simulator, and leave a response packet");
        freeResources(s.link);
        return;
    }
    const IntOut status = callInt("ISAPacket.Get_Status", s.response, kGetStatus);
    const IntOut command = callInt("ISAPacket.Get_CommandResult", s.response, kGetCommandResult);
    std::map<std::string, TextOut> texts;
    std::string shown;
    for (const auto& [name, slot] : {std::pair{"ISAPacket.Get_TextResponse", kGetTextResponse},
                                     std::pair{"ISAPacket.Get_ReceiptData", kGetReceiptData}}) {
        TextOut out = callText(name, s.response, slot);
        strings::label(out.text, std::string("the out-string of ") + name);
        if (out.text && strings::stateOf(out.text) == strings::State::Live)
            shown += std::string(shown.empty() ? "" : ", ") + name + " \"" + utf8(out.text).substr(0, 40) + "\"";
        texts[name] = out;
    }
    // A string handed out is the caller's: asked again, the packet hands out another.
    const TextOut again = callText("ISAPacket.Get_TextResponse", s.response, kGetTextResponse);
    if (again.text && again.text == texts["ISAPacket.Get_TextResponse"].text)
        findOnce("FAIL", kStrings, "ISAPacket.Get_TextResponse", S_OK, "handed out the same string twice",
                 "hand out a new copy (SysAllocString) each time: the caller frees each one it receives");
    for (auto& [name, out] : texts)
        strings::freeReceived(out.text, "the out-string of " + name, name.c_str());
    if (again.text != texts["ISAPacket.Get_TextResponse"].text) {
        strings::label(again.text, "the out-string of ISAPacket.Get_TextResponse");
        strings::freeReceived(again.text, "the out-string of ISAPacket.Get_TextResponse", "ISAPacket.Get_TextResponse");
    }
    bool complete = true;
    auto unwritten = [&](const std::string& name, bool written) {
        if (written)
            return;
        complete = false;
        find("FAIL", kOperation, name, S_OK, "left its field unwritten",
             "write every field the tester reads; it shows an unwritten integer as -1, a string as empty");
    };
    unwritten("ISAPacket.Get_Status", status.value.has_value());
    unwritten("ISAPacket.Get_CommandResult", command.value.has_value());
    for (const auto& [name, out] : texts)
        unwritten(name, out.written);
    if (complete)
        find("PASS", kOperation, "NorbexInterface.Exchange", S_OK,
             "result 0; Status " + std::to_string(*status.value) + ", CommandResult " + std::to_string(*command.value) +
                 (shown.empty() ? "" : ", " + shown),
             "");
    freeResources(s.link);
}

void order(const Settings& settings)
{
    {
        Session s(kOrder);
        if (!s)
            return;
        setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
        const IntOut early = exchange(s.link, &s.request, &s.response, settings.timeout);
        const bool clean = FAILED(early.outcome.hr) || (early.value && *early.value != 0);
        find(clean ? "PASS" : "FAIL", kOrder, "NorbexInterface.Exchange", early.outcome.hr,
             clean ? "before InitResources: fails, as it must" : "before InitResources: reports success",
             clean ? "" : "refuse an exchange before InitResources with a result code and its description");
        if (early.value && *early.value != 0)
            errorDescription(s.link);
    }
    Session s(kOrder);
    if (!s)
        return;
    initResources(s.link);
    freeResources(s.link);
    const Outcome twice = freeResources(s.link);
    find("PASS", kOrder, "NorbexInterface.FreeResources", twice.hr, "twice: the second call returns", "");
}

size_t descriptors()
{
    size_t count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++count;
        ::closedir(d);
    }
    return count;
}

size_t heap()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void cycles(const Settings& settings, bool local)
{
    auto once = [&] {
        Session s(kRepeated);
        if (!s)
            return false;
        const IntOut init = initResources(s.link);
        if (init.value && *init.value == 0) {
            setOperationCode(s.request, NORBEX_TEST_CONNECTION_OPERATION);
            setTerminalId(s.request, settings.terminalId);
            exchange(s.link, &s.request, &s.response, settings.timeout);
            freeResources(s.link);
        }
        return true;
    };
    // Warmed up first: the connector's and the runtime's one-time allocations are not growth.
    for (int i = 0; i < 10; ++i)
        if (!once())
            return;
    const size_t fds = descriptors(), bytes = heap(), strings = strings::live();
    for (int i = 0; i < settings.cycles; ++i)
        once();
    const long long fdGrowth = static_cast<long long>(descriptors()) - static_cast<long long>(fds);
    const long long byteGrowth = static_cast<long long>(heap()) - static_cast<long long>(bytes);
    const long long stringGrowth = static_cast<long long>(strings::live()) - static_cast<long long>(strings);
    const std::string cyclesText = std::to_string(settings.cycles) + " create, exchange and release cycles";
    const bool ok = fdGrowth <= 0 && byteGrowth < (1 << 20) && stringGrowth <= 0;
    find(ok ? "PASS" : "FAIL", kRepeated, "create, exchange, release", S_OK,
         cyclesText + ": " + std::to_string(fdGrowth) + " descriptors, " + std::to_string(byteGrowth) +
             " bytes of heap, " + std::to_string(stringGrowth) + " strings more" +
             (local ? " in the calling process (the Wine host's own are not measured)" : ""),
         ok ? "" : "release what each cycle takes: sockets and files in FreeResources, memory and strings in Release");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "check-host: run by norbex-check, not by hand\n");
        return 2;
    }
    strings::install();
    const std::string group = argv[1];
    const Settings s = settings();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const bool local = std::getenv("CHECK_LOCAL_SERVERS");
    if (local)
        createInLocalServers();
    const std::map<std::string, const char*> checks = {{"activation", kActivation}, {"iunknown", kIUnknown},
                                                       {"slots", kContractSlots},   {"operation", kOperation},
                                                       {"order", kOrder},           {"cycles", kRepeated}};
    if (const auto found = checks.find(group); found != checks.end())
        g_check = found->second;
    try {
        if (group == "activation")
            activation();
        else if (group == "iunknown")
            iunknown();
        else if (group == "slots")
            slots(s);
        else if (group == "operation")
            operation(s);
        else if (group == "order")
            order(s);
        else if (group == "cycles")
            cycles(s, local);
        else
            return 2;
    } catch (const TableBroken&) {
        // Said where it was found; nothing else of the group can be trusted.
    }
    CoUninitialize();
    sendLine("END");
    return 0;
}
