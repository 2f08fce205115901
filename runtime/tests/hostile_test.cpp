// A server that lies on the channel, one behaviour per row, each in an
// activation of its own: the call fails with the platform's status within its
// bound, nothing of the server is left (descriptors, its process and its
// children), and the next activation works.
#include "ProbeObject.h"
#include "RegistryFixture.h"

#include <comrt/ErrorInfo.h>
#include <pintext/Utf.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <malloc.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr CLSID CLSID_Hostile = comrt::guid("{C4D5E6F7-0819-4A2B-9C3D-4E5F60718293}");

// Counts the entries of /proc/self/fd. The descriptor of the listing itself is among them, but it
// adds the same one to each count, so two results can be compared.
size_t openDescriptors()
{
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Waits up to 5 s for `pid` and every process of its group to be gone.
bool groupGone(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        ::waitpid(-1, nullptr, WNOHANG);
        // Signal 0 delivers nothing and only asks whether the target exists; the negative pid asks
        // for the process group, which finds a child that outlived the server. A zombie still
        // exists in this sense, so the waitpid above has to reap first.
        if (::kill(pid, 0) != 0 && ::kill(-pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct HostileCase {
    const char* behaviour;
    // What the client does; its status is compared.
    std::function<HRESULT(ComPtr<IProbe>&)> act;
    HRESULT expected;
    std::chrono::seconds bound; // the call returns within this (plus a margin for a loaded machine)
};

// GoogleTest finds this overload by argument-dependent lookup and prints the behaviour's name for
// a row instead of the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.behaviour; }

HRESULT createProbe(ComPtr<IProbe>& p)
{
    // A non-null mark: a failed activation has to null the pointer itself for the check below to
    // pass.
    void* out = reinterpret_cast<void*>(1);
    const HRESULT hr = CoCreateInstance(CLSID_Hostile, nullptr, CLSCTX_LOCAL_SERVER, IProbe::kIid, &out);
    EXPECT_EQ(out == nullptr, FAILED(hr)) << "an out-pointer is set exactly on success";
    // The raw pointer already carries the reference the activation returned, so it is stored
    // through put() without another AddRef.
    if (SUCCEEDED(hr))
        p.reset(), *p.put() = static_cast<IProbe*>(out);
    return hr;
}

// Creates the probe (which must work), then does `then` with it.
std::function<HRESULT(ComPtr<IProbe>&)> created(std::function<HRESULT(ComPtr<IProbe>&)> then)
{
    // `then` is captured by value, because the table keeps the returned function long after
    // created() has returned.
    return [then](ComPtr<IProbe>& p) {
        EXPECT_EQ(createProbe(p), S_OK);
        // A null `p` means the creation failed and was reported above. E_UNEXPECTED is no row's
        // expected status, so the row fails without a call through null.
        return p ? then(p) : E_UNEXPECTED;
    };
}

// Lends the server an object it can call back. With "nest" the server answers CallBack by calling
// CallBack on that object, whose Add on the server's probe is answered by yet another call back,
// and so on until the client replies to one instead of nesting further; the outermost call then
// returns the status of that reply.
HRESULT callBackWith(ComPtr<IProbe>& p)
{
    auto local = comrt::make<ProbeObject>();
    int64_t sum = -1;
    return p->CallBack(local.get(), 1, &sum);
}

// Rows that use createProbe alone break the activation itself. Those wrapped in created() need a
// working probe first, and the server goes wrong after that.
const HostileCase kCases[] = {
    {"wrong-iid-create", createProbe, CO_E_SERVER_EXEC_FAILURE, 2s},
    {"other-iid-create", createProbe, CO_E_SERVER_EXEC_FAILURE, 2s},
    {"failure-with-object", createProbe, CO_E_SERVER_EXEC_FAILURE, 2s},
    {"wrong-iid-inout", created([](ComPtr<IProbe>& p) {
         // `slot` goes in holding p's proxy. The reply offers another object under IUnknown's id
         // where an IProbe is due, so it is dropped whole and the old pointer has to survive.
         ComPtr<IProbe> slot = p;
         const HRESULT hr = p->Swap(slot.inout(), 1);
         EXPECT_EQ(slot.get(), p.get()) << "the caller's reference stays as it was";
         return hr;
     }),
     RPC_S_CALL_FAILED, 2s},
    {"wrong-iid-nested", created(callBackWith), RPC_S_CALL_FAILED, 2s},
    {"describe-flood", createProbe, CO_E_SERVER_EXEC_FAILURE, 2s},
    {"describe-class-factory",
     [](ComPtr<IProbe>&) {
         // Asks for the very interface the server has described. Its description must not become a
         // way to marshal IClassFactory in the client.
         void* out = reinterpret_cast<void*>(1);
         const HRESULT hr = CoCreateInstance(CLSID_Hostile, nullptr, CLSCTX_LOCAL_SERVER, IClassFactory::kIid, &out);
         EXPECT_EQ(out, nullptr);
         return hr;
     },
     E_NOINTERFACE, 2s},
    {"describe-probe-otherwise", createProbe, CO_E_SERVER_EXEC_FAILURE, 2s},
    {"hello-3-bytes", createProbe, CO_E_SERVER_EXEC_FAILURE, 10s},
    {"hello-9-bytes", createProbe, CO_E_SERVER_EXEC_FAILURE, 10s},
    {"out-of-band-byte", createProbe, CO_E_SERVER_EXEC_FAILURE, 10s},
    {"stop-when-idle", created([](ComPtr<IProbe>& p) {
         // The server stops itself right after the first creation, so the second one waits on a
         // process that is alive but silent. When that wait gives up, the first proxy has lost its
         // server as well.
         ComPtr<IProbe> second;
         const HRESULT hr = createProbe(second);
         EXPECT_EQ(p->Pid(nullptr), RPC_S_SERVER_UNAVAILABLE);
         return hr;
     }),
     CO_E_SERVER_EXEC_FAILURE, 3s},
    {"silent-at-create", createProbe, CO_E_SERVER_EXEC_FAILURE, 30s},
    {"exit-when-idle", created([](ComPtr<IProbe>& p) {
         // The server exits 100 ms after it answers the creation, so after 300 ms the call starts
         // with the server already gone and is not cut off midway.
         std::this_thread::sleep_for(300ms);
         return p->Pid(nullptr);
     }),
     RPC_S_SERVER_UNAVAILABLE, 1s},
    {"fork-then-crash", created([](ComPtr<IProbe>& p) {
         // The crashed server leaves a child that holds the channel open for 20 s. The client
         // therefore has to notice the death of the process; waiting for the channel to close
         // would overrun the bound.
         const HRESULT hr = p->Misbehave(1);
         EXPECT_EQ(p->Pid(nullptr), RPC_S_SERVER_UNAVAILABLE) << "every later call";
         return hr;
     }),
     RPC_S_CALL_FAILED, 2s},
    {"malformed-text", created([](ComPtr<IProbe>& p) {
         comrt::BStr text(u"sent"), copy(u"before");
         const HRESULT hr = p->Echo(text.get(), copy.put());
         EXPECT_EQ(copy.get(), nullptr) << "nothing is written from a reply that does not check out";
         return hr;
     }),
     RPC_S_CALL_FAILED, 2s},
    {"error-info-presence", created([](ComPtr<IProbe>& p) {
         // The reply holds a real pid, then 7 where the server's other replies have 0 for no error
         // information. The -1 survives only if the whole reply is checked before the first
         // out-argument is written.
         int32_t pid = -1;
         const HRESULT hr = p->Pid(&pid);
         EXPECT_EQ(pid, -1) << "nothing is written from a reply that does not check out";
         return hr;
     }),
     RPC_S_CALL_FAILED, 2s},
    {"nest", created(callBackWith), RPC_E_CALL_REJECTED, 5s},
    {"answer-then-exit", created([](ComPtr<IProbe>& p) {
         int32_t pid = -1;
         const HRESULT hr = p->Pid(&pid);
         EXPECT_GT(pid, 0) << "the reply that came whole before the server ended answers its call";
         std::this_thread::sleep_for(300ms); // the server has ended by then
         EXPECT_EQ(p->Pid(nullptr), RPC_S_SERVER_UNAVAILABLE) << "every later call";
         return hr;
     }),
     S_OK, 2s},
    {"stop-reading", created([](ComPtr<IProbe>& p) {
         // Far more than the socket holds: the client waits to send it, and the server ends meanwhile.
         comrt::BStr big(std::u16string(size_t{2} << 20, u'x')), copy;
         // The text is 2 << 20 units of two bytes, 4 MiB. The server reads none of it and kills
         // itself after 1 s, so the request never arrived whole and the status says that the call
         // did not execute.
         const HRESULT hr = p->Echo(big.get(), copy.put());
         const auto info = comrt::takeErrorInfo();
         EXPECT_TRUE(info && pintext::toUtf8(info->description).find("was killed (SIGKILL) during the call of") !=
                                 std::string::npos);
         return hr;
     }),
     RPC_S_CALL_FAILED_DNE, 3s},
};

class Hostile : public Activation, public testing::WithParamInterface<HostileCase> {
protected:
    void SetUp() override
    {
        Activation::SetUp();
        ProbeMarshal::registerWithRuntime();
        ICalculatorMarshal::registerWithRuntime();
        // The server reads both variables as it starts, so they have to be set before the row
        // activates anything.
        m_pidFile = m_root / "hostile.pid";
        ::setenv("HOSTILE_PID_FILE", m_pidFile.c_str(), 1);
        ::setenv("HOSTILE_BEHAVIOUR", GetParam().behaviour, 1);
        writeEntry(CLSID_Hostile, "server=" + install(HOSTILE_SERVER, "hostile").string() + "\n");
    }
    void TearDown() override
    {
        ::unsetenv("HOSTILE_BEHAVIOUR");
        ::unsetenv("HOSTILE_PID_FILE");
        Activation::TearDown();
    }
    pid_t serverPid() const
    {
        pid_t pid = 0;
        // A missing or empty file leaves the 0, which the test reports as a server that did not
        // start.
        std::ifstream(m_pidFile) >> pid;
        return pid;
    }

    fs::path m_pidFile;
};

TEST_P(Hostile, TheClientOutlivesTheLie)
{
    const HostileCase& row = GetParam();
    const size_t descriptors = openDescriptors();
    // "describe-flood" sends up to 200 messages of 6025 bytes, 1,205,000 in all, so holding on to
    // the whole of it would exceed the 1 MiB of growth allowed below.
    const size_t heap = mallinfo2().uordblks;
    {
        ComPtr<IProbe> p;
        const auto start = std::chrono::steady_clock::now();
        const HRESULT hr = row.act(p);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(hr, row.expected) << std::hex << hr;
        EXPECT_LT(took, row.bound + 2s) << "waited past the bound";
    }
    // The block above has released the proxy by now. Leaving the apartment lets go of the server,
    // so the checks for processes, descriptors and heap have to come after it.
    CoUninitialize();
    const pid_t pid = serverPid();
    ASSERT_GT(pid, 0) << "the server did not start";
    EXPECT_TRUE(groupGone(pid)) << "the server or a child of it is left";
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor is left";
    // Under the sanitizers the heap is not glibc's, and LeakSanitizer checks instead.
    EXPECT_LT(mallinfo2().uordblks, heap + (1u << 20)) << "what the server sent is still held";

    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    writeEntry(CLSID_Probe, "hosted=" + install(PROBE_PLUGIN, "probe.so").string() + "\n");
    ComPtr<IProbe> fresh;
    ASSERT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IProbe::kIid, fresh.putVoid()), S_OK)
        << "the next activation works";
    int64_t sum = 0;
    EXPECT_EQ(fresh->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
}

// GoogleTest does not accept dashes in a parameter's name, so "hello-3-bytes" becomes
// "hello_3_bytes".
INSTANTIATE_TEST_SUITE_P(Behaviours, Hostile, testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.behaviour;
    for (char& c : name)
        c = c == '-' ? '_' : c;
    return name;
});

} // namespace
