// pinpad-sim: plays a payment terminal over loopback TCP and a pseudo-terminal.
#include "Options.h"

#include <pinwire/Frame.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace sim;
using Clock = std::chrono::steady_clock;

namespace {

// Lets a signal end the poll in main: the handler writes to [1] and main polls [0]. It is global
// because a handler gets no context. Main never reads the byte, since the first one ends the loop.
int g_stopPipe[2] = {-1, -1};

// Does no more than write, which is allowed in a signal handler. The byte stays in the pipe, so a
// signal that arrives just before poll still wakes it.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &byte, 1);
}

// Bytes the terminal sends when their time comes.
struct Timed {
    std::vector<uint8_t> bytes;
    Clock::time_point at;
};

// One line to a connector: an accepted socket, or the master of the pseudo-terminal. Destroying a
// Peer does not close fd; main does that and sets fd to -1 to mark the entry for removal.
struct Peer {
    int fd = -1;
    bool socket = true;
    // Bytes received but not yet decoded: perhaps part of a request, perhaps several.
    std::vector<uint8_t> input;
    std::deque<Timed> pending; // in the order they go out
    bool hangUpAfter = false;  // once the pending bytes went
    // A socket peer that completes no request by then is dropped: idle or trickling.
    Clock::time_point dropAt = Clock::time_point::max();
};

// Flushes each line, because stdout into a file or pipe is buffered in blocks and a reader waiting
// for the port or path would not see it.
void say(const char* format, auto... args)
{
    std::printf(format, args...);
    std::fflush(stdout);
}

// Exits the process when it cannot listen, so the caller always gets an open descriptor.
int listenTcp(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Lets a restarted simulator bind a fixed port while old connections on it are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // loopback only, never another interface
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        std::fprintf(stderr, "pinpad-sim: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        std::exit(1);
    }
    // Asks for the port really bound: with port 0 the kernel picks it during bind.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    say("tcp 127.0.0.1:%d\n", ntohs(address.sin_port));
    return fd;
}

// Without raw mode the terminal driver would echo bytes, translate CR and hold input back until a
// line end, which would spoil binary frames.
void makeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
}

// Returns the master; `keepOpen` holds the slave so that reads never see EIO
// while no connector has the line open.
int openPty(const std::string& link, int& keepOpen)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "pinpad-sim: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
        std::exit(1);
    }
    // Copied at once, since ptsname returns a static buffer.
    const std::string path = ::ptsname(master);
    keepOpen = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    makeRaw(keepOpen);
    if (!link.empty()) {
        struct stat st {};
        // lstat looks at the link itself, so a link whose target is gone still counts as one and
        // is replaced.
        if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "pinpad-sim: %s exists and is not a symbolic link; left alone\n", link.c_str());
            std::exit(1);
        }
        ::unlink(link.c_str());
        // symlink never overwrites, hence the unlink before it.
        if (::symlink(path.c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "pinpad-sim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
            std::exit(1);
        }
    }
    // Printed last, so whoever reads this line finds the link in place and the line raw.
    say("pty %s\n", path.c_str());
    return master;
}

// Handles what has arrived from a peer; false when the peer is to be dropped.
bool serve(const Options& o, Peer& peer, const char* via, int& count)
{
    // One read can bring several requests, so decoding goes on until the rest is incomplete; that
    // rest stays in peer.input for the next read.
    for (;;) {
        const auto decoded = pinwire::decode(peer.input);
        if (decoded.status == pinwire::DecodeStatus::NeedMore)
            return true;
        // Counts across all peers and includes refused input. Only request #1 of the whole run is
        // passed to playFor as the first.
        ++count;
        if (decoded.status != pinwire::DecodeStatus::Ok || decoded.message.type != pinwire::MessageType::Request) {
            say("request #%d via %s: refused: %s\n", count, via,
                decoded.reason.empty() ? "not a request" : decoded.reason.c_str());
            // After bad bytes nothing tells where the next frame starts, so all input is
            // discarded. A socket is then dropped, along with answers still pending; the
            // pseudo-terminal carries on.
            peer.input.clear();
            return !peer.socket;
        }
        peer.input.erase(peer.input.begin(), peer.input.begin() + static_cast<long>(decoded.consumed));
        // Only a complete request moves the deadline, not each byte. With --idle-timeout 300, a
        // peer sending one byte every 100 ms is still dropped after about 300 ms.
        if (peer.socket)
            peer.dropAt = Clock::now() + std::chrono::milliseconds(o.idleTimeoutMs);
        const auto& request = decoded.message.request;
        const auto answer = answerTo(o, request);
        const Play play = playFor(o, answer, count == 1);
        // A pseudo-terminal is not hung up, so its line of output says what happens there instead.
        const char* what = !peer.socket && play.hangUp && play.pieces.empty() ? "silent"
                           : !peer.socket && o.fault == Fault::PartialClose   ? "part of an answer, then silent"
                                                                              : play.what;
        // The terminal id is shown bounded: a peer chooses its length.
        const std::string terminal = request.terminalId.substr(0, 64) + (request.terminalId.size() > 64 ? "..." : "");
        int32_t status = answer.status; // what was sent: an oversized answer went as an error
        if (const auto sent = pinwire::decode(encodeAnswer(answer)); sent.status == pinwire::DecodeStatus::Ok)
            status = sent.message.response.status;
        say("request #%d via %s: operation %d, terminal \"%s\" -> %s, status %d\n", count, via, request.operationCode,
            terminal.c_str(), what, status);
        // A terminal answers in order: no answer overtakes one still waiting on this line.
        auto at = peer.pending.empty() ? Clock::now() : std::max(Clock::now(), peer.pending.back().at);
        // Pauses add up: pieces with afterMs 0, 300 and 300 go out 0, 300 and 600 ms after the
        // starting time. A play without pieces queues nothing, and the peer hears nothing.
        for (const Piece& piece : play.pieces) {
            at += std::chrono::milliseconds(piece.afterMs);
            peer.pending.push_back({piece.bytes, at});
        }
        // With nothing queued the hang-up is immediate; otherwise flushReply reports it once the
        // queue is empty.
        if (play.hangUp && peer.socket) {
            if (peer.pending.empty())
                return false;
            peer.hangUpAfter = true;
        }
    }
}

// A read or a write as it came and went, for a test to hold beside what a recorder saw.
void logBytes(const Options& o, const char* direction, const Peer& peer, const uint8_t* bytes, size_t size)
{
    if (!o.logBytes || size == 0)
        return;
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        // Room for two hex digits and the terminating zero.
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += digits;
    }
    say("%s %s %s\n", direction, peer.socket ? "tcp" : "pty", hex.c_str());
}

// Sends what is due; false when the peer is to be dropped (it hangs up, or went away).
bool flushReply(const Options& o, Peer& peer)
{
    // Looking at the front is enough, because serve queues times that never decrease.
    while (!peer.pending.empty() && Clock::now() >= peer.pending.front().at) {
        const std::vector<uint8_t>& bytes = peer.pending.front().bytes;
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send works only on sockets, so the pseudo-terminal needs write. MSG_NOSIGNAL turns a
            // vanished peer into an error return.
            const ssize_t n = peer.socket ? ::send(peer.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)
                                          : ::write(peer.fd, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                break; // the peer went away or is full; the answer is dropped like a lost line
            // Logged per write, so a piece that takes two writes gives two lines.
            logBytes(o, "out", peer, bytes.data() + sent, static_cast<size_t>(n));
            sent += static_cast<size_t>(n);
        }
        peer.pending.pop_front();
    }
    return !(peer.hangUpAfter && peer.pending.empty());
}

// Milliseconds for poll, rounded up: 2.7 ms left is cut to 2 and becomes 3, so poll does not
// return just before the time. A time already past gives 0. The caller handles time_point::max()
// itself.
int msUntil(Clock::time_point t)
{
    return static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1));
}

} // namespace

int main(int argc, char** argv)
{
    const Parsed parsed = parseOptions(argc, argv);
    if (!parsed.options) {
        std::fputs(parsed.message.c_str(), parsed.exitCode ? stderr : stdout);
        if (parsed.exitCode)
            std::fputc('\n', stderr);
        return parsed.exitCode;
    }
    const Options& o = *parsed.options;

    // The pipe must exist before the handlers are installed, as they write to it.
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = o.tcpPort ? listenTcp(*o.tcpPort) : -1;
    int keepOpen = -1;
    std::vector<Peer> peers;
    // The pseudo-terminal becomes peers[0] and stays for the whole run: the steps that drop a peer
    // apply to sockets only.
    if (o.pty)
        peers.push_back({openPty(o.link, keepOpen), false, {}, {}, false, Clock::time_point::max()});

    const auto stopAt =
        o.lifetimeSeconds ? Clock::now() + std::chrono::seconds(o.lifetimeSeconds) : Clock::time_point::max();
    // When descriptors run out, accepting waits a moment instead of spinning on the error.
    auto acceptAgainAt = Clock::time_point::min();
    int count = 0;
    for (;;) {
        // The pseudo-terminal takes none of the --max-peers slots.
        const auto socketPeers = std::count_if(peers.begin(), peers.end(), [](const Peer& p) { return p.socket; });
        // At the cap, new peers wait in the listen queue until a slot is free.
        const bool accepting = listener >= 0 && socketPeers < o.maxPeers && Clock::now() >= acceptAgainAt;
        // Rebuilt every round as the stop pipe, the listener if accepting, then the peers in
        // order; fds[firstPeer + i] belongs to peers[i].
        std::vector<pollfd> fds = {{g_stopPipe[0], POLLIN, 0}};
        if (accepting)
            fds.push_back({listener, POLLIN, 0});
        const size_t firstPeer = fds.size();
        for (const auto& p : peers)
            fds.push_back({p.fd, POLLIN, 0});

        auto wake = stopAt;
        // Only a back-off needs a timer here. At the cap, a slot is freed by something a peer does
        // or by its own deadline, which wake the poll anyway.
        if (listener >= 0 && !accepting && acceptAgainAt > Clock::now())
            wake = std::min(wake, acceptAgainAt);
        for (const auto& p : peers) {
            if (!p.pending.empty())
                wake = std::min(wake, p.pending.front().at);
            wake = std::min(wake, p.dropAt);
        }
        const int timeout = wake == Clock::time_point::max() ? -1 : msUntil(wake);
        // After EINTR revents are still the zeros set above, so the round goes on with no
        // descriptor marked.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents || Clock::now() >= stopAt)
            break;

        if (accepting && fds[1].revents & POLLIN) {
            // Takes one connection a round; if more are queued, the next poll returns at once.
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                peers.push_back({fd, true, {}, {}, false, Clock::now() + std::chrono::milliseconds(o.idleTimeoutMs)});
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                say("accept: %s; accepting again in 100 ms\n", std::strerror(errno));
                acceptAgainAt = Clock::now() + std::chrono::milliseconds(100);
            }
        }
        const auto now = Clock::now();
        // A peer accepted in this round has no entry in fds yet; the second condition leaves it
        // for the next one.
        for (size_t i = 0; i < peers.size() && firstPeer + i < fds.size(); ++i) {
            Peer& peer = peers[i];
            bool keep = true;
            // A hang-up or error is read as well, since the result of read is what shows that the
            // peer has left.
            if (fds[firstPeer + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t chunk[1024];
                // What does not fit in the chunk stays in the kernel and makes the next poll
                // return at once.
                const ssize_t n = ::read(peer.fd, chunk, sizeof chunk);
                if (n > 0) {
                    logBytes(o, "in", peer, chunk, static_cast<size_t>(n));
                    peer.input.insert(peer.input.end(), chunk, chunk + n);
                    keep = serve(o, peer, peer.socket ? "tcp" : "pty", count);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    keep = !peer.socket; // a socket peer left; the pty stays
                }
            }
            // A peer waiting for its answer is not idle: with --idle-timeout 300 and a delay of
            // 2000 ms it is kept until the answer has gone.
            if (keep && peer.socket && now >= peer.dropAt && peer.pending.empty()) {
                say("peer dropped: no complete request within %d ms\n", o.idleTimeoutMs);
                keep = false;
            }
            // Runs for peers without new input too, as a queued piece may have come due. An answer
            // without delay leaves in the same round as its request.
            if (keep)
                keep = flushReply(o, peer);
            // Only marked here and erased after the loop; erasing now would shift peers against
            // fds.
            if (!keep)
                peer.fd = (::close(peer.fd), -1);
        }
        std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
    }

    // Answers still waiting for their time are discarded on stop.
    for (auto& p : peers)
        ::close(p.fd);
    if (keepOpen >= 0)
        ::close(keepOpen);
    if (listener >= 0)
        ::close(listener);
    // Removes the link made by openPty, whose target goes away with the master.
    if (!o.link.empty())
        ::unlink(o.link.c_str());
    say("stopped after %d request(s)\n", count);
    return 0;
}
