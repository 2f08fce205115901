// The groups that look at the objects themselves: the library as the runtime
// loads it, activation, the IUnknown rules and the slots.
#include "FreedMemory.h"
#include "Session.h"
#include "TrackedStrings.h"

#include <comrt/guid.h>
#include <pintext/Utf.h>

#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace check {

// Starts from the defaults of Settings and overwrites only what the environment names, so an unset
// variable leaves its default as it was. Ids and port are turned into the types the calls need
// here; the groups then use them as they are.
Settings settingsFromEnvironment()
{
    Settings s;
    if (const char* v = std::getenv("CHECK_TIMEOUT_MS"))
        s.timeout = std::atoi(v);
    if (const char* v = std::getenv("CHECK_TERMINAL_ID"))
        s.terminalId = pintext::fromUtf8(v);
    // Splits on single blanks. find() gives npos for the last id, which is not zero, so the whole
    // rest is taken. Of "12", two blanks and "34", the first pass takes "12", the second finds a
    // blank at 0 and adds nothing, the third takes "34": empty ids never reach the terminal.
    if (const char* v = std::getenv("CHECK_MORE_TERMINAL_IDS"))
        for (std::string ids = v; !ids.empty();) {
            const size_t blank = ids.find(' ');
            if (blank)
                s.moreTerminalIds.push_back(pintext::fromUtf8(ids.substr(0, blank)));
            ids = blank == std::string::npos ? "" : ids.substr(blank + 1);
        }
    // An empty value counts as unset: a port that is present makes the groups call
    // SetChannelTerminalParam, and an empty text would become port 0.
    if (const char* v = std::getenv("CHECK_COM_PORT"); v && *v)
        s.comPort = std::atoll(v);
    if (const char* v = std::getenv("CHECK_CYCLES"))
        s.cycles = std::atoi(v);
    if (const char* v = std::getenv("CHECK_LINK_LIBRARY"))
        s.linkLibrary = v;
    if (const char* v = std::getenv("CHECK_PACKET_LIBRARY"))
        s.packetLibrary = v;
    return s;
}

// Makes the three objects in a chain, each step only when the one before it gave a pointer. The
// response comes last, so a response at hand means that link and request are there too, and hr
// keeps the status of the step that broke the chain. A group must test the session before using
// it; the SKIP finding has then been given already.
Session::Session(const char* check)
{
    void* linkDefault = create(CLSID_NorbexLink, IID_INorbexLink, "NorbexLink", &hr);
    if (linkDefault) {
        link = query(linkDefault, IID_NorbexInterface, &hr);
        // The reference that query() took keeps the link alive, so the one from creation can go.
        // It goes when NorbexInterface was refused as well.
        release(linkDefault);
    }
    if (link)
        request = create(CLSID_SAPacket, IID_ISAPacket, "SAPacket (request)", &hr);
    if (request)
        response = create(CLSID_SAPacket, IID_ISAPacket, "SAPacket (response)", &hr);
    // An object destroyed by its factory was told of by create(), so its status is not repeated
    // here: the SKIP carries S_OK in its place.
    if (!response)
        find("SKIP", check, "creation", hr == kObjectDestroyed ? S_OK : hr,
             "not checked: the tester's objects cannot be made",
             "see the activation check: a link offering INorbexLink and NorbexInterface, and two packets");
}

// Releases whatever the members hold now. Exchange is given the addresses of request and response
// and may have replaced either or set it to null, which release() accepts.
Session::~Session()
{
    release(link, "NorbexInterface.Release");
    release(request, "ISAPacket.Release");
    release(response, "ISAPacket.Release");
}

namespace {

std::string idsText(const CLSID* ids, ULONG count)
{
    std::string out;
    for (ULONG i = 0; i < count; ++i)
        out += (i ? ", " : "") + comrt::toString(ids[i]);
    return count ? out : "none";
}

// The library as the runtime loads it for one class: loadable, with a
// DllGetClassObject, serving the class's id, and making an object of it.
void loadClass(const char* name, const CLSID& clsid, const std::string& path)
{
    // Goes down the path to an object step by step and stops at the first that fails, so that one
    // cause gives one finding: load, export, listed id, factory, object.
    const std::string who = std::string(name) + " " + comrt::toString(clsid);
    // RTLD_NOW makes a missing function fail here, with its name in dlerror(), and not later at
    // its first call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded after
    // it.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        find("FAIL", kRegistration, who, CO_E_ERRORINDLL, "cannot be loaded: " + std::string(why ? why : path),
             "the library must load with what it links alone: ldd " + path + " shows what is missing");
        return;
    }
    const auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(library, "DllGetClassObject"));
    if (!getClassObject) {
        find("FAIL", kRegistration, who, CO_E_ERRORINDLL,
             path + " has no DllGetClassObject: the runtime cannot reach any of its classes",
             "export it: extern \"C\" COMRT_API HRESULT DllGetClassObject(REFCLSID, REFIID, void**), as the "
             "examples do (nm -D " +
                 path + " lists what the library exports)");
        return;
    }
    // This export is optional: without it, or when it fails or gives no list, the question is left
    // to DllGetClassObject. With a list, a wrong class id can be shown beside the ids that are
    // served.
    if (const auto getIds = reinterpret_cast<DllGetClassIdsFn>(::dlsym(library, "DllGetClassIds"))) {
        const CLSID* ids = nullptr;
        ULONG count = 0;
        if (SUCCEEDED(getIds(&ids, &count)) && ids) {
            bool listed = false;
            for (ULONG i = 0; i < count; ++i)
                listed = listed || ids[i] == clsid;
            if (!listed) {
                find("FAIL", kRegistration, who, CLASS_E_CLASSNOTAVAILABLE,
                     path + " does not serve " + comrt::toString(clsid) + ": it serves " + idsText(ids, count),
                     "the class id in the library is not the contract's: compare it with the one here digit by "
                     "digit (DllGetClassIds and DllGetClassObject)");
                return;
            }
        }
    }
    void* factory = nullptr;
    const std::string asking = std::string(name) + ": DllGetClassObject";
    call(asking.c_str());
    const HRESULT got = getClassObject(clsid, IID_IClassFactory, &factory);
    done(asking.c_str(), got, 0, '-');
    if (FAILED(got) || !factory) {
        // Success with a null factory is a failure too, and is reported as E_POINTER, since the
        // status returned would read as success.
        find("FAIL", kRegistration, who, FAILED(got) ? got : E_POINTER,
             "DllGetClassObject gives no factory for it" + std::string(FAILED(got) ? "" : " (and returns success)"),
             got == CLASS_E_CLASSNOTAVAILABLE
                 ? "the library does not know this class id: compare the one it checks for with the contract's"
                 : "answer the class's IClassFactory for both contract classes");
        return;
    }
    void* object = nullptr;
    const std::string making = std::string(name) + ": IClassFactory.CreateInstance";
    call(making.c_str());
    // From here to freed::release() freed blocks are kept, not reused. The watch is kept short
    // because its storage is limited, and wasFreed() must be asked before release(), which forgets
    // the blocks.
    freed::watch();
    // Slot 3 is CreateInstance, the first after IUnknown's three. It is called straight through
    // the table, with the interface id as a pointer.
    const HRESULT made = reinterpret_cast<HRESULT (*)(void*, IUnknown*, const IID*, void**)>(vtableOf(factory)[3])(
        factory, nullptr, &IID_IUnknown, &object);
    // One destroyed before it was handed out is not called here; the activation check names it.
    const bool destroyed = SUCCEEDED(made) && freed::wasFreed(object);
    done(making.c_str(), made, 0, '-');
    freed::release();
    // A destroyed object falls through both branches: releasing it would read its table from
    // memory already given back.
    if (FAILED(made) || !object)
        find("FAIL", kRegistration, who, FAILED(made) ? made : E_POINTER,
             "cannot be made: IClassFactory.CreateInstance " +
                 (FAILED(made) ? "fails" : std::string("returns success and no object")),
             "the factory must make the class's object when no outer object is given");
    else if (!destroyed)
        release(object, (std::string(name) + ".Release").c_str());
    release(factory, (std::string(name) + ": IClassFactory.Release").c_str());
    // The library stays loaded: the runtime keeps what it loaded for the process's life too.
}

} // namespace

// A library whose path is empty is passed over without a finding.
void load(const Settings& settings)
{
    if (!settings.linkLibrary.empty())
        loadClass("NorbexLink", CLSID_NorbexLink, settings.linkLibrary);
    if (!settings.packetLibrary.empty())
        loadClass("SAPacket", CLSID_SAPacket, settings.packetLibrary);
}

void activation()
{
    HRESULT hr = S_OK;
    void* linkDefault = create(CLSID_NorbexLink, IID_INorbexLink, "NorbexLink", &hr);
    // This branch stays empty on purpose: without it the case would fall into the next one and be
    // reported a second time.
    if (!linkDefault && hr == kObjectDestroyed) {
        // Said where it happened.
    } else if (!linkDefault) {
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
    // Reached from all three branches; null is fine after a failed creation.
    release(linkDefault);
    if (void* packet = create(CLSID_SAPacket, IID_ISAPacket, "SAPacket", &hr)) {
        find("PASS", kActivation, "SAPacket, in process", S_OK, "made, and offers ISAPacket", "");
        release(packet);
    } else if (hr != kObjectDestroyed) {
        find("FAIL", kActivation, "SAPacket, in process", hr, "the packet cannot be made as the tester makes it",
             "the class must be served, and its object must offer IUnknown and ISAPacket");
    }
    // Aggregation: no connector object can be part of another; asking must be refused.
    for (const auto& [clsid, name] :
         {std::pair{CLSID_NorbexLink, "NorbexLink"}, std::pair{CLSID_SAPacket, "SAPacket"}}) {
        void* factory = nullptr;
        hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory);
        // No factory means nothing to ask about aggregation.
        if (FAILED(hr) || !factory)
            continue;
        // An outer object without a table: a factory that refuses needs only to see that the
        // pointer is not null.
        IUnknown outer{};
        // Starts as a value that is not null, so that a null afterwards proves the factory cleared
        // it. With null at the start, a factory that never touched it would look correct.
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

namespace {

// Tries the rules on a live object, pair by pair, through the interfaces it is expected to offer.
// Each query() that succeeds takes a reference and is matched by a release, so the object leaves
// with the count it came with.
void iunknownRules(const char* what, void* object, std::initializer_list<std::pair<IID, const char*>> offered)
{
    const std::string who(what);
    // Held to the end, so that the pointer the others are compared with stays valid.
    void* identity = query(object, IID_IUnknown);
    bool identical = identity != nullptr, symmetric = true, transitive = true;
    for (const auto& [iid, name] : offered) {
        void* part = query(object, iid);
        // A missing interface has its own finding and is left out of the rules below, so it does
        // not fail identity as well.
        if (!part) {
            find("FAIL", kIUnknown, who + ".QueryInterface(" + name + ")", E_NOINTERFACE,
                 "does not offer " + std::string(name), "the tester asks for it");
            continue;
        }
        void* back = query(part, IID_IUnknown);
        identical = identical && back == identity;
        release(back);
        // Each interface is asked for every one in the list, itself included: the link's four make
        // 16 hops, the packet's three make 9. From each hop the way back to the first interface is
        // tried, and that decides transitivity; a hop that is refused counts against symmetry
        // alone.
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
    // Called through slot 0 directly, because query() does not show whether the callee cleared its
    // out-pointer or left the 1 in it.
    const HRESULT refused =
        reinterpret_cast<HRESULT (*)(void*, const IID*, void**)>(vtableOf(object)[0])(object, &unknown, &out);
    verdict(refused == E_NOINTERFACE && !out, "refusal: E_NOINTERFACE and a null out-pointer for an unknown interface",
            "on refusal set *object to null and return E_NOINTERFACE");
    // The caller holds a reference already, so AddRef must answer at least 2. From a count of 2,
    // AddRef gives 3 and Release 2; a Release that returned the count before it would give 3 and
    // fail.
    const ULONG up = reinterpret_cast<ULONG (*)(void*)>(vtableOf(object)[1])(object);
    const ULONG down = reinterpret_cast<ULONG (*)(void*)>(vtableOf(object)[2])(object);
    verdict(up >= 2 && down == up - 1, "reference counts: AddRef and Release count up and down by one",
            "AddRef returns the new count, Release the count after it");
    release(identity);
}

} // namespace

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
    // No exchange is run here: the response is still as it was created, so the getters are judged
    // on answering, not on what they answer.
    Session s(kContractSlots);
    if (!s)
        return;
    // Any status but E_NOTIMPL counts as an answer, a failing one too. A call that did not run
    // gets no verdict here. For a shifted table: with one slot missing before 64, a call to slot
    // 64 runs what the contract puts at 65.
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
        // Labelled before it is freed, so that the string is known by its source when it is given
        // back.
        strings::label(out.text, std::string("the out-string of ") + name);
        strings::freeReceived(out.text, std::string("the out-string of ") + name, name);
    }
    // The link's calls follow the order of a real run: InitResources first, FreeResources last.
    // The result InitResources writes is not looked at, since it may well fail with no terminal;
    // the description asked for next is then that of its result.
    answered("NorbexInterface.InitResources", initResources(s.link).outcome);
    const TextOut description = callText("NorbexInterface.GetErrorDescription", s.link, kGetErrorDescription);
    answered("NorbexInterface.GetErrorDescription", description.outcome);
    strings::label(description.text, "the out-string of NorbexInterface.GetErrorDescription");
    strings::freeReceived(description.text, "the out-string of NorbexInterface.GetErrorDescription",
                          "NorbexInterface.GetErrorDescription");
    // Asked only when a port is set, since there is no port to name otherwise.
    if (settings.comPort)
        answered("NorbexInterface.SetChannelTerminalParam", setChannel(s.link, *settings.comPort).outcome);
    answered("NorbexInterface.FreeResources", freeResources(s.link));
    // What each getter answers is compared with what the terminal said in the response fields check.
    find("PASS", kDispatchSlots, "NorbexInterface, ISAPacket", S_OK,
         "every slot the tester calls holds code of the right kind: integers where integers are written, strings "
         "where strings are",
         "");
    find("PASS", kContractSlots, "ISAPacket", S_OK,
         "119 slots (IUnknown's 3, IDispatch's 4, 112 operations); the tester calls slots 14, 15, 23, 59, 64 and 115",
         "");
}

} // namespace check
