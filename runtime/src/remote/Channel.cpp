#include "Channel.h"

#include "../activation.h"
#include "Proxy.h"

#include <comrt/BStr.h>
#include <comrt/ErrorInfo.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace comrt::remote {

namespace {

constexpr auto kSpin = std::chrono::microseconds(200);

std::string describeEnd(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "ended";
}

// Waits up to `ms` for `pid` to end, then ends it; never leaves a zombie.
// Says how it ended.
std::string reap(pid_t pid, int ms)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
        return describeEnd(status);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return "closed its channel but kept running";
}

} // namespace

Channel::Channel(registry::UniqueFd socket, pid_t server, std::string name)
    : m_socket(std::move(socket)), m_server(server), m_name(std::move(name)), m_thread(std::this_thread::get_id())
{
}

Channel::~Channel() { close(); }

void Channel::close()
{
    if (!m_dead) {
        m_dead = true;
        ::shutdown(m_socket.get(), SHUT_RDWR);
    }
    m_socket.reset();
    // A server that lets its objects go slowly gets a moment, not forever.
    if (m_server > 0)
        m_ending = reap(m_server, 2000);
    m_server = 0;
    auto lent = std::move(m_lent);
    m_lentIds.clear();
}

void Channel::broken(const char* why)
{
    if (m_dead)
        return;
    if (why && m_server > 0)
        std::fprintf(stderr, "comrt: %s: %s\n", m_name.c_str(), why);
    m_dead = true;
    m_socket.reset();
    if (m_server > 0) {
        // Its end closed because it is ending; if it lingers, it is ended.
        m_ending = reap(m_server, 200);
        m_server = 0;
    }
    // What we lent can no longer be released by the peer.
    auto lent = std::move(m_lent);
    m_lentIds.clear();
}

bool Channel::send(std::vector<uint8_t> frame)
{
    if (m_dead)
        return false;
    if (frame.empty()) {
        broken("a message exceeds the channel's frame limit");
        return false;
    }
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(m_socket.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            broken(nullptr);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::vector<uint8_t>> Channel::receive()
{
    if (m_dead)
        return std::nullopt;
    // The peer usually answers within microseconds; sleeping and being woken
    // costs tens of them. So look for a while before blocking.
    const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    for (pollfd p{m_socket.get(), POLLIN, 0}; ::poll(&p, 1, 0) == 0;)
        if (std::chrono::steady_clock::now() >= spinUntil)
            break;
    auto readAll = [&](uint8_t* into, size_t count) {
        size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(m_socket.get(), into + got, count - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t prefix[4];
    if (!readAll(prefix, 4)) {
        broken(nullptr);
        return std::nullopt;
    }
    const uint32_t length =
        uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 | uint32_t{prefix[2]} << 16 | uint32_t{prefix[3]} << 24;
    if (length == 0 || length > kMaxFrame) {
        broken("the peer sent a frame of an impossible length");
        return std::nullopt;
    }
    std::vector<uint8_t> body(length);
    if (!readAll(body.data(), length)) {
        broken(nullptr);
        return std::nullopt;
    }
    return body;
}

std::optional<std::vector<uint8_t>> Channel::awaitReply(uint32_t callId)
{
    for (;;) {
        auto body = receive();
        if (!body)
            return std::nullopt;
        const auto type = static_cast<FrameType>((*body)[0]);
        Reader r = readerAfter(*body, 1);
        if (type == FrameType::Reply) {
            if (r.u32() != callId || !r.ok()) {
                broken("the peer answered a call that was not asked");
                return std::nullopt;
            }
            return body;
        }
        handle(type, r);
        if (m_dead)
            return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> Channel::ask(Writer& request, uint32_t callId)
{
    if (!send(request.finish()))
        return std::nullopt;
    return awaitReply(callId);
}

bool Channel::readWhole(const Reader& r, const char* what)
{
    if (r.ok() && r.atEnd())
        return true;
    broken((std::string("the peer answered ") + what + " with a malformed message").c_str());
    return false;
}

bool Channel::stillThere()
{
    if (m_dead)
        return false;
    pollfd p{m_socket.get(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        broken(nullptr);
    return !m_dead;
}

bool Channel::sayHello()
{
    Writer w(FrameType::Hello);
    w.u32(kMagic);
    w.u16(kVersion);
    w.u32(static_cast<uint32_t>(::getpid()));
    if (!send(w.finish()))
        return false;
    describeAll();
    return !m_dead;
}

void Channel::describeAll()
{
    for (const InterfaceInfo* info : allInterfaces())
        ensureDescribed(info->iid);
}

IUnknown* Channel::partOf(Lent& lent, REFIID iid)
{
    if (const auto part = lent.parts.find(iid); part != lent.parts.end())
        return part->second.get();
    if (lent.lacks.count(iid))
        return nullptr;
    comrt::ComPtr<IUnknown> asked;
    if (FAILED(lent.identity->QueryInterface(iid, asked.putVoid())) || !asked) {
        lent.lacks.insert(iid);
        return nullptr;
    }
    return lent.parts.emplace(iid, std::move(asked)).first->second.get();
}

bool Channel::awaitHello(int timeoutMs, std::string& why)
{
    pollfd p{m_socket.get(), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (n == 0) {
        why = "did not answer within " + std::to_string(timeoutMs / 1000) + " s";
        return false;
    }
    auto body = receive();
    if (!body) {
        why = "ended before it answered";
        return false;
    }
    Reader r = readerAfter(*body, 1);
    const uint32_t magic = r.u32();
    const uint16_t version = r.u16();
    r.u32(); // its process id
    if (static_cast<FrameType>((*body)[0]) != FrameType::Hello || magic != kMagic || !r.ok() || !r.atEnd()) {
        why = "does not speak the runtime's channel protocol";
        broken(nullptr);
        return false;
    }
    if (version != kVersion) {
        why = "speaks channel protocol version " + std::to_string(version) + ", this runtime version " +
              std::to_string(kVersion);
        broken(nullptr);
        return false;
    }
    return true;
}

void Channel::serve(DllGetClassObjectFn fallback)
{
    m_fallback = fallback;
    // The client speaks first: a hello in this very protocol version.
    if (auto body = receive()) {
        Reader r = readerAfter(*body, 1);
        const uint32_t magic = r.u32();
        const uint16_t version = r.u16();
        r.u32(); // its process id
        const bool hello = static_cast<FrameType>((*body)[0]) == FrameType::Hello && magic == kMagic &&
                           version == kVersion && r.ok() && r.atEnd();
        if (!hello) {
            std::fprintf(stderr, "comrt: the client does not speak channel protocol version %u\n", kVersion);
            broken(nullptr);
        }
    }
    while (!m_dead) {
        auto body = receive();
        if (!body)
            break;
        Reader r = readerAfter(*body, 1);
        const auto type = static_cast<FrameType>((*body)[0]);
        if (type == FrameType::Reply || type == FrameType::Hello) {
            std::fprintf(stderr, "comrt: the client sent an answer nobody asked for\n");
            broken(nullptr);
            break;
        }
        handle(type, r);
    }
    // The client went away: everything it held goes now.
    close();
}

void Channel::handle(FrameType type, Reader& r)
{
    switch (type) {
    case FrameType::Describe: handleDescribe(r); return;
    case FrameType::Create: handleCreate(r); return;
    case FrameType::Query: handleQuery(r); return;
    case FrameType::Call: handleCall(r); return;
    case FrameType::Release: handleRelease(r); return;
    default: broken("the peer sent a message of an unknown type"); return;
    }
}

void Channel::reply(Writer& w) { send(w.finish()); }

void Channel::handleDescribe(Reader& r)
{
    const auto d = readDescription(r);
    if (!d || !r.atEnd()) {
        broken("the peer described an interface that cannot be marshalled");
        return;
    }
    // The first description of an interface in this process stays.
    registerInterface(d->iid, d->slotCount, d->methods);
    m_described.insert(d->iid);
}

void Channel::ensureDescribed(REFIID iid)
{
    if (iid == IUnknown::kIid || iid == IDispatch::kIid || m_described.count(iid))
        return;
    const InterfaceInfo* info = findInterface(iid);
    if (!info)
        return;
    m_described.insert(iid);
    for (const COMRT_METHOD& m : info->methods)
        for (uint32_t i = 0; i < m.argCount; ++i)
            if (m.args[i].kind == COMRT_ARG_INTERFACE || m.args[i].kind == COMRT_ARG_INOUT_INTERFACE)
                ensureDescribed(m.args[i].iid);
    Writer w(FrameType::Describe);
    COMRT_INTERFACE d{info->iid, info->slotCount, static_cast<uint32_t>(info->methods.size()), nullptr};
    writeDescription(w, d, info->methods);
    send(w.finish());
}

bool Channel::writeRef(Writer& w, IUnknown* p, REFIID iid)
{
    if (!p) {
        w.u8(static_cast<uint8_t>(RefKind::Null));
        return true;
    }
    if (Proxy* proxy = proxyOf(p); proxy && proxy->channel.get() == this) {
        w.u8(static_cast<uint8_t>(RefKind::Yours));
        w.u64(proxy->remoteId);
        w.guid(iid);
        return true;
    }
    if (!findInterface(iid))
        return false; // the peer could not make a proxy of it
    comrt::ComPtr<IUnknown> identity;
    if (FAILED(p->QueryInterface(IUnknown::kIid, identity.putVoid())) || !identity)
        return false;
    auto [it, fresh] = m_lentIds.emplace(identity.get(), m_nextLent);
    if (fresh)
        m_lent[m_nextLent++].identity = identity;
    Lent& lent = m_lent[it->second];
    if (!lent.parts.count(iid))
        lent.parts.emplace(iid, comrt::ComPtr<IUnknown>(p));
    ++lent.remoteRefs;
    ensureDescribed(iid);
    w.u8(static_cast<uint8_t>(RefKind::Mine));
    w.u64(it->second);
    w.guid(iid);
    // What else it offers among the interfaces both sides know, so that the
    // peer's queries for them need no round trip.
    std::vector<std::pair<GUID, bool>> offers;
    for (const GUID& known : m_described)
        if (known != iid)
            offers.emplace_back(known, partOf(lent, known) != nullptr);
    w.u16(static_cast<uint16_t>(offers.size()));
    for (const auto& [known, offered] : offers) {
        w.guid(known);
        w.u8(offered);
    }
    return true;
}

IUnknown* Channel::readRef(Reader& r)
{
    const auto kind = static_cast<RefKind>(r.u8());
    if (kind == RefKind::Null)
        return nullptr;
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    if (!r.ok())
        return nullptr;
    if (kind == RefKind::Yours) {
        const auto it = m_lent.find(id);
        if (it == m_lent.end()) {
            r.fail();
            return nullptr;
        }
        IUnknown* part = partOf(it->second, iid);
        if (!part) {
            r.fail();
            return nullptr;
        }
        part->AddRef();
        return part;
    }
    const InterfaceInfo* info = findInterface(iid);
    const uint16_t told = r.u16();
    if (kind != RefKind::Mine || !info || told > COMRT_MAX_SLOTS) {
        r.fail();
        return nullptr;
    }
    std::vector<std::pair<GUID, bool>> offers;
    for (uint16_t i = 0; i < told && r.ok(); ++i) {
        const GUID known = r.guid();
        const uint8_t offered = r.u8();
        if (offered > 1)
            r.fail();
        offers.emplace_back(known, offered == 1);
    }
    if (!r.ok())
        return nullptr;
    Proxy*& proxy = m_proxies[id];
    if (!proxy)
        proxy = new Proxy(shared_from_this(), id);
    for (const auto& [known, offered] : offers)
        proxy->offers[known] = offered;
    ++proxy->remoteRefs;
    proxy->addRef();
    return reinterpret_cast<IUnknown*>(proxy->part(*info));
}

void Channel::proxyGone(Proxy& proxy)
{
    m_proxies.erase(proxy.remoteId);
    if (m_dead || proxy.remoteRefs == 0)
        return;
    Writer w(FrameType::Release);
    w.u64(proxy.remoteId);
    w.u32(proxy.remoteRefs);
    send(w.finish());
}

void Channel::handleRelease(Reader& r)
{
    const uint64_t id = r.u64();
    const uint32_t count = r.u32();
    if (!r.ok() || !r.atEnd())
        return broken("the peer sent a malformed release");
    const auto it = m_lent.find(id);
    if (it == m_lent.end())
        return broken("the peer released an object it was not lent");
    Lent& lent = it->second;
    lent.remoteRefs -= std::min(count, lent.remoteRefs);
    if (lent.remoteRefs > 0)
        return;
    // Released after the tables are consistent again: its code may call back.
    Lent gone = std::move(lent);
    m_lentIds.erase(gone.identity.get());
    m_lent.erase(it);
}

void Channel::writeErrorInfo(Writer& w, HRESULT hr)
{
    comrt::ComPtr<IErrorInfo> info;
    if (FAILED(hr) && GetErrorInfo(0, info.put()) == S_OK && info) {
        comrt::BStr description, source;
        GUID guid{};
        info->GetDescription(description.put());
        info->GetSource(source.put());
        info->GetGUID(&guid);
        w.u8(1);
        w.text(description.view());
        w.text(source.view());
        w.guid(guid);
        return;
    }
    w.u8(0);
}

void Channel::readErrorInfo(Reader& r)
{
    if (r.u8() != 1)
        return;
    const auto description = r.text();
    const auto source = r.text();
    const GUID guid = r.guid();
    if (!r.ok())
        return;
    comrt::ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.put())))
        return;
    create->SetDescription(const_cast<LPOLESTR>(description.value_or(u"").c_str()));
    create->SetSource(const_cast<LPOLESTR>(source.value_or(u"").c_str()));
    create->SetGUID(guid);
    comrt::ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.as(info)))
        SetErrorInfo(0, info.get());
}

HRESULT Channel::create(REFCLSID clsid, REFIID iid, void** out)
{
    *out = nullptr;
    if (!onItsThread())
        return RPC_E_WRONG_THREAD;
    if (m_dead)
        return CO_E_SERVER_EXEC_FAILURE;
    if (!findInterface(iid))
        return E_NOINTERFACE; // no proxy could be made for it
    ensureDescribed(iid);
    const uint32_t callId = m_nextCall++;
    Writer w(FrameType::Create);
    w.u32(callId);
    w.guid(clsid);
    w.guid(iid);
    const auto body = ask(w, callId);
    if (!body)
        return CO_E_SERVER_EXEC_FAILURE;
    Reader r = readerAfter(*body, 5);
    const HRESULT hr = r.i32();
    IUnknown* object = readRef(r);
    readErrorInfo(r);
    if (!readWhole(r, "a creation")) {
        if (object)
            object->Release();
        return CO_E_SERVER_EXEC_FAILURE;
    }
    *out = object;
    return SUCCEEDED(hr) && !object ? E_UNEXPECTED : hr;
}

void Channel::handleCreate(Reader& r)
{
    const uint32_t callId = r.u32();
    const GUID clsid = r.guid();
    const GUID iid = r.guid();
    if (!r.ok() || !r.atEnd())
        return broken("the client asked for a creation in a malformed message");
    SetErrorInfo(0, nullptr);
    comrt::ComPtr<IClassFactory> factory;
    HRESULT hr = registeredClassObject(clsid, IClassFactory::kIid, factory.putVoid());
    if (hr == REGDB_E_CLASSNOTREG && m_fallback) {
        try {
            hr = m_fallback(clsid, IClassFactory::kIid, factory.putVoid());
        } catch (...) {
            hr = CO_E_ERRORINDLL; // a plugin must not throw across its entry point
        }
    }
    comrt::ComPtr<IUnknown> object;
    if (SUCCEEDED(hr))
        hr = factory ? factory->CreateInstance(nullptr, iid, object.putVoid()) : CO_E_ERRORINDLL;
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    if (SUCCEEDED(hr) && !writeRef(w, object.get(), iid)) {
        Writer refused(FrameType::Reply);
        refused.u32(callId);
        refused.i32(E_NOINTERFACE);
        refused.u8(static_cast<uint8_t>(RefKind::Null));
        refused.u8(0);
        return reply(refused);
    }
    if (FAILED(hr))
        w.u8(static_cast<uint8_t>(RefKind::Null));
    writeErrorInfo(w, hr);
    reply(w);
}

HRESULT Channel::query(Proxy& proxy, const InterfaceInfo& info)
{
    if (!onItsThread())
        return RPC_E_WRONG_THREAD;
    if (m_dead)
        return RPC_E_DISCONNECTED;
    ensureDescribed(info.iid);
    const uint32_t callId = m_nextCall++;
    Writer w(FrameType::Query);
    w.u32(callId);
    w.u64(proxy.remoteId);
    w.guid(info.iid);
    const auto body = ask(w, callId);
    if (!body)
        return RPC_E_SERVER_DIED;
    Reader r = readerAfter(*body, 5);
    const HRESULT hr = r.i32();
    return readWhole(r, "a query") ? hr : RPC_E_DISCONNECTED;
}

void Channel::handleQuery(Reader& r)
{
    const uint32_t callId = r.u32();
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    if (!r.ok() || !r.atEnd())
        return broken("the peer asked a query in a malformed message");
    HRESULT hr = RPC_E_DISCONNECTED;
    if (const auto it = m_lent.find(id); it != m_lent.end())
        hr = partOf(it->second, iid) ? S_OK : E_NOINTERFACE;
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    reply(w);
}

} // namespace comrt::remote
