// Local servers: a hosted library's objects used through proxies, every kind
// of argument, error information, interface pointers both ways, the codes of
// activation, the death of the server and of the client, and who may talk to a host.
#include "ProbeObject.h"
#include "RegistryFixture.h"

#include <comrt/ErrorInfo.h>
#include <comrt/Object.h>
#include <pintext/Utf.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Signal 0 only asks whether the pid exists. A zombie still does, which is why gone() calls
// waitpid before it asks.
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits up to 5 s for `pid` to be gone; reaps it when it is a child of ours.
bool gone(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        ::waitpid(pid, nullptr, WNOHANG);
        if (!running(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Sets up the probe's library under a "hosted=" entry, so that creating CLSID_Probe as a local
// server puts the object into a host process, and registers the marshalling of IProbe that its
// proxies need.
class Remote : public Activation {
protected:
    void SetUp() override
    {
        Activation::SetUp();
        ProbeMarshal::registerWithRuntime();
        m_probePlugin = install(PROBE_PLUGIN, "probe.so");
        writeEntry(CLSID_Probe, "hosted=" + m_probePlugin.string() + "\n");
    }
    // Uses EXPECT because ASSERT cannot leave a function that returns a value; a failed creation
    // therefore comes back as a null pointer, for the caller to check before use.
    ComPtr<IProbe> probe()
    {
        ComPtr<IProbe> p;
        EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IProbe::kIid, p.putVoid()), S_OK);
        return p;
    }
    static pid_t pidOf(const ComPtr<IProbe>& p)
    {
        int32_t pid = 0;
        EXPECT_EQ(p->Pid(&pid), S_OK);
        return pid;
    }

    fs::path m_probePlugin;
};

TEST_F(Remote, EveryArgumentKindCrosses)
{
    auto p = probe();
    ASSERT_TRUE(p);
    EXPECT_NE(pidOf(p), ::getpid()) << "the object lives in a process of its own";
    int64_t sum = 0;
    // 2^40 - 2 does not fit in 32 bits, so a sum cut short on the way would show, and so would a
    // negative `a` that lost its sign.
    EXPECT_EQ(p->Add(-2, int64_t{1} << 40, &sum), S_OK);
    EXPECT_EQ(sum, (int64_t{1} << 40) - 2);
    EXPECT_EQ(p->Add(1, 1, nullptr), E_POINTER) << "a null out-argument stays null";

    // Cyrillic letters, the euro sign and a character that takes two UTF-16 units: a length
    // counted in characters instead of units would lose the end of the text.
    comrt::BStr text(u"Пинпад €\U0001F600"), copy;
    EXPECT_EQ(p->Echo(text.get(), copy.put()), S_OK);
    EXPECT_EQ(copy.view(), text.view());
    EXPECT_EQ(p->Echo(nullptr, copy.put()), S_OK);
    EXPECT_EQ(copy.get(), nullptr) << "a null BSTR stays null";
    // An empty BSTR and a null one have to stay distinct on the way: this one must come back as a
    // non-null string of length 0.
    comrt::BStr empty(u"");
    EXPECT_EQ(p->Echo(empty.get(), copy.put()), S_OK);
    EXPECT_NE(copy.get(), nullptr);
    EXPECT_TRUE(copy.empty());

    int32_t untouched = -1;
    EXPECT_EQ(p->Leave(&untouched), S_OK);
    EXPECT_EQ(untouched, -1) << "an out-argument the callee leaves alone keeps its value";

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(p.as(dispatch), S_OK);
    UINT count = 0;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), E_NOTIMPL) << "other slots answer E_NOTIMPL";
    EXPECT_EQ(p.as<IUnknown>().get(), dispatch.as<IUnknown>().get()) << "one identity";
    EXPECT_FALSE(p.as<ICalculator>()) << "an interface the object lacks";
}

TEST_F(Remote, ErrorInformationCrossesOnce)
{
    auto p = probe();
    // Empties the thread's slot first, so that what is taken below can only have come with the
    // failure of this call.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(p->Fail(u"Printer jammed", u"probe"), E_FAIL);
    const auto info = comrt::takeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->description, u"Printer jammed");
    EXPECT_EQ(info->source, u"probe");
    int64_t sum = 0;
    EXPECT_EQ(p->Add(1, 2, &sum), S_OK);
    EXPECT_FALSE(comrt::takeErrorInfo()) << "a success brings none, and none is left over";
}

TEST_F(Remote, InterfacePointersCrossBothWays)
{
    auto p = probe();
    ComPtr<IProbe> slot = p;
    EXPECT_EQ(p->Swap(slot.inout(), 0), S_OK);
    EXPECT_EQ(slot.get(), p.get()) << "kept: the very same proxy";
    int32_t mine = 0;
    // `slot` holds a proxy here. The host has to turn it back into the original pointer, since
    // IsMine compares the pointer itself with the probes made in its process.
    EXPECT_EQ(p->IsMine(slot.get(), &mine), S_OK);
    EXPECT_EQ(mine, 1) << "a proxy handed back to its process arrives as the original";

    EXPECT_EQ(p->Swap(slot.inout(), 1), S_OK);
    ASSERT_TRUE(slot);
    EXPECT_NE(slot.get(), p.get()) << "replaced by another object of the server's";
    EXPECT_EQ(pidOf(slot), pidOf(p));
    int32_t live = 0;
    EXPECT_EQ(p->Live(&live), S_OK);
    // Two probes live in the host: the one behind `p` and the replacement in `slot`. Emptying
    // `slot` next drops the sole reference to the second, which brings the count to 1.
    EXPECT_EQ(live, 2);
    EXPECT_EQ(p->Swap(slot.inout(), 2), S_OK);
    EXPECT_FALSE(slot);
    EXPECT_EQ(p->Live(&live), S_OK);
    EXPECT_EQ(live, 1) << "the last release of a proxy released the remote object";

    // An object of ours goes the other way: the server gets a proxy and can call it.
    auto local = comrt::make<ProbeObject>();
    EXPECT_EQ(p->IsMine(static_cast<IProbe*>(local.get()), &mine), S_OK);
    // The host receives a proxy for `local`, and that pointer is none of the probes it made
    // itself.
    EXPECT_EQ(mine, 0);
    int64_t sum = 0;
    // The host calls Add(21, 21) on `local` while this thread still waits for the reply to
    // CallBack, so the client has to serve an incoming call in the middle of its own: 21 + 21 =
    // 42.
    EXPECT_EQ(p->CallBack(local.get(), 21, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    ComPtr<IProbe> ours = local;
    EXPECT_EQ(p->Swap(ours.inout(), 0), S_OK);
    EXPECT_EQ(ours.get(), static_cast<IProbe*>(local.get())) << "ours came back as itself";
}

// The frames this process's channels sent of one kind, so far.
ULONG framesSent(int kind)
{
    COMRT_FRAME_COUNTS counts{};
    EXPECT_EQ(CoGetFrameCounts(&counts), S_OK);
    return counts.sent[kind];
}
// These two are indexes into `sent`, for the frames that carry a query and a release to the host.
constexpr int kQueryFrame = 4;
constexpr int kReleaseFrame = 6;

// A proxy answers queries in this process where it can: it must answer them as
// the object would, by COM's rules of identity.
TEST_F(Remote, QueriesAnsweredInTheClientKeepComsRules)
{
    auto p = probe();
    ASSERT_TRUE(p);
    auto unknownOf = [](IUnknown* from) {
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(from->QueryInterface(IUnknown::kIid, unknown.putVoid()), S_OK);
        return unknown;
    };
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(p.as(dispatch), S_OK);
    // The reference pointer for the loop: COM lets an object hand out different pointers for other
    // interfaces, but IUnknown must give one and the same pointer, whichever interface is asked
    // and however often.
    const auto identity = unknownOf(p.get());
    for (IUnknown* from : {static_cast<IUnknown*>(p.get()), static_cast<IUnknown*>(dispatch.get())})
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(unknownOf(from).get(), identity.get()) << "IUnknown is the same pointer every time";

    ComPtr<IProbe> again;
    EXPECT_EQ(p->QueryInterface(IProbe::kIid, again.putVoid()), S_OK);
    EXPECT_EQ(again.get(), p.get()) << "reflexive";
    ComPtr<IProbe> back;
    EXPECT_EQ(dispatch->QueryInterface(IProbe::kIid, back.putVoid()), S_OK);
    EXPECT_EQ(back.get(), p.get()) << "symmetric: IProbe to IDispatch and back";
    ComPtr<IDispatch> viaIdentity;
    EXPECT_EQ(identity->QueryInterface(IDispatch::kIid, viaIdentity.putVoid()), S_OK);
    EXPECT_EQ(viaIdentity.get(), dispatch.get()) << "transitive: IProbe to IUnknown to IDispatch";

    // ICalculator is known to both sides (told to the host as the query goes, if
    // not at its hello) and the probe lacks it: the host's refusal stands, and
    // is asked for once at most.
    ICalculatorMarshal::registerWithRuntime();
    // Three starting pointers with two queries each make six refusals below, of which at most one
    // may reach the host. The count is read before the first of them.
    const ULONG queries = framesSent(kQueryFrame);
    for (IUnknown* from : {static_cast<IUnknown*>(p.get()), static_cast<IUnknown*>(dispatch.get()), identity.get()})
        for (int i = 0; i < 2; ++i) {
            void* calculator = reinterpret_cast<void*>(1);
            EXPECT_EQ(from->QueryInterface(ICalculator::kIid, &calculator), E_NOINTERFACE);
            EXPECT_EQ(calculator, nullptr);
        }
    EXPECT_LE(framesSent(kQueryFrame) - queries, 1u) << "a refusal is remembered";
    EXPECT_EQ(p.as<IUnknown>().get(), identity.get()) << "a refusal changes nothing else";
}

TEST_F(Remote, TheHostSeesOneReleasePerProxy)
{
    auto keeper = probe(); // keeps the host and tells how many probes live there
    int32_t live = 0;
    const ULONG queries = framesSent(kQueryFrame);
    {
        auto p = probe();
        ASSERT_TRUE(p);
        // Read once `p` exists, so that the differences below cover just the life of this one
        // proxy.
        const ULONG releases = framesSent(kReleaseFrame);
        ComPtr<IDispatch> dispatch;
        ASSERT_EQ(p.as(dispatch), S_OK);
        ComPtr<IUnknown> identity = p.as<IUnknown>();
        // These references are counted in the client alone: ten releases that leave others
        // standing must not send a release frame, or the host would drop an object still in use.
        for (int i = 0; i < 10; ++i)
            p->AddRef();
        for (int i = 0; i < 10; ++i)
            p->Release();
        ComPtr<IProbe> kept = p;
        // Mode 0 sends the object to the host and back. The client has to recognise it and reuse
        // the proxy it holds; a second proxy would owe the host a release of its own and upset the
        // count at the end.
        EXPECT_EQ(p->Swap(kept.inout(), 0), S_OK);
        EXPECT_EQ(kept.get(), p.get()) << "the object came back as the proxy already held";
        p = nullptr;
        dispatch = nullptr;
        kept = nullptr;
        // The IUnknown pointer is the last reference left, and it has to keep the remote object
        // alive just as an IProbe pointer would.
        EXPECT_EQ(framesSent(kReleaseFrame), releases) << "a reference still held keeps the remote object";
        EXPECT_EQ(keeper->Live(&live), S_OK);
        EXPECT_EQ(live, 2);
        identity = nullptr;
        EXPECT_EQ(framesSent(kReleaseFrame), releases + 1) << "one release for the proxy, at its end";
    }
    EXPECT_EQ(keeper->Live(&live), S_OK);
    EXPECT_EQ(live, 1) << "the host let the object go";
    EXPECT_EQ(framesSent(kQueryFrame), queries) << "IDispatch and IUnknown were offered with the object";
}

TEST_F(Remote, ActivationGivesTheCodesOfInProcessActivation)
{
    // Points the calculator's class at the probe library, whose DllGetClassObject knows
    // CLSID_Probe alone. The library loads, and the refusal comes from the library itself.
    writeEntry(CLSID_Calculator, "hosted=" + m_probePlugin.string() + "\n");
    void* out = nullptr;
    // Only the address is used, as a non-null outer object. There is no object behind it, so
    // aggregation has to be refused without a call through the pointer.
    int outer = 0;
    const struct {
        const char* what;
        CLSID clsid;
        IUnknown* outer;
        DWORD context;
        IID iid;
        HRESULT expected;
    } rows[] = {
        {"unregistered class", comrt::guid("{00000000-0000-0000-0000-0000000000AB}"), nullptr, CLSCTX_LOCAL_SERVER,
         IProbe::kIid, REGDB_E_CLASSNOTREG},
        {"class the library does not serve", CLSID_Calculator, nullptr, CLSCTX_LOCAL_SERVER, IProbe::kIid,
         CLASS_E_CLASSNOTAVAILABLE},
        {"interface not supported", CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, ICalculator::kIid, E_NOINTERFACE},
        {"interface nothing can marshal", CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IClassFactory::kIid,
         E_NOINTERFACE},
        {"aggregation", CLSID_Probe, reinterpret_cast<IUnknown*>(&outer), CLSCTX_LOCAL_SERVER, IProbe::kIid,
         CLASS_E_NOAGGREGATION},
        {"in process only asked", CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IProbe::kIid, REGDB_E_CLASSNOTREG},
        {"both contexts asked", CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IProbe::kIid, S_OK},
    };
    // With its marshalling registered, ICalculator is refused because the probe lacks it.
    // IClassFactory is refused because nothing can marshal it, and both rows see the same
    // E_NOINTERFACE.
    ICalculatorMarshal::registerWithRuntime();
    for (const auto& row : rows) {
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(row.clsid, row.outer, row.context, row.iid, &out), row.expected) << row.what;
        // A failed row must have cleared the mark set above, and a successful one must have stored
        // an object, which the loop then releases.
        EXPECT_EQ(out == nullptr, FAILED(row.expected)) << row.what;
        if (out)
            static_cast<IUnknown*>(out)->Release();
    }
    writeEntry(CLSID_Calculator, "library=" + m_plugin.string() + "\n");
    ComPtr<ICalculator> calc;
    EXPECT_EQ(create(calc, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG) << "a library entry is in process only";
}

TEST_F(Remote, AServerThatDiesFailsEveryCallAtOnce)
{
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer in the host takes the fault, reports it and exits with 1.
    const char* crashed = "exited with status 1";
#else
    const char* crashed = "was killed by SIGSEGV (Segmentation fault)";
#endif
    // Indexed by `how`, which starts at 1; the empty entry 0 just fills the place.
    const char* ended[] = {"", crashed, "aborted (SIGABRT)", "exited with status 3"};
    // Gives the runtime a readable name for the interface, which the text below contains as "slot
    // 12 of IProbe"; 12 is the slot of Misbehave.
    CoNameInterface(IProbe::kIid, "IProbe", nullptr, 0);
    for (int32_t how : {1, 2, 3}) {
        SCOPED_TRACE(how);
        auto p = probe();
        auto other = probe();
        const pid_t host = pidOf(p);
        EXPECT_EQ(pidOf(other), host) << "one host for the thread's objects of one library";
        SetErrorInfo(0, nullptr);
        // The call that is open when the host dies gets RPC_S_CALL_FAILED, since it may have run
        // in part. Calls begun after that, through either proxy to this host, get
        // RPC_S_SERVER_UNAVAILABLE.
        EXPECT_EQ(p->Misbehave(how), RPC_S_CALL_FAILED);
        const auto info = comrt::takeErrorInfo();
        ASSERT_TRUE(info) << "the call says how its host ended";
        // Narrows the text unit by unit, which is enough as long as it is ASCII.
        EXPECT_EQ(std::string(info->description.begin(), info->description.end()),
                  "The host for " + m_probePlugin.string() + " " + ended[how] +
                      " during the call of slot 12 of IProbe");
        int64_t sum = 0;
        EXPECT_EQ(other->Add(1, 2, &sum), RPC_S_SERVER_UNAVAILABLE);
        EXPECT_EQ(p->Pid(nullptr), RPC_S_SERVER_UNAVAILABLE);
        EXPECT_TRUE(gone(host)) << "the dead host was reaped";
        auto fresh = probe();
        ASSERT_TRUE(fresh) << "the next activation starts a fresh host";
        EXPECT_NE(pidOf(fresh), host);
    }
    EXPECT_STREQ(CoGetStatusText(RPC_S_CALL_FAILED), "The remote procedure call failed.");
    EXPECT_STREQ(CoGetStatusText(RPC_S_SERVER_UNAVAILABLE), "The RPC server is unavailable.");
}

TEST_F(Remote, AHostThatDiedWhileIdleIsReplacedAtTheNextCreation)
{
    auto idle = probe();
    pid_t host = pidOf(idle);
    ::kill(host, SIGKILL);
    // Waits for the end of the process, so that the next call meets a host already dead. A host
    // that died during the call would give RPC_S_CALL_FAILED instead.
    EXPECT_TRUE(gone(host));
    EXPECT_EQ(idle->Pid(nullptr), RPC_S_SERVER_UNAVAILABLE) << "it was gone before the call";
    auto p = probe();
    ASSERT_TRUE(p);
    EXPECT_NE(pidOf(p), host);
}

TEST_F(Remote, AHostKilledInTheMiddleOfACallReturnsAtOnce)
{
    auto p = probe();
    const pid_t host = pidOf(p);
    // Misbehave(4) never returns by itself, so the kill has to come from a second thread. That
    // thread gets the pid by value, because it may not use the proxy to ask for it.
    std::thread killer([host] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(host, SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p->Misbehave(4), RPC_S_CALL_FAILED);
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(gone(host));
}

// The thread's message filter is asked while a call waits; its cancel ends the
// server and fails the call at once, and the next creation starts a fresh one.
TEST_F(Remote, AMessageFilterIsAskedDuringAWaitAndMayCancelIt)
{
    // MessagePending does the work: it lets the wait go on until 300 ms have passed and then
    // cancels the call. It also records how often it was asked and the last tick, which the test
    // checks afterwards.
    struct Filter : comrt::Object<IMessageFilter> {
        int asked = 0;
        DWORD lastTick = 0;
        DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, INTERFACEINFO*) override { return 0; }
        DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
        DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD tick, DWORD type) override
        {
            ++asked;
            lastTick = tick;
            // The wait belongs to a call the thread made on its own account and not while serving
            // an incoming one, hence the top-level type.
            EXPECT_EQ(type, static_cast<DWORD>(PENDINGTYPE_TOPLEVEL));
            return tick >= 300 ? PENDINGMSG_CANCELCALL : PENDINGMSG_WAITDEFPROCESS;
        }
    };
    auto filter = comrt::make<Filter>();
    ASSERT_EQ(CoRegisterMessageFilter(filter.get(), nullptr), S_OK);
    auto p = probe();
    ASSERT_TRUE(p);
    int64_t sum = 0;
    EXPECT_EQ(p->Add(1, 2, &sum), S_OK) << "a call that answers at once is not held";
    const pid_t host = pidOf(p);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(p->Misbehave(4), RPC_E_CALL_CANCELED);
    // Three or more questions show that the filter is asked again and again during one wait: each
    // answer before the 300 ms mark sends the thread back to waiting.
    EXPECT_GE(filter->asked, 3);
    EXPECT_GE(filter->lastTick, 300u);
    const auto info = comrt::takeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_NE(pintext::toUtf8(info->description).find("was ended: the caller cancelled the call during the call of"),
              std::string::npos)
        << pintext::toUtf8(info->description);
    EXPECT_TRUE(gone(host));
    EXPECT_EQ(p->Pid(nullptr), RPC_S_SERVER_UNAVAILABLE);

    // Registering null removes the filter and hands the old one back together with a reference,
    // which has to be released here. The activation after it then runs without a filter.
    IMessageFilter* previous = nullptr;
    ASSERT_EQ(CoRegisterMessageFilter(nullptr, &previous), S_OK);
    EXPECT_EQ(previous, filter.get());
    previous->Release();
    auto fresh = probe();
    ASSERT_TRUE(fresh);
    EXPECT_NE(pidOf(fresh), host);
}

TEST(MessageFilter, IsRefusedOutsideAnApartment)
{
    // This is a plain TEST without the Activation fixture, so nothing here enters an apartment.
    // The mark shows that the out-pointer is nulled on failure too.
    IMessageFilter* previous = reinterpret_cast<IMessageFilter*>(1);
    EXPECT_EQ(CoRegisterMessageFilter(nullptr, &previous), CO_E_NOTINITIALIZED);
    EXPECT_EQ(previous, nullptr);
}

TEST_F(Remote, ProxiesBelongToTheirThread)
{
    auto p = probe();
    HRESULT elsewhere = S_OK;
    std::thread([&] {
        int64_t sum = 0;
        // The status is written by the other thread and read after join(), so the two accesses
        // cannot overlap. The proxy itself stays owned by the test's thread, which also releases
        // it.
        elsewhere = p->Add(1, 2, &sum);
    }).join();
    EXPECT_EQ(elsewhere, RPC_E_WRONG_THREAD);
}

TEST_F(Remote, TheHostEndsWithItsClient)
{
    // Orphaned hosts come to us, so that their end can be seen and reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const char* how : {"leaves the apartment", "exits", "aborts", "is killed"}) {
        SCOPED_TRACE(how);
        // The pipe carries the host's pid from the forked client to the test, which still needs it
        // when the client is gone.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t client = ::fork();
        if (client == 0) {
            ::close(report[0]);
            // The test process has created no object before the fork, so this activation starts a
            // host that belongs to the child alone.
            auto p = probe();
            // A 0 tells the test that the creation failed, and the ASSERT_GT on its side stops
            // there.
            const int32_t host = p ? pidOf(p) : 0;
            [[maybe_unused]] ssize_t n = ::write(report[1], &host, sizeof host);
            if (std::string(how) == "leaves the apartment") {
                // The orderly end: the proxy is released before its apartment is left. The three
                // other ends release nothing, so there the host has to notice by itself that its
                // client is gone.
                p = nullptr;
                CoUninitialize();
                ::_exit(0);
            }
            if (std::string(how) == "exits")
                ::_exit(0);
            if (std::string(how) == "aborts")
                std::abort();
            ::pause(); // until killed
        }
        ::close(report[1]);
        int32_t host = 0;
        // Had the test kept its own copy of the write end open, this read could wait for ever on a
        // client that died before it wrote.
        ASSERT_EQ(::read(report[0], &host, sizeof host), ssize_t(sizeof host));
        ::close(report[0]);
        ASSERT_GT(host, 0);
        if (std::string(how) == "is killed")
            ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
        // The client has been reaped by now, so the orphaned host has passed to this process as
        // the subreaper, and the waitpid inside gone() can collect it.
        EXPECT_TRUE(gone(host)) << "the host outlived its client";
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(Remote, OnlyTheClientThatStartedAHostMayTalkToIt)
{
    auto p = probe();
    const pid_t host = pidOf(p);
    // Nothing listens: the host's one socket is its end of the pair.
    int sockets = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(host) + "/fd")) {
        // A link that cannot be read, say because the descriptor was closed meanwhile, gives an
        // empty path through the error code instead of an exception, and is not counted.
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // rfind with position 0 tests for a prefix. Linux shows a socket's link as
        // "socket:[inode]", so each match adds 1.
        sockets += target.rfind("socket:", 0) == 0;
    }
    EXPECT_EQ(sockets, 1);

    // A channel handed to a host by anybody but its own parent is refused.
    const fs::path hostProgram = fs::path(COMREG).parent_path().parent_path() / "lib" / "comrt" / "comrt-host";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int library = ::open(m_probePlugin.c_str(), O_RDONLY);
    // Three processes take part: the test made the pair, `middle` becomes the host's parent and
    // waits, and its child turns into the host on descriptors 3 and 4.
    const pid_t middle = ::fork();
    if (middle == 0) {
        // The pair was made by the test process; the host's parent is this one.
        if (::fork() == 0) {
            ::dup2(pair[1], 3);
            ::dup2(library, 4);
            ::setenv("COMRT_CHANNEL_FD", "3", 1);
            ::execl(hostProgram.c_str(), "comrt-host", "--library-fd", "4", "--name", "probe", nullptr);
            ::_exit(127);
        }
        // `middle` passes the host's exit status on as its own. 127 stands for a failed exec and
        // 99 for an end by signal, so neither can be taken for the 1 that means refusal.
        int status = 0;
        ::wait(&status);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
    int status = 0;
    ::waitpid(middle, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the host served a channel that was not its parent's";
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(library);
}

} // namespace
