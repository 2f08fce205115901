// Talking to the terminal: one request frame out, one response frame back,
// over TCP or an open serial line, never waiting past a deadline. What is the
// same everywhere is Channel.cpp; the platform's sockets and serial lines are
// ChannelPosix.cpp and ChannelWindows.cpp.
#pragma once

#include <pinwire/Frame.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace standin {

class Deadline {
public:
    explicit Deadline(int milliseconds)
        : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds))
    {
    }
    // Milliseconds left, 0 once passed.
    int remaining() const;

private:
    std::chrono::steady_clock::time_point m_end;
};

struct Outcome {
    int32_t code = 0; // a ResultCode
    std::string description;
    pinwire::Response response;
};

// Looks a host name up as getaddrinfo does; replaceable so that a slow one can be tried.
using Resolver = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** found)>;
Resolver systemResolver();

// Sends `frame`, a request carrying `requestId`, and waits for the answer that
// carries the same id; answers to other requests are discarded. A host name is
// looked up within the connect time-out.
Outcome exchangeTcp(const std::string& host, uint16_t port, int connectTimeoutMs, int timeoutMs,
                    const std::vector<uint8_t>& frame, uint32_t requestId, const Resolver& resolve = systemResolver());

// An open serial line: a file descriptor, or a Windows HANDLE; -1 for none.
using SerialHandle = std::intptr_t;

// The same over an open serial line, after discarding what is waiting on it.
// `peer` names the device in descriptions.
Outcome exchangeSerial(SerialHandle line, const std::string& peer, int timeoutMs, const std::vector<uint8_t>& frame,
                       uint32_t requestId);

struct SerialLine {
    SerialHandle fd = -1;
    int32_t code = 0;
    std::string description;
};

void closeSerial(SerialHandle line);

// Opens `device` raw at `speed` with the given data bits (5-8), parity
// (0 none, 1 odd, 2 even), stop bits (1, 2) and flow control (0 none, 1 RTS/CTS).
SerialLine openSerial(const std::string& device, int64_t speed, int64_t dataBits, int64_t parity, int64_t stopBits,
                      int64_t flowControl);

// Shared by the platforms' halves.
namespace detail {

// One connection's reads and writes, each bounded by a deadline.
class Stream {
public:
    virtual ~Stream() = default;
    // Bytes moved (more than 0); 0 when the peer closed; kFailed with `error` set; kTimedOut.
    virtual long read(uint8_t* into, size_t size, const Deadline& deadline, std::string& error) = 0;
    virtual long write(const uint8_t* from, size_t size, const Deadline& deadline, std::string& error) = 0;
    static constexpr long kFailed = -1, kTimedOut = -2;
};

Outcome failed(int32_t code, std::string description);
// Sends `frame` and reads answers until the one to `requestId` arrives, all within
// `timeoutMs`; an answer to another request (a late one, or one meant for somebody
// else) is discarded.
Outcome exchangeFrame(Stream& stream, const std::vector<uint8_t>& frame, int timeoutMs, const std::string& peer,
                      uint32_t requestId);

// Looks `host` up within `timeoutMs`: an address at once, a name on a thread of
// its own that is waited for only so long (getaddrinfo has no time-out).
struct Resolution {
    addrinfo* found = nullptr;
    int error = 0;
    bool timedOut = false;
};
Resolution resolveWithin(const std::string& host, const std::string& service, int timeoutMs, const Resolver& resolve);
std::string resolveError(int error);

// Makes the platform's sockets usable (Winsock wants WSAStartup once); idempotent.
void startNetwork();

// The refusal of line settings that no platform half supports, or nothing: a
// speed of 9600 to 230400 baud, 5 to 8 data bits, parity 0 to 2, 1 or 2 stop
// bits, flow control 0 or 1.
std::optional<SerialLine> unsupportedLine(const std::string& device, int64_t speed, int64_t dataBits, int64_t parity,
                                          int64_t stopBits, int64_t flowControl);

// Connects to one address within `deadline`: the stream, or null with `code` and `error` set.
std::unique_ptr<Stream> connectTo(const addrinfo& address, const Deadline& deadline, int32_t& code, std::string& error);

} // namespace detail

} // namespace standin
