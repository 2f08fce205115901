// The stand-in's side of the wire against fake terminals that answer late,
// answer somebody else, answer with nothing, or are slow to be found: only the
// answer to this request counts, and the next exchange is not disturbed.
#include <Channel.h>
#include <ResultCodes.h>

#include <pinwire/Frame.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace standin;
using namespace std::chrono_literals;

namespace {

// Answers that must come too late are sent 200 ms after this, at about 500 ms.
constexpr int kReadTimeoutMs = 300;

// What a fake terminal does with one request: writes answers (or nothing) to `fd`.
using Behaviour = std::function<void(int fd, const pinwire::Request& request)>;

// Inside this namespace the name hides the POSIX call, hence the :: below. The result is not
// checked: an answer that does not get through shows up as a failed expectation on the reading
// side.
void write(int fd, const std::vector<uint8_t>& bytes)
{
    [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
}

// Echoes the request's id, which is what makes it the answer to that request. Tests that need a
// wrong answer alter this one.
pinwire::Response answerTo(const pinwire::Request& r)
{
    return {r.requestId, 0, "CONNECTION OK", 0, "TERMINAL " + r.terminalId};
}

// Reads requests from `fd` until it closes (or `stop`), handing each to `behave`.
void serveRequests(int fd, const Behaviour& behave, const std::atomic<bool>& stop)
{
    // Kept across reads, because a read may end in the middle of a frame or bring several at once.
    std::vector<uint8_t> input;
    uint8_t chunk[512];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The short wait lets an idle loop look at the stop flag about every 50 ms instead of
        // blocking in read.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Zero means the other side has closed, a negative value that the read failed; either ends
        // this line's service.
        if (n <= 0)
            return;
        input.insert(input.end(), chunk, chunk + n);
        // Takes out each complete frame in turn and leaves the remaining bytes for the next read.
        // The behaviour runs on this same thread, so while it sleeps no further request is read.
        for (auto d = pinwire::decode(input); d.status == pinwire::DecodeStatus::Ok; d = pinwire::decode(input)) {
            input.erase(input.begin(), input.begin() + static_cast<long>(d.consumed));
            behave(fd, d.message.request);
        }
    }
}

// A terminal on loopback TCP: one connection after another.
class TcpTerminal {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname tells which. The
    // thread starts last, when the listener it polls is ready.
    explicit TcpTerminal(Behaviour behave) : m_behave(std::move(behave))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 4);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &size);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listener, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const int fd = ::accept(m_listener, nullptr, nullptr);
                // Returns only when the client closes or the terminal stops. Until then a further
                // client can connect through the listen backlog, but its request is not read.
                serveRequests(fd, m_behave, m_stop);
                ::close(fd);
            }
        });
    }
    ~TcpTerminal()
    {
        // The thread must be joined before the listener is closed, since it still polls it. A
        // behaviour that is asleep is waited for.
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    Behaviour& behaviour() { return m_behave; }

private:
    Behaviour m_behave;
    std::atomic<bool> m_stop{false};
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// A well-formed frame of `type` holding just `payload`.
std::vector<uint8_t> frameWith(pinwire::MessageType type, const std::vector<uint8_t>& payload)
{
    // The header is the two letters, the version, the type and the payload length with the high
    // byte first; 300 bytes would give 0x01, 0x2C. An empty payload makes a frame of 10 bytes: 6
    // of header and 4 of checksum.
    std::vector<uint8_t> f = {'P',
                              'W',
                              pinwire::kVersion,
                              static_cast<uint8_t>(type),
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    // The checksum covers everything from the version byte on and skips the two leading letters.
    const auto crc = static_cast<uint32_t>(crc32(0, f.data() + 2, static_cast<uInt>(f.size() - 2)));
    // Most significant byte first, so 0x12345678 goes out as 12 34 56 78.
    for (int shift : {24, 16, 8, 0})
        f.push_back(static_cast<uint8_t>(crc >> shift));
    return f;
}

// A terminal on a pseudo-terminal: the stand-in opens its other side by name.
class PtyTerminal {
public:
    explicit PtyTerminal(Behaviour behave) : m_behave(std::move(behave))
    {
        char name[256];
        ::openpty(&m_master, &m_keepOpen, name, nullptr, nullptr);
        m_device = name;
        // Raw mode is needed for binary frames: by default the terminal driver echoes input,
        // translates line ends and control characters, and holds input back until a line is
        // complete.
        termios raw{};
        ::tcgetattr(m_keepOpen, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_keepOpen, TCSANOW, &raw);
        // There is no accept loop as in TcpTerminal: one line serves every request of the test.
        m_thread = std::thread([this] { serveRequests(m_master, m_behave, m_stop); });
    }
    ~PtyTerminal()
    {
        // As with TCP, the thread is joined before the descriptors it depends on are closed.
        m_stop = true;
        m_thread.join();
        ::close(m_master);
        ::close(m_keepOpen);
    }
    const std::string& device() const { return m_device; }

private:
    Behaviour m_behave;
    std::atomic<bool> m_stop{false};
    int m_master = -1;
    int m_keepOpen = -1; // so that the terminal's side never reads EIO while nobody has the line open
    std::string m_device;
    std::thread m_thread;
};

// The encoder's result is dereferenced unchecked, so these arguments must be encodable. 26 is the
// contract's connection test operation.
std::vector<uint8_t> requestFrame(uint32_t id) { return *pinwire::encode(pinwire::Request{id, 26, "4000"}); }

// The id goes in twice: inside the frame for the terminal to echo, and as the one the exchange
// must look for in the answers.
Outcome overTcp(const TcpTerminal& t, uint32_t id)
{
    return exchangeTcp("127.0.0.1", t.port(), 1000, kReadTimeoutMs, requestFrame(id), id);
}

// Each row gets a terminal of its own that misbehaves for request 41 and is then asked request 42,
// so a row checks both the failure and the recovery from it.
TEST(Channel, OnlyTheAnswerToThisRequestCountsOverTcp)
{
    const struct {
        const char* what;
        Behaviour behave;
        int32_t code;
        const char* says;
    } rows[] = {
        {"answer for another request",
         [](int fd, const pinwire::Request& r) {
             // Request 41 is answered as 42. The exchange must drop that answer, keep waiting and
             // then time out, mentioning the one it dropped.
             auto other = answerTo(r);
             other.requestId = r.requestId + 1;
             write(fd, *pinwire::encode(other));
         },
         TimedOut, "(1 answer(s) to other requests discarded)"},
        {"empty response",
         [](int fd, const pinwire::Request&) { write(fd, frameWith(pinwire::MessageType::Response, {})); },
         ResponseIncomplete, "sent an incomplete answer: response without the request id"},
        {"answer after the deadline",
         [](int fd, const pinwire::Request& r) {
             // The answer is written at about 500 ms, when the reader has given up at 300 ms.
             std::this_thread::sleep_for(std::chrono::milliseconds(kReadTimeoutMs + 200));
             write(fd, *pinwire::encode(answerTo(r)));
         },
         TimedOut, "no answer from 127.0.0.1:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TcpTerminal terminal(row.behave);
        const Outcome first = overTcp(terminal, 41);
        EXPECT_EQ(first.code, row.code) << first.description;
        // Only a part of the text is compared, because the port in it differs from run to run.
        EXPECT_NE(first.description.find(row.says), std::string::npos) << first.description;
        // The next test is unaffected: a terminal that now answers as it should.
        terminal.behaviour() = [](int fd, const pinwire::Request& r) { write(fd, *pinwire::encode(answerTo(r))); };
        // The terminal serves one connection at a time, so this succeeds only once the first one
        // is closed. After the late row it is still asleep for about 200 ms, which has to fit into
        // this exchange's 300 ms.
        const Outcome next = overTcp(terminal, 42);
        EXPECT_EQ(next.code, Ok) << next.description;
        EXPECT_EQ(next.response.requestId, 42u);
    }
}

// Unlike TCP, where a new connection leaves old bytes behind, both exchanges share one open line,
// so the first answer can turn up in the second exchange.
TEST(Channel, ALateAnswerOnTheSerialLineIsNotTheNextTestsAnswer)
{
    // The late answer is written at about 500 ms. Without the wait, the second exchange starts at
    // about 300 ms and the answer arrives during it; with the wait, it starts at about 700 ms and
    // finds the answer already there.
    for (const bool waitForTheLateAnswer : {false, true}) {
        SCOPED_TRACE(waitForTheLateAnswer ? "the late answer waits on the line" : "the late answer is on its way");
        PtyTerminal terminal([](int fd, const pinwire::Request& r) {
            if (r.requestId == 1) // the first answer comes too late
                std::this_thread::sleep_for(std::chrono::milliseconds(kReadTimeoutMs + 200));
            write(fd, *pinwire::encode(answerTo(r)));
        });
        const SerialLine line = openSerial(terminal.device(), 115200, 8, 0, 1, 0);
        ASSERT_EQ(line.code, Ok) << line.description;
        const Outcome first = exchangeSerial(line.fd, terminal.device(), kReadTimeoutMs, requestFrame(1), 1);
        EXPECT_EQ(first.code, TimedOut) << first.description;
        if (waitForTheLateAnswer)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The longer time-out leaves room for the terminal to finish its sleep, since it reads
        // request 2 only after answering request 1.
        const Outcome second = exchangeSerial(line.fd, terminal.device(), 2000, requestFrame(2), 2);
        EXPECT_EQ(second.code, Ok) << second.description;
        EXPECT_EQ(second.response.requestId, 2u) << "the answer to the first request was taken for the second";
        ::close(line.fd);
    }
}

// The look-up takes 2 s and the connect time-out is 200 ms, so the exchange has to return while
// the resolver is still running. The flag is shared with the resolver because the look-up may
// outlive this test's local variables.
TEST(Channel, HostNamesAreLookedUpWithinTheConnectTimeOut)
{
    // A resolver that takes far longer than the connect time-out.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const Resolver slow = [finished](const char* host, const char* service, const addrinfo* hints, addrinfo** found) {
        // With this flag getaddrinfo accepts only numeric addresses and asks no name server, so
        // this attempt stays quick and only the real look-up is slow.
        if (hints->ai_flags & AI_NUMERICHOST)
            return ::getaddrinfo(host, service, hints, found); // not an address: fails at once
        std::this_thread::sleep_for(2s);
        *finished = true;
        return EAI_AGAIN;
    };
    // 200 ms is the connect time-out and 1000 ms the one for reading. The description must name
    // the former.
    const Outcome o = exchangeTcp("pinpad.example", 8888, 200, 1000, requestFrame(1), 1, slow);
    EXPECT_EQ(o.code, ConnectFailed);
    EXPECT_EQ(o.description, "cannot resolve pinpad.example:8888 within the connect time-out of 200 ms");
    EXPECT_FALSE(*finished) << "it waited for the slow look-up";
}

} // namespace
