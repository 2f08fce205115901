// A channel's frames over its socket: sending and receiving them whole, the
// waits and their bounds, the peer's death, and the dispatch of what it asks.
#include "Channel.h"
#include "../apartment.h"
#include "ProcessWords.h"

#include <comrt/ErrorInfo.h>
#include <pintext/Utf.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace comrt::remote {

namespace {

// How long a wait for the peer looks before it blocks. Measured on 2 cores
// (bench/run pinned with taskset, medians of 3; "loaded": two busy loops beside):
//
//                                 quiet                     loaded
//   per wait:            spin 200 / 50 / 0 / yield   spin 200 / 50 / 0 / yield
//   test, out of process   1163 / 1222 / 1603 / 1629   3766 / 6086 / 4794 / 48040 µs
//   one marshalled call    25.6 / 28.7 / 44.5 / 29.8    575 /  200 /   66 /  2844 µs
//   test, Wine host        4778 / 4246 / 3287 / 5278  21934 /27761 /29738 / 34921 µs
//
// Spinning halves a call on a quiet machine, where the peer answers in tens of
// microseconds; on a loaded one it takes the core the peer needs (a call 575 µs
// against 66 µs blocked), and yielding in the loop is worse still. So a wait
// spins only while the peer's last message came within the spin (then 27.9 µs
// quiet, 303 µs loaded). A Wine host's channel never spins: there the host and
// Wine's server process share the two cores with the client, and any spin
// costs the test more than it saves.
constexpr auto kSpin = std::chrono::microseconds(200);

// Every frame of this process's channels, by kind, for CoGetFrameCounts.
std::atomic<ULONG> g_sent[8];
std::atomic<ULONG> g_received[8];

void count(std::atomic<ULONG> (&counts)[8], uint8_t kind) { ++counts[kind < 8 ? kind : 0]; }
// How often a wait looks whether the server was stopped.
constexpr int kWatchMs = 250;
// How often a waiting call asks the thread's message filter.
constexpr int kFilterMs = 50;

// Whether `pid` is stopped by a signal (not by a debugger, which may hold it as long as it likes).
bool stopped(pid_t pid)
{
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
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
        m_endedByItself = true;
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
            if (!said.empty()) {
                m_ending = said;
                m_saidLastWords = true;
            }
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
    count(g_sent, frame[4]);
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
            m_cancelled = waited == Wait::Cancelled;
            broken(waited == Wait::Stopped     ? "was stopped for " + std::to_string(kStoppedBound.count()) + " s"
                   : waited == Wait::Cancelled ? std::string("was ended: the caller cancelled the call")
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
    IMessageFilter* const filter = threadMessageFilter();
    const auto waitStarted = Clock::now();
    for (;;) {
        int slice = deadline ? msUntil(*deadline) : -1;
        if (m_server > 0)
            slice = slice < 0 ? kWatchMs : std::min(slice, kWatchMs);
        if (filter)
            slice = slice < 0 ? kFilterMs : std::min(slice, kFilterMs);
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
        if (filter && n == 0) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - waitStarted).count();
            if (filter->MessagePending(nullptr, static_cast<DWORD>(waited),
                                       m_nesting > 0 ? PENDINGTYPE_NESTED : PENDINGTYPE_TOPLEVEL) ==
                PENDINGMSG_CANCELCALL)
                return Wait::Cancelled;
        }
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
    const auto waitStarted = Clock::now();
    if (m_spin && m_spinNext) {
        pollfd p[2] = {{m_socket.get(), POLLIN, 0}, {m_serverFd.get(), POLLIN, 0}};
        while (::poll(p, m_serverFd ? 2 : 1, 0) == 0 && Clock::now() < waitStarted + kSpin) {
        }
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
            case Wait::Cancelled:
                m_cancelled = true;
                broken("was ended: the caller cancelled the call");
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
    count(g_received, body[0]);
    m_spinNext = Clock::now() - waitStarted < kSpin;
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

} // namespace comrt::remote

HRESULT CoGetFrameCounts(COMRT_FRAME_COUNTS* counts) noexcept
{
    if (!counts)
        return E_POINTER;
    for (size_t kind = 0; kind < 8; ++kind) {
        counts->sent[kind] = comrt::remote::g_sent[kind];
        counts->received[kind] = comrt::remote::g_received[kind];
    }
    return S_OK;
}
