// Talking to the terminal: one request frame out, one response frame back,
// over TCP or an open serial line, never waiting past a deadline.
#pragma once

#include <pinwire/Frame.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <netdb.h>
#include <string>
#include <vector>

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

// The same over an open serial line, after discarding what is waiting on it.
// `peer` names the device in descriptions.
Outcome exchangeSerial(int fd, const std::string& peer, int timeoutMs, const std::vector<uint8_t>& frame,
                       uint32_t requestId);

struct SerialLine {
    int fd = -1;
    int32_t code = 0;
    std::string description;
};

// Opens `device` raw at `speed` with the given data bits (5-8), parity
// (0 none, 1 odd, 2 even), stop bits (1, 2) and flow control (0 none, 1 RTS/CTS).
SerialLine openSerial(const std::string& device, int64_t speed, int64_t dataBits, int64_t parity, int64_t stopBits,
                      int64_t flowControl);

} // namespace standin
