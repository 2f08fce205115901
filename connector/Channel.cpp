#include "Channel.h"

#include "ResultCodes.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace standin {

namespace {

Outcome failed(int32_t code, std::string description) { return {code, std::move(description), {}}; }

std::string errnoText(int error) { return std::strerror(error); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Waits for `events` on fd; false when the deadline passed first.
bool waitFor(int fd, short events, const Deadline& deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, deadline.remaining());
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return true; // let the following read or write report the error
    }
}

Outcome send(int fd, bool socket, const std::vector<uint8_t>& frame, const Deadline& deadline, const std::string& peer)
{
    size_t sent = 0;
    while (sent < frame.size()) {
        if (!waitFor(fd, POLLOUT, deadline))
            return failed(TimedOut, "timed out sending to " + peer);
        // MSG_NOSIGNAL: a peer that hung up must give an error, not SIGPIPE.
        const ssize_t n = socket ? ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL)
                                 : ::write(fd, frame.data() + sent, frame.size() - sent);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return failed(SendFailed, "cannot send to " + peer + ": " + errnoText(errno));
        sent += static_cast<size_t>(n);
    }
    return {};
}

// Reads answers until the one to `requestId` arrives; an answer to another
// request (a late one, or one meant for somebody else) is discarded.
Outcome receive(int fd, const Deadline& deadline, const std::string& peer, uint32_t requestId)
{
    std::vector<uint8_t> buffer;
    buffer.reserve(pinwire::kMaxFrame);
    uint8_t chunk[1024];
    int discarded = 0;
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline))
            return failed(TimedOut,
                          "no answer from " + peer + " in time" +
                              (discarded ? " (" + std::to_string(discarded) + " answer(s) to other requests discarded)"
                                         : std::string()));
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, pinwire::kMaxFrame - buffer.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return failed(ConnectionClosed, "connection to " + peer + " failed: " + errnoText(errno));
        if (n == 0)
            return failed(ConnectionClosed, peer + " closed the connection before answering");
        buffer.insert(buffer.end(), chunk, chunk + n);
        for (;;) {
            const auto decoded = pinwire::decode(buffer);
            switch (decoded.status) {
            case pinwire::DecodeStatus::NeedMore: break;
            case pinwire::DecodeStatus::TooLarge: return failed(FrameTooLarge, peer + " sent a " + decoded.reason);
            case pinwire::DecodeStatus::Malformed:
                return failed(MalformedFrame, peer + " sent a malformed frame: " + decoded.reason);
            case pinwire::DecodeStatus::Incomplete:
                return failed(ResponseIncomplete, peer + " sent an incomplete answer: " + decoded.reason);
            case pinwire::DecodeStatus::Ok:
                if (decoded.message.type != pinwire::MessageType::Response)
                    return failed(MalformedFrame, peer + " sent a request instead of a response");
                if (decoded.message.response.requestId == requestId)
                    return {Ok, {}, decoded.message.response};
                ++discarded;
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(decoded.consumed));
                continue;
            }
            break;
        }
    }
}

// Looks `host` up within `timeoutMs`: an address at once, a name on a thread of
// its own that is waited for only so long (getaddrinfo has no time-out).
struct Resolution {
    addrinfo* found = nullptr;
    int error = 0;
    bool timedOut = false;
};

Resolution resolveWithin(const std::string& host, const std::string& service, int timeoutMs, const Resolver& resolve)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    Resolution numeric;
    if (resolve(host.c_str(), service.c_str(), &hints, &numeric.found) == 0)
        return numeric;

    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        Resolution result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host, service, resolve] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        Resolution r;
        r.error = resolve(host.c_str(), service.c_str(), &hints, &r.found);
        std::lock_guard lock(shared->mutex);
        if (shared->abandoned) {
            if (r.found)
                ::freeaddrinfo(r.found); // nobody waits for it any more
            return;
        }
        shared->result = r;
        shared->finished = true;
        shared->done.notify_one();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return shared->finished; })) {
        shared->abandoned = true;
        Resolution late;
        late.timedOut = true;
        return late;
    }
    return shared->result;
}

speed_t speedCode(int64_t speed)
{
    switch (speed) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
    }
}

} // namespace

int Deadline::remaining() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Resolver systemResolver() { return &::getaddrinfo; }

Outcome exchangeTcp(const std::string& host, uint16_t port, int connectTimeoutMs, int timeoutMs,
                    const std::vector<uint8_t>& frame, uint32_t requestId, const Resolver& resolve)
{
    const std::string peer = host + ":" + std::to_string(port);
    const int connectLimit = std::min(connectTimeoutMs, timeoutMs);
    // The look-up counts against the connect time-out.
    const Deadline connectDeadline(connectLimit);
    const Resolution resolved = resolveWithin(host, std::to_string(port), connectLimit, resolve);
    if (resolved.timedOut)
        return failed(ConnectFailed, "cannot resolve " + peer + " within the connect time-out of " +
                                         std::to_string(connectLimit) + " ms");
    if (resolved.error != 0)
        return failed(ConnectFailed, "cannot resolve " + peer + ": " + gai_strerror(resolved.error));
    addrinfo* found = resolved.found;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    FileDescriptor fd;
    Outcome lastFailure = failed(ConnectFailed, "cannot connect to " + peer);
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd.reset(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0)
            continue;
        int error = ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            if (!waitFor(fd.get(), POLLOUT, connectDeadline)) {
                lastFailure = failed(ConnectFailed, "timed out connecting to " + peer);
                continue;
            }
            socklen_t size = sizeof error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        }
        if (error == 0) {
            const Deadline deadline(timeoutMs);
            if (Outcome sent = send(fd.get(), true, frame, deadline, peer); sent.code != Ok)
                return sent;
            return receive(fd.get(), deadline, peer, requestId);
        }
        lastFailure = error == ECONNREFUSED
                          ? failed(ConnectionRefused, "connection refused by " + peer)
                          : failed(ConnectFailed, "cannot connect to " + peer + ": " + errnoText(error));
    }
    return lastFailure;
}

Outcome exchangeSerial(int fd, const std::string& peer, int timeoutMs, const std::vector<uint8_t>& frame,
                       uint32_t requestId)
{
    // Whatever an earlier, abandoned answer left on the line is not this answer:
    // dropped before the request goes; one still on its way is told by its id.
    ::tcflush(fd, TCIFLUSH);
    uint8_t stale[1024];
    while (::read(fd, stale, sizeof stale) > 0) {
    }
    const Deadline deadline(timeoutMs);
    if (Outcome sent = send(fd, false, frame, deadline, peer); sent.code != Ok)
        return sent;
    return receive(fd, deadline, peer, requestId);
}

SerialLine openSerial(const std::string& device, int64_t speed, int64_t dataBits, int64_t parity, int64_t stopBits,
                      int64_t flowControl)
{
    const speed_t code = speedCode(speed);
    constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    if (code == B0 || dataBits < 5 || dataBits > 8 || parity < 0 || parity > 2 || stopBits < 1 || stopBits > 2 ||
        flowControl < 0 || flowControl > 1)
        return {-1, LineSettingsUnsupported,
                "line settings " + std::to_string(speed) + ", " + std::to_string(dataBits) + ", " +
                    std::to_string(parity) + ", " + std::to_string(stopBits) + ", " + std::to_string(flowControl) +
                    " are not supported for " + device};

    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {-1, DeviceOpenFailed, "cannot open " + device + ": " + errnoText(errno)};
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        const int error = errno;
        ::close(fd);
        return {-1, DeviceOpenFailed, device + " is not a serial line: " + errnoText(error)};
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, code);
    ::cfsetospeed(&tio, code);
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS)) | CLOCAL | CREAD | sizes[dataBits - 5];
    if (parity == 1)
        tio.c_cflag |= PARENB | PARODD;
    if (parity == 2)
        tio.c_cflag |= PARENB;
    if (stopBits == 2)
        tio.c_cflag |= CSTOPB;
    if (flowControl == 1)
        tio.c_cflag |= CRTSCTS;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int error = errno;
        ::close(fd);
        return {-1, DeviceOpenFailed, "cannot set up " + device + ": " + errnoText(error)};
    }
    return {fd, Ok, {}};
}

} // namespace standin
