#include "Channel.h"

#include "../activation.h"
#include "Proxy.h"

#include <comrt/BStr.h>
#include <comrt/ErrorInfo.h>
#include <pintext/Utf.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace comrt::remote {

namespace {

constexpr auto kSpin = std::chrono::microseconds(200);
// How often a wait looks whether the server was stopped.
constexpr int kWatchMs = 250;

std::string describeEnd(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(signal);
        const std::string name = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
        if (signal == SIGABRT)
            return "aborted (" + name + ")";
        if (signal == SIGKILL)
            return "was killed (" + name + ")";
        return "was killed by " + name + " (" + strsignal(signal) + ")";
    }
    return "ended";
}

// Whether `pid` is stopped by a signal (not by a debugger, which may hold it as long as it likes).
bool stopped(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

int msUntil(Clock::time_point when)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

} // namespace

HRESULT Channel::failed(HRESULT status, const std::string& during)
{
    std::string why = m_name + " " + (m_ending.empty() ? m_why : m_ending);
    if (!why.empty())
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    return publishError(status, pintext::fromUtf8(why + " during " + during), u"comrt");
}

Channel::Channel(registry::UniqueFd socket, Side side, pid_t server, std::string name)
    : m_socket(std::move(socket)), m_side(side), m_server(server), m_name(std::move(name)),
      m_thread(std::this_thread::get_id())
{
    if (m_server > 0)
        m_serverFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, m_server, 0)));
}

Channel::~Channel() { close(); }

const InterfaceInfo* Channel::interfaceFor(REFIID iid) const
{
    if (const InterfaceInfo* own = findInterface(iid))
        return own;
    if (m_side == Side::Server)
        if (const auto it = m_peerInterfaces.find(iid); it != m_peerInterfaces.end())
            return it->second.get();
    return nullptr;
}

// Waits up to `graceMs` for the server to end, then ends it and whatever of
// its process group is left (children of a connector's that hold the channel);
// never leaves a zombie. Says how it ended.
void Channel::endServer(int graceMs)
{
    if (m_server <= 0)
        return;
    if (m_serverFd) {
        pollfd p{m_serverFd.get(), POLLIN, 0};
        while (::poll(&p, 1, graceMs) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    if (::waitpid(m_server, &status, WNOHANG) == m_server) {
        m_ending = describeEnd(status);
    } else {
        ::kill(m_server, SIGKILL);
        while (::waitpid(m_server, &status, 0) < 0 && errno == EINTR) {
        }
        m_ending = m_why.empty() ? "closed its channel but kept running" : m_why;
    }
    // The group is the server's own (it was made its leader when started).
    ::kill(-m_server, SIGKILL);
    m_server = 0;
    m_serverFd.reset();
    if (m_lastWords) {
        char words[512];
        const ssize_t n = ::recv(m_lastWords.get(), words, sizeof words - 1, MSG_DONTWAIT);
        if (n > 0) {
            std::string said(words, static_cast<size_t>(n));
            while (!said.empty() && (said.back() == '\n' || said.back() == '\0'))
                said.pop_back();
            if (!said.empty())
                m_ending = said;
        }
        m_lastWords.reset();
    }
}

void Channel::close()
{
    if (!m_dead) {
        m_dead = true;
        ::shutdown(m_socket.get(), SHUT_RDWR);
    }
    m_socket.reset();
    // A server that lets its objects go slowly gets a moment, not forever; one
    // that never answered (a Wine host still booting, started ahead) has none to let go.
    endServer(m_greeted ? 2000 : 0);
    auto lent = std::move(m_lent);
    m_lentIds.clear();
}

void Channel::broken(const std::string& why)
{
    if (m_dead)
        return;
    m_why = why;
    if (!why.empty() && m_server > 0 && m_greeted) // before, whoever started it says why
        std::fprintf(stderr, "comrt: %s %s\n", m_name.c_str(), why.c_str());
    m_dead = true;
    m_socket.reset();
    // Its end closed because it is ending; if it lingers, it is ended.
    endServer(200);
    // What we lent can no longer be released by the peer.
    auto lent = std::move(m_lent);
    m_lentIds.clear();
}

bool Channel::send(std::vector<uint8_t> frame)
{
    m_sentPart = false;
    if (m_dead)
        return false;
    if (frame.empty()) {
        broken("was to get a message past the channel's frame limit");
        return false;
    }
    // Without blocking: a server that stops reading must not hold this side past its own end.
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(m_socket.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            const Wait waited = wait(POLLOUT, {});
            if (waited == Wait::Ready)
                continue;
            m_sentPart = sent > 0;
            broken(waited == Wait::Stopped ? "was stopped for " + std::to_string(kStoppedBound.count()) + " s"
                                           : std::string());
            return false;
        }
        m_sentPart = sent > 0;
        broken({});
        return false;
    }
    return true;
}

Channel::Wait Channel::wait(short events, Deadline deadline)
{
    pollfd p[2] = {{m_socket.get(), events, 0}, {m_serverFd.get(), POLLIN, 0}};
    const nfds_t count = m_serverFd ? 2 : 1;
    // When the server was first seen stopped (by a debugger, or SIGSTOP); none while it runs.
    bool seenStopped = false;
    Clock::time_point stoppedSince{};
    for (;;) {
        int slice = deadline ? msUntil(*deadline) : -1;
        if (m_server > 0)
            slice = slice < 0 ? kWatchMs : std::min(slice, kWatchMs);
        const int n = ::poll(p, count, slice);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Wait::Gone;
        // What the server wrote before it ended is read first: a reply that came
        // whole answers its call. Then its end counts, although a child it left
        // behind may still hold the socket.
        if (p[0].revents & events)
            return Wait::Ready;
        if (count == 2 && p[1].revents)
            return Wait::Gone;
        if (p[0].revents)
            return Wait::Ready;
        const auto now = Clock::now();
        if (deadline && now >= *deadline)
            return Wait::TimedOut;
        if (m_server > 0 && stopped(m_server)) {
            if (!seenStopped)
                stoppedSince = now;
            else if (now - stoppedSince >= kStoppedBound)
                return Wait::Stopped;
            seenStopped = true;
        } else {
            seenStopped = false;
        }
    }
}

std::optional<std::vector<uint8_t>> Channel::receive(Deadline deadline)
{
    if (m_dead)
        return std::nullopt;
    // The peer usually answers within microseconds; sleeping and being woken
    // costs tens of them. So look for a while before blocking.
    const auto spinUntil = Clock::now() + kSpin;
    pollfd p[2] = {{m_socket.get(), POLLIN, 0}, {m_serverFd.get(), POLLIN, 0}};
    while (::poll(p, m_serverFd ? 2 : 1, 0) == 0 && Clock::now() < spinUntil) {
    }
    bool begun = false;
    auto readAll = [&](uint8_t* into, size_t count) {
        size_t got = 0;
        while (got < count) {
            // Once a message has begun, a live peer sends the rest at once.
            Deadline until = deadline;
            if (begun && (!until || *until > Clock::now() + kFrameBound))
                until = Clock::now() + kFrameBound;
            switch (wait(POLLIN, until)) {
            case Wait::Ready: break;
            case Wait::Gone: broken({}); return false;
            case Wait::Stopped: broken("was stopped for " + std::to_string(kStoppedBound.count()) + " s"); return false;
            case Wait::TimedOut:
                broken(begun ? "sent a part of a message and then nothing" : "did not answer in time");
                return false;
            }
            const ssize_t n = ::recv(m_socket.get(), into + got, count - got, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                broken({});
                return false;
            }
            got += static_cast<size_t>(n);
            begun = true;
        }
        return true;
    };
    uint8_t prefix[4];
    if (!readAll(prefix, 4))
        return std::nullopt;
    const uint32_t length =
        uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 | uint32_t{prefix[2]} << 16 | uint32_t{prefix[3]} << 24;
    if (length == 0 || length > kMaxFrame) {
        broken("sent a message of an impossible length");
        return std::nullopt;
    }
    std::vector<uint8_t> body(length);
    if (!readAll(body.data(), length))
        return std::nullopt;
    return body;
}

std::optional<std::vector<uint8_t>> Channel::awaitReply(uint32_t callId, Deadline deadline)
{
    for (;;) {
        auto body = receive(deadline);
        if (!body)
            return std::nullopt;
        const auto type = static_cast<FrameType>((*body)[0]);
        Reader r = readerAfter(*body, 1);
        if (type == FrameType::Reply) {
            if (r.u32() != callId || !r.ok()) {
                broken("answered a call that was not asked");
                return std::nullopt;
            }
            return body;
        }
        if (type == FrameType::Hello) {
            broken("said hello twice");
            return std::nullopt;
        }
        handle(type, r);
        if (m_dead)
            return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> Channel::ask(Writer& request, uint32_t callId, Deadline deadline)
{
    if (!send(request.finish()))
        return std::nullopt;
    return awaitReply(callId, deadline);
}

bool Channel::readWhole(const Reader& r, const char* what)
{
    if (r.ok() && r.atEnd())
        return true;
    broken(std::string("answered ") + what + " with a malformed message");
    return false;
}

bool Channel::stillThere()
{
    if (m_dead)
        return false;
    // A hang-up, not a peer that only stopped writing: what it said before is still to be read.
    pollfd p[2] = {{m_socket.get(), 0, 0}, {m_serverFd.get(), POLLIN, 0}};
    const nfds_t count = m_serverFd ? 2 : 1;
    if (::poll(p, count, 0) > 0 && ((p[0].revents & (POLLHUP | POLLERR)) || (count == 2 && p[1].revents)))
        broken({});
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

bool Channel::awaitHello(Clock::duration bound, std::string& why)
{
    // The whole hello within the bound: a peer that sends a part of it and stops is not waited for.
    auto body = receive(Clock::now() + bound);
    if (!body) {
        why = m_why.empty() ? "ended before it answered" : m_why;
        return false;
    }
    Reader r = readerAfter(*body, 1);
    const uint32_t magic = r.u32();
    const uint16_t version = r.u16();
    r.u32(); // its process id
    if (static_cast<FrameType>((*body)[0]) != FrameType::Hello || magic != kMagic || !r.ok() || !r.atEnd()) {
        why = "does not speak the runtime's channel protocol";
        broken(why);
        return false;
    }
    if (version != kVersion) {
        why = "speaks channel protocol version " + std::to_string(version) + ", this runtime version " +
              std::to_string(kVersion);
        broken(why);
        return false;
    }
    m_greeted = true;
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
            broken({});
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
            broken({});
            break;
        }
        handle(type, r);
    }
    // The client went away: everything it held goes now.
    close();
}

void Channel::handle(FrameType type, Reader& r)
{
    const bool request = type == FrameType::Create || type == FrameType::Query || type == FrameType::Call;
    if (request && m_nesting >= kMaxNesting) {
        // Calls inside calls without end would end this process; the innermost one fails instead.
        const uint32_t callId = r.u32();
        if (!r.ok())
            return broken("sent a malformed message");
        return refuse(type, callId, RPC_E_CALL_REJECTED);
    }
    ++m_nesting;
    switch (type) {
    case FrameType::Describe: handleDescribe(r); break;
    case FrameType::Create: handleCreate(r); break;
    case FrameType::Query: handleQuery(r); break;
    case FrameType::Call: handleCall(r); break;
    case FrameType::Release: handleRelease(r); break;
    default: broken("sent a message of an unknown type"); break;
    }
    --m_nesting;
}

void Channel::refuse(FrameType type, uint32_t callId, HRESULT hr)
{
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    if (type == FrameType::Create)
        w.u8(static_cast<uint8_t>(RefKind::Null));
    if (type == FrameType::Call)
        w.u8(0); // it did not run: no out-arguments follow
    if (type != FrameType::Query)
        w.u8(0); // no error information
    reply(w);
}

void Channel::reply(Writer& w) { send(w.finish()); }

void Channel::handleDescribe(Reader& r)
{
    const auto d = readDescription(r);
    if (!d || !r.atEnd())
        return broken("described an interface that cannot be marshalled");
    if (d->iid == IUnknown::kIid || d->iid == IDispatch::kIid || m_peerInterfaces.count(d->iid))
        return broken("described an interface twice or a built-in one");
    if (m_peerInterfaces.size() >= kMaxPeerInterfaces || m_peerMethods + d->methods.size() > kMaxPeerMethods)
        return broken("described more interfaces than a channel takes");
    m_peerMethods += d->methods.size();
    if (const InterfaceInfo* own = findInterface(d->iid)) {
        // Both know it: they must agree on every slot, or calls would be read as what they are not.
        if (!sameDescription(*own, d->slotCount, d->methods))
            return broken("described " + toString(d->iid) + " unlike this process declares it");
        m_peerInterfaces.emplace(d->iid, nullptr);
        m_described.insert(d->iid);
        return;
    }
    if (m_side == Side::Client) {
        // A server's description only says that it offers the interface: the
        // client marshals nothing it did not declare itself.
        m_peerInterfaces.emplace(d->iid, nullptr);
        return;
    }
    auto info = buildInterface(d->iid, d->slotCount, d->methods);
    if (!info)
        return broken("described an interface that cannot be marshalled here");
    m_peerInterfaces.emplace(d->iid, std::move(info));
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
    if (!interfaceFor(iid))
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

IUnknown* Channel::readRef(Reader& r, REFIID expected)
{
    const auto kind = static_cast<RefKind>(r.u8());
    if (!r.ok() || kind == RefKind::Null)
        return nullptr;
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    // A reference must be to what was asked for: made into anything else, its
    // first call would run past the end of another interface's table.
    if (!r.ok() || (kind != RefKind::Yours && kind != RefKind::Mine) || iid != expected) {
        r.fail();
        return nullptr;
    }
    if (kind == RefKind::Yours) {
        const auto it = m_lent.find(id);
        IUnknown* part = it == m_lent.end() ? nullptr : partOf(it->second, iid);
        if (!part) {
            r.fail();
            return nullptr;
        }
        part->AddRef();
        return part;
    }
    const InterfaceInfo* info = interfaceFor(iid);
    const uint16_t told = r.u16();
    if (!info || told > COMRT_MAX_SLOTS) {
        r.fail();
        return nullptr;
    }
    std::vector<std::pair<GUID, bool>> offers;
    for (uint16_t i = 0; i < told && r.ok(); ++i) {
        const GUID known = r.guid();
        const bool offered = r.flag();
        // Only what this side could marshal is worth keeping.
        if (interfaceFor(known))
            offers.emplace_back(known, offered);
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
        return broken("sent a malformed release");
    const auto it = m_lent.find(id);
    if (it == m_lent.end())
        return broken("released an object it was not lent");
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

comrt::ComPtr<IErrorInfo> Channel::readErrorInfo(Reader& r)
{
    if (!r.flag())
        return {};
    const auto description = r.text();
    const auto source = r.text();
    const GUID guid = r.guid();
    comrt::ComPtr<ICreateErrorInfo> create;
    if (!r.ok() || FAILED(CreateErrorInfo(create.put())))
        return {};
    create->SetDescription(const_cast<LPOLESTR>(description.value_or(u"").c_str()));
    create->SetSource(const_cast<LPOLESTR>(source.value_or(u"").c_str()));
    create->SetGUID(guid);
    comrt::ComPtr<IErrorInfo> info;
    create.as(info);
    return info;
}

HRESULT Channel::create(REFCLSID clsid, REFIID iid, void** out)
{
    *out = nullptr;
    if (!onItsThread())
        return RPC_E_WRONG_THREAD;
    if (!stillThere())
        return CO_E_SERVER_EXEC_FAILURE;
    if (!interfaceFor(iid))
        return E_NOINTERFACE; // no proxy could be made for it
    ensureDescribed(iid);
    const uint32_t callId = m_nextCall++;
    Writer w(FrameType::Create);
    w.u32(callId);
    w.guid(clsid);
    w.guid(iid);
    const auto body = ask(w, callId, Clock::now() + kCreateBound);
    auto failed = [&] { return Channel::failed(CO_E_SERVER_EXEC_FAILURE, "the creation of " + toString(clsid)); };
    if (!body)
        return failed();
    Reader r = readerAfter(*body, 5);
    const HRESULT hr = r.i32();
    auto object = comrt::ComPtr<IUnknown>::attach(readRef(r, iid));
    const auto info = readErrorInfo(r);
    if (!readWhole(r, "a creation"))
        return failed();
    if (FAILED(hr) && object) {
        broken("failed a creation and handed out an object all the same");
        return failed();
    }
    if (info)
        SetErrorInfo(0, info.get());
    if (SUCCEEDED(hr) && !object)
        return E_UNEXPECTED;
    *out = object.detach();
    return hr;
}

void Channel::handleCreate(Reader& r)
{
    const uint32_t callId = r.u32();
    const GUID clsid = r.guid();
    const GUID iid = r.guid();
    if (!r.ok() || !r.atEnd())
        return broken("asked for a creation in a malformed message");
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
    if (SUCCEEDED(hr) && !object)
        hr = E_UNEXPECTED;
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    if (SUCCEEDED(hr) && !writeRef(w, object.get(), iid))
        return refuse(FrameType::Create, callId, E_NOINTERFACE);
    if (FAILED(hr))
        w.u8(static_cast<uint8_t>(RefKind::Null));
    writeErrorInfo(w, hr);
    reply(w);
}

HRESULT Channel::query(Proxy& proxy, const InterfaceInfo& info)
{
    if (!onItsThread())
        return RPC_E_WRONG_THREAD;
    if (!stillThere())
        return RPC_S_SERVER_UNAVAILABLE;
    ensureDescribed(info.iid);
    const uint32_t callId = m_nextCall++;
    Writer w(FrameType::Query);
    w.u32(callId);
    w.u64(proxy.remoteId);
    w.guid(info.iid);
    if (!send(w.finish()))
        return m_sentPart ? failed(RPC_S_CALL_FAILED_DNE, "a query for " + interfaceName(info.iid))
                          : RPC_S_SERVER_UNAVAILABLE;
    const auto body = awaitReply(callId, {});
    if (!body)
        return failed(RPC_S_CALL_FAILED, "a query for " + interfaceName(info.iid));
    Reader r = readerAfter(*body, 5);
    const HRESULT hr = r.i32();
    return readWhole(r, "a query") ? hr : failed(RPC_S_CALL_FAILED, "a query for " + interfaceName(info.iid));
}

void Channel::handleQuery(Reader& r)
{
    const uint32_t callId = r.u32();
    const uint64_t id = r.u64();
    const GUID iid = r.guid();
    if (!r.ok() || !r.atEnd())
        return broken("asked a query in a malformed message");
    HRESULT hr = RPC_E_DISCONNECTED;
    if (const auto it = m_lent.find(id); it != m_lent.end())
        hr = partOf(it->second, iid) ? S_OK : E_NOINTERFACE;
    Writer w(FrameType::Reply);
    w.u32(callId);
    w.i32(hr);
    reply(w);
}

} // namespace comrt::remote
