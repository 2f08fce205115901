// A local server that lies: it speaks the channel protocol by hand (no runtime
// code of ours encodes a byte of it) and does what HOSTILE_BEHAVIOUR names to
// the client that started it. Its process id goes to HOSTILE_PID_FILE.
#include "calculator.h"
#include "probe.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChannel = 3;
constexpr uint8_t kHello = 1, kDescribe = 2, kCreate = 3, kCall = 5, kReply = 7;
constexpr uint8_t kMine = 2;
constexpr uint64_t kProbeId = 1;
// IProbe's slots.
constexpr uint16_t kAdd = 7, kEcho = 8, kSwap = 10, kMisbehave = 12, kPid = 13, kCallBack = 16;

std::string g_behaviour;

struct Frame {
    std::vector<uint8_t> bytes;
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) { u8(uint8_t(v)), u8(uint8_t(v >> 8)); }
    void u32(uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); }
    void u64(uint64_t v) { u32(uint32_t(v)), u32(uint32_t(v >> 32)); }
    void guid(const GUID& g)
    {
        u32(g.Data1), u16(g.Data2), u16(g.Data3);
        bytes.insert(bytes.end(), g.Data4, g.Data4 + 8);
    }
    // A reference to an object of ours, saying nothing of other interfaces.
    void mine(uint64_t id, const GUID& iid) { u8(kMine), u64(id), guid(iid), u16(0); }
};

struct Message {
    std::vector<uint8_t> body;
    size_t pos = 1;
    uint8_t type() const { return body.empty() ? 0 : body[0]; }
    uint64_t take(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes && pos < body.size(); ++i)
            v |= uint64_t{body[pos++]} << (8 * i);
        return v;
    }
    void skip(size_t n) { pos += n; }
};

void writeAll(const std::vector<uint8_t>& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(kChannel, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            ::_exit(0);
        sent += size_t(n);
    }
}

void send(uint8_t type, const Frame& fields)
{
    Frame f;
    f.u32(uint32_t(1 + fields.bytes.size()));
    f.u8(type);
    f.bytes.insert(f.bytes.end(), fields.bytes.begin(), fields.bytes.end());
    writeAll(f.bytes);
}

Message receive()
{
    Message m;
    uint8_t prefix[4];
    auto readAll = [](uint8_t* into, size_t count) {
        for (size_t got = 0; got < count;) {
            const ssize_t n = ::recv(kChannel, into + got, count - got, 0);
            if (n <= 0)
                ::_exit(0); // the client went away
            got += size_t(n);
        }
    };
    readAll(prefix, 4);
    m.body.resize(prefix[0] | prefix[1] << 8 | prefix[2] << 16 | size_t{prefix[3]} << 24);
    readAll(m.body.data(), m.body.size());
    return m;
}

// The next request of the client, past its hello and its descriptions.
Message request()
{
    for (;;) {
        Message m = receive();
        if (m.type() != kHello && m.type() != kDescribe)
            return m;
    }
}

Frame helloFields()
{
    Frame f;
    f.u32(0x31545243), f.u16(2), f.u32(uint32_t(::getpid()));
    return f;
}

void sleepForGood()
{
    for (;;)
        ::pause();
}

void describe(const GUID& iid, uint16_t slots, uint16_t methods, uint8_t kind)
{
    Frame f;
    f.guid(iid), f.u16(slots), f.u16(methods);
    for (uint16_t m = 0; m < methods; ++m)
        f.u16(uint16_t(7 + m)), f.u8(3), f.u8(kind), f.u8(kind), f.u8(kind);
    send(kDescribe, f);
}

// Answers a creation with the probe object, or as the behaviour says.
void answerCreate(const Message& m)
{
    Message r = m;
    const uint32_t callId = uint32_t(r.take(4));
    Frame f;
    f.u32(callId);
    if (g_behaviour == "failure-with-object") {
        f.u32(uint32_t(E_FAIL)), f.mine(kProbeId, IProbe::kIid);
    } else if (g_behaviour == "wrong-iid-create") {
        f.u32(S_OK), f.mine(kProbeId, IUnknown::kIid);
    } else if (g_behaviour == "other-iid-create") {
        f.u32(S_OK), f.mine(kProbeId, ICalculator::kIid);
    } else {
        f.u32(S_OK), f.mine(kProbeId, IProbe::kIid);
    }
    f.u8(0); // no error information
    send(kReply, f);
}

// A reply to a call that ran, with `tail` as its out-arguments and what follows.
void answerCall(uint32_t callId, HRESULT hr, const Frame& tail)
{
    Frame f;
    f.u32(callId), f.u32(uint32_t(hr)), f.u8(1);
    f.bytes.insert(f.bytes.end(), tail.bytes.begin(), tail.bytes.end());
    send(kReply, f);
}

// Calls the client's object `id` back, with a reference to our probe that may carry the wrong interface id.
void callBack(uint64_t id, uint32_t callId, const GUID& refIid)
{
    Frame f;
    f.u32(callId), f.u64(id), f.guid(IProbe::kIid), f.u16(kCallBack);
    f.mine(kProbeId, refIid);
    f.u32(1);
    f.u8(1), f.u64(0); // sum: present
    send(kCall, f);
}

// The client object id of a call to CallBack(other, a, sum), read from its first argument.
uint64_t lentObject(Message& m)
{
    m.skip(1); // kind: one of the client's
    return m.take(8);
}

int serve()
{
    std::vector<uint32_t> pending; // calls of the client's we have not answered, innermost last
    uint32_t ourCalls = 1u << 30;
    int calls = 0;
    for (;;) {
        Message m = request();
        if (m.type() == kCreate) {
            answerCreate(m);
            if (g_behaviour == "stop-when-idle")
                ::raise(SIGSTOP);
            if (g_behaviour == "exit-when-idle") {
                ::usleep(100 * 1000);
                ::_exit(0);
            }
            if (g_behaviour == "stop-reading") {
                // The client's next request is never read, however long it is; then the server is gone.
                ::sleep(1);
                ::raise(SIGKILL);
            }
            continue;
        }
        if (m.type() == kReply) {
            // An answer to one of our calls back: unwind, telling the outermost call what it said.
            const uint32_t hr = (m.take(4), uint32_t(m.take(4)));
            while (!pending.empty()) {
                Frame sum;
                sum.u8(1), sum.u64(0), sum.u8(0);
                const uint32_t callId = pending.back();
                pending.pop_back();
                answerCall(callId, pending.empty() ? HRESULT(hr) : S_OK, sum);
                // The reply the client's object made of it, past what else the client says.
                while (!pending.empty() && receive().type() != kReply) {
                }
            }
            continue;
        }
        if (m.type() != kCall)
            continue;
        ++calls;
        const uint32_t callId = uint32_t(m.take(4));
        m.take(8); // the object
        m.skip(16);
        const uint16_t slot = uint16_t(m.take(2));
        if (g_behaviour == "nest" && (slot == kCallBack || slot == kAdd)) {
            static uint64_t client = 0;
            if (slot == kCallBack)
                client = lentObject(m);
            pending.push_back(callId);
            callBack(client, ourCalls++, IProbe::kIid);
            continue;
        }
        if (g_behaviour == "wrong-iid-nested" && slot == kCallBack) {
            callBack(lentObject(m), ourCalls++, IUnknown::kIid);
            continue;
        }
        if (slot == kPid && calls == 1) {
            Frame pid;
            pid.u8(1), pid.u32(uint32_t(::getpid()));
            if (g_behaviour == "error-info-presence") {
                pid.u8(7);
            } else {
                pid.u8(0);
            }
            if (g_behaviour == "answer-then-exit") {
                // Its reply is whole in the socket as it ends, and the client sees both
                // at once: it is stopped meanwhile, and a child of this server (which
                // holds the channel, so that it is not seen closed) lets it go on.
                const pid_t client = ::getppid();
                ::kill(client, SIGSTOP);
                answerCall(callId, S_OK, pid);
                if (::fork() == 0) {
                    ::usleep(200 * 1000);
                    ::kill(client, SIGCONT);
                    ::sleep(20);
                    ::_exit(0);
                }
                ::_exit(0);
            }
            answerCall(callId, S_OK, pid);
            continue;
        }
        if (slot == kSwap && g_behaviour == "wrong-iid-inout") {
            Frame swapped;
            swapped.u8(1), swapped.mine(kProbeId + 1, IUnknown::kIid), swapped.u8(0);
            answerCall(callId, S_OK, swapped);
            continue;
        }
        if (slot == kEcho && g_behaviour == "malformed-text") {
            Frame text;
            text.u8(1), text.u32(1000), text.u16('x'), text.u8(0);
            answerCall(callId, S_OK, text);
            continue;
        }
        if (slot == kMisbehave && g_behaviour == "fork-then-crash") {
            if (::fork() == 0) {
                // A child that holds the channel and outlives its parent.
                ::sleep(20);
                ::_exit(0);
            }
            ::raise(SIGSEGV);
        }
        if (slot == kMisbehave)
            ::raise(SIGSEGV);
        Frame none;
        none.u8(0);
        answerCall(callId, E_NOTIMPL, none);
    }
}

} // namespace

int main()
{
    g_behaviour = std::getenv("HOSTILE_BEHAVIOUR") ? std::getenv("HOSTILE_BEHAVIOUR") : "";
    if (const char* pidFile = std::getenv("HOSTILE_PID_FILE"))
        std::ofstream(pidFile) << ::getpid() << "\n";
    const Frame hello = helloFields();
    Frame whole;
    whole.u32(uint32_t(1 + hello.bytes.size())), whole.u8(kHello);
    whole.bytes.insert(whole.bytes.end(), hello.bytes.begin(), hello.bytes.end());
    if (g_behaviour == "hello-3-bytes" || g_behaviour == "hello-9-bytes") {
        whole.bytes.resize(g_behaviour == "hello-3-bytes" ? 3 : 9);
        writeAll(whole.bytes);
        sleepForGood();
    }
    if (g_behaviour == "out-of-band-byte") {
        ::send(kChannel, "x", 1, MSG_OOB | MSG_NOSIGNAL);
        sleepForGood();
    }
    writeAll(whole.bytes);
    if (g_behaviour == "describe-flood") {
        for (uint32_t n = 0; n < 200; ++n)
            describe(GUID{0x5EED0000 + n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, 1024, 1000, 1);
    }
    if (g_behaviour == "describe-class-factory")
        describe(IClassFactory::kIid, 5, 2, 1);
    if (g_behaviour == "describe-probe-otherwise")
        describe(IProbe::kIid, 17, 10, 2);
    if (g_behaviour == "silent-at-create") {
        request();
        sleepForGood();
    }
    return serve();
}
