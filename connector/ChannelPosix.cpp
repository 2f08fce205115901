// Sockets and serial lines on Linux: file descriptors, poll and termios.
#include "Channel.h"

#include "ResultCodes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace standin {

namespace detail {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// Waits for `events` on fd; false when the deadline passed first.
bool waitFor(int fd, short events, const Deadline& deadline)
{
    // The time left is worked out anew on each pass, so a signal that interrupts the poll cannot
    // stretch the wait. With nothing left, poll is given 0 and only looks: a descriptor that is
    // already ready still counts as ready.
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

// Serves sockets and serial lines alike. `m_socket` picks the call that writes, and `m_owned`
// tells whether the destructor closes the descriptor, so a serial line can outlive the stream
// wrapped around it for one exchange.
class FdStream final : public Stream {
public:
    FdStream(int fd, bool socket, bool owned) : m_fd(fd), m_socket(socket), m_owned(owned) {}
    ~FdStream() override
    {
        if (m_owned)
            ::close(m_fd);
    }

    // Returns what one read delivers, which may be less than `size`; a caller that needs a whole
    // frame has to call again with the same deadline.
    long read(uint8_t* into, size_t size, const Deadline& deadline, std::string& error) override
    {
        for (;;) {
            if (!waitFor(m_fd, POLLIN, deadline))
                return kTimedOut;
            const ssize_t n = ::read(m_fd, into, size);
            // Both errors mean that nothing was moved yet, so it goes back to waiting; the
            // deadline is fixed, so retries do not extend it.
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0)
                error = errnoText(errno);
            return n < 0 ? kFailed : static_cast<long>(n);
        }
    }
    // May take only part of the data, as a non-blocking descriptor accepts what fits; the count
    // returned tells the caller where to go on.
    long write(const uint8_t* from, size_t size, const Deadline& deadline, std::string& error) override
    {
        for (;;) {
            if (!waitFor(m_fd, POLLOUT, deadline))
                return kTimedOut;
            // MSG_NOSIGNAL: a peer that hung up must give an error, not SIGPIPE.
            const ssize_t n = m_socket ? ::send(m_fd, from, size, MSG_NOSIGNAL) : ::write(m_fd, from, size);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0)
                error = errnoText(errno);
            return n < 0 ? kFailed : static_cast<long>(n);
        }
    }

private:
    int m_fd;
    bool m_socket;
    bool m_owned;
};

// termios takes its speeds as B constants, not as plain baud numbers, hence the table.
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

std::string resolveError(int error) { return gai_strerror(error); }

// POSIX sockets need no start-up call; the function exists because both platforms share one
// declaration.
void startNetwork() {}

// Starts a non-blocking connect, so that poll and not the kernel's own time-out decides how long
// to wait, then asks the socket how the attempt ended.
std::unique_ptr<Stream> connectTo(const addrinfo& a, const Deadline& deadline, int32_t& code, std::string& error)
{
    const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) {
        error = errnoText(errno);
        return nullptr;
    }
    // Wrapped before connecting, so that each later return of null also closes the socket.
    auto stream = std::make_unique<FdStream>(fd, true, true);
    int status = ::connect(fd, a.ai_addr, a.ai_addrlen) == 0 ? 0 : errno;
    if (status == EINPROGRESS) {
        if (!waitFor(fd, POLLOUT, deadline))
            return nullptr; // timed out: no error text
        // Writable only means that the attempt is over. SO_ERROR replaces EINPROGRESS in `status`
        // with its result: 0 when connected, otherwise the errno of the failure.
        socklen_t size = sizeof status;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size);
    }
    if (status == 0)
        return stream;
    code = status == ECONNREFUSED ? ConnectionRefused : ConnectFailed;
    error = errnoText(status);
    return nullptr;
}

} // namespace detail

using namespace detail;

Outcome exchangeSerial(SerialHandle line, const std::string& peer, int timeoutMs, const std::vector<uint8_t>& frame,
                       uint32_t requestId)
{
    const int fd = static_cast<int>(line);
    // Whatever an earlier, abandoned answer left on the line is not this answer:
    // dropped before the request goes; one still on its way is told by its id.
    ::tcflush(fd, TCIFLUSH);
    uint8_t stale[1024];
    // Ends when the queue is empty because openSerial opens with O_NONBLOCK: the read then fails
    // with EAGAIN. On a blocking descriptor it would hang here.
    while (::read(fd, stale, sizeof stale) > 0) {
    }
    // Not a socket, so write is used instead of send; not owned, so the line stays open for the
    // next exchange.
    FdStream stream(fd, false, false);
    return exchangeFrame(stream, frame, timeoutMs, peer, requestId);
}

SerialLine openSerial(const std::string& device, int64_t speed, int64_t dataBits, int64_t parity, int64_t stopBits,
                      int64_t flowControl)
{
    if (auto refused = unsupportedLine(device, speed, dataBits, parity, stopBits, flowControl))
        return *refused;
    const speed_t code = speedCode(speed);
    constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};

    // O_NOCTTY keeps the line from becoming the process's controlling terminal; O_NONBLOCK keeps
    // open from waiting for a carrier and leaves later waiting to poll.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {-1, DeviceOpenFailed, "cannot open " + device + ": " + errnoText(errno)};
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return {-1, DeviceOpenFailed, device + " is not a serial line: " + errnoText(error)};
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, code);
    ::cfsetospeed(&tio, code);
    // Clears the bits chosen here before setting them, as cfmakeraw has already put in CS8. The
    // sizes start at 5 bits, so 8 data bits pick sizes[3], CS8; unsupportedLine must have refused
    // values outside 5 to 8 before this index is used. CLOCAL ignores the modem control lines and
    // CREAD enables receiving.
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

void closeSerial(SerialHandle line)
{
    if (line >= 0)
        ::close(static_cast<int>(line));
}

} // namespace standin
