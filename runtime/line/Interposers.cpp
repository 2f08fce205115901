// The line recorder: stands in a host for the C library's calls that move a
// connector's bytes (sockets and serial devices) and writes what they did into
// the line record the client handed over. Interposing the C library needs no
// privilege and no change to the connector, and it sees what the libraries a
// connector uses do for it; under Wine it sees what Wine's own code does (Wine
// makes the connection itself, in its server, so there a socket is "seen").
// It cannot see a connector that makes system calls itself or carries a C
// library of its own, nor a process other than the host.
//
// Linked into comrt-host (which exports these names to the libraries it loads)
// and built as a preload library for the Wine host (LineRecorder.cpp holds
// what they learn). Idle until comrt_line_record() is called.
#include "Recorder.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

using namespace linerec;

LINE_EXPORT int connect(int fd, const sockaddr* address, socklen_t size)
{
    REAL(connect);
    if (!active() || !address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return real_connect(fd, address, size);
    Inside inside;
    COMRT_LINE_ENDPOINT e{};
    endpointFrom(address, e);
    int type = 0;
    socklen_t typeSize = sizeof type;
    REAL(getsockopt);
    real_getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize);
    e.protocol = type == SOCK_DGRAM ? 17 : 6;
    classify(fd, false);
    put(COMRT_LINE_CONNECTING, fd, 0, 0, &e, sizeof e);
    const int64_t began = now();
    const int result = real_connect(fd, address, size);
    const int error = result == 0 ? 0 : errno;
    connectBegan(fd, began);
    if (error != EINPROGRESS && error != EINTR)
        settle(fd, error);
    errno = error;
    return result;
}

LINE_EXPORT int getsockopt(int fd, int level, int name, void* value, socklen_t* size)
{
    REAL(getsockopt);
    const int result = real_getsockopt(fd, level, name, value, size);
    if (result == 0 && level == SOL_SOCKET && name == SO_ERROR && active() && value) {
        Inside inside;
        const int saved = errno;
        const int error = *static_cast<int*>(value);
        if (error != EINPROGRESS && error != EALREADY)
            settle(fd, error);
        errno = saved;
    }
    return result;
}

#define RECORD_MOVE(call, fd, data, out)                                                                               \
    if (active()) {                                                                                                    \
        Inside inside;                                                                                                 \
        const int error = n < 0 ? errno : 0;                                                                           \
        moved(fd, n, data, out, call, error);                                                                          \
        errno = error;                                                                                                 \
    }

LINE_EXPORT ssize_t send(int fd, const void* data, size_t size, int flags)
{
    REAL(send);
    const ssize_t n = real_send(fd, data, size, flags);
    RECORD_MOVE("send", fd, data, true);
    return n;
}

LINE_EXPORT ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to, socklen_t toSize)
{
    REAL(sendto);
    const ssize_t n = real_sendto(fd, data, size, flags, to, toSize);
    RECORD_MOVE("sendto", fd, data, true);
    return n;
}

LINE_EXPORT ssize_t write(int fd, const void* data, size_t size)
{
    REAL(write);
    const ssize_t n = real_write(fd, data, size);
    RECORD_MOVE("write", fd, data, true);
    return n;
}

LINE_EXPORT ssize_t recv(int fd, void* data, size_t size, int flags)
{
    REAL(recv);
    const ssize_t n = real_recv(fd, data, size, flags);
    if (!(flags & MSG_PEEK))
        RECORD_MOVE("recv", fd, data, false);
    return n;
}

LINE_EXPORT ssize_t __recv_chk(int fd, void* data, size_t size, size_t, int flags)
{
    return recv(fd, data, size, flags);
}

LINE_EXPORT ssize_t recvfrom(int fd, void* data, size_t size, int flags, sockaddr* from, socklen_t* fromSize)
{
    REAL(recvfrom);
    const ssize_t n = real_recvfrom(fd, data, size, flags, from, fromSize);
    if (!(flags & MSG_PEEK))
        RECORD_MOVE("recvfrom", fd, data, false);
    return n;
}

LINE_EXPORT ssize_t __recvfrom_chk(int fd, void* data, size_t size, size_t, int flags, sockaddr* from,
                                   socklen_t* fromSize)
{
    return recvfrom(fd, data, size, flags, from, fromSize);
}

LINE_EXPORT ssize_t read(int fd, void* data, size_t size)
{
    REAL(read);
    const ssize_t n = real_read(fd, data, size);
    RECORD_MOVE("read", fd, data, false);
    return n;
}

LINE_EXPORT ssize_t __read_chk(int fd, void* data, size_t size, size_t) { return read(fd, data, size); }

#define RECORD_VECTOR(call, fd, parts, count, out)                                                                     \
    if (active()) {                                                                                                    \
        Inside inside;                                                                                                 \
        const int error = n < 0 ? errno : 0;                                                                           \
        movedVector(fd, n, parts, count, out, call, error);                                                            \
        errno = error;                                                                                                 \
    }

LINE_EXPORT ssize_t writev(int fd, const iovec* parts, int count)
{
    REAL(writev);
    const ssize_t n = real_writev(fd, parts, count);
    RECORD_VECTOR("writev", fd, parts, count, true);
    return n;
}

LINE_EXPORT ssize_t readv(int fd, const iovec* parts, int count)
{
    REAL(readv);
    const ssize_t n = real_readv(fd, parts, count);
    RECORD_VECTOR("readv", fd, parts, count, false);
    return n;
}

LINE_EXPORT ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    REAL(sendmsg);
    const ssize_t n = real_sendmsg(fd, message, flags);
    RECORD_VECTOR("sendmsg", fd, message->msg_iov, int(message->msg_iovlen), true);
    return n;
}

LINE_EXPORT ssize_t recvmsg(int fd, msghdr* message, int flags)
{
    REAL(recvmsg);
    const ssize_t n = real_recvmsg(fd, message, flags);
    // Descriptors handed over (Wine's server hands a socket over so) take numbers anew.
    if (n >= 0 && message->msg_controllen > 0)
        for (cmsghdr* c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int handed;
                    std::memcpy(&handed, CMSG_DATA(c) + i * sizeof(int), sizeof handed);
                    forgetSafely(handed);
                }
    if (!(flags & MSG_PEEK))
        RECORD_VECTOR("recvmsg", fd, message->msg_iov, int(message->msg_iovlen), false);
    return n;
}

LINE_EXPORT int close(int fd)
{
    REAL(close);
    // The record closed under the recorder: its number may next be a socket, which must never get records.
    recordGoes(fd);
    if (active()) {
        Inside inside;
        const int saved = errno;
        const auto kind = classify(fd, true);
        if (kind != On::Other)
            put(COMRT_LINE_CLOSED, fd, 0, 0, nullptr, 0, kind == On::Serial ? COMRT_LINE_FLAG_SERIAL : 0);
        forget(fd);
        errno = saved;
    }
    return real_close(fd);
}

namespace {

// A descriptor put over `to`: what the recorder knew of it is gone, and over the record's number
// it ends the recording, as the record's close does.
void replaced(int to)
{
    recordGoes(to);
    forgetSafely(to);
}

} // namespace

LINE_EXPORT int dup2(int from, int to)
{
    REAL(dup2);
    const int result = real_dup2(from, to);
    if (result >= 0 && from != to)
        replaced(to);
    return result;
}

LINE_EXPORT int dup3(int from, int to, int flags)
{
    REAL(dup3);
    const int result = real_dup3(from, to, flags);
    if (result >= 0)
        replaced(to);
    return result;
}

// Numbers given anew: what the recorder knew of them is gone.
LINE_EXPORT int socket(int domain, int type, int protocol)
{
    REAL(socket);
    const int fd = real_socket(domain, type, protocol);
    forgetSafely(fd);
    return fd;
}

LINE_EXPORT int accept(int fd, sockaddr* address, socklen_t* size)
{
    REAL(accept);
    const int taken = real_accept(fd, address, size);
    forgetSafely(taken);
    return taken;
}

LINE_EXPORT int accept4(int fd, sockaddr* address, socklen_t* size, int flags)
{
    REAL(accept4);
    const int taken = real_accept4(fd, address, size, flags);
    forgetSafely(taken);
    return taken;
}

LINE_EXPORT int dup(int fd)
{
    REAL(dup);
    const int copy = real_dup(fd);
    forgetSafely(copy);
    return copy;
}

LINE_EXPORT int close_range(unsigned first, unsigned last, int flags)
{
    REAL(close_range);
    // As for close: the record among them ends the recording before its number can be given again.
    if (!(flags & CLOSE_RANGE_CLOEXEC))
        recordGoes(first, last);
    const int result = real_close_range(first, last, flags);
    if (result == 0 && !(flags & CLOSE_RANGE_CLOEXEC))
        for (unsigned fd = first; fd <= last && fd < unsigned(kKnownDescriptors); ++fd)
            forgetSafely(int(fd));
    return result;
}

LINE_EXPORT int tcsetattr(int fd, int when, const termios* t)
{
    REAL(tcsetattr);
    const int result = real_tcsetattr(fd, when, t);
    if (result == 0 && active() && t) {
        Inside inside;
        const int saved = errno;
        if (classify(fd) == On::Serial) {
            char text[64];
            describe(*t, text, sizeof text);
            putText(COMRT_LINE_SETTINGS, fd, 0, text, COMRT_LINE_FLAG_SERIAL);
        }
        errno = saved;
    }
    return result;
}

// The mode an open with O_CREAT or O_TMPFILE was given (its third argument), read in the variadic function itself.
#define READ_MODE(flags, mode)                                                                                         \
    mode_t mode = 0;                                                                                                   \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                                             \
        va_list list;                                                                                                  \
        va_start(list, flags);                                                                                         \
        mode = va_arg(list, mode_t);                                                                                   \
        va_end(list);                                                                                                  \
    }

namespace {

// After an open that gave `fd` for `path`: a device (a serial line) is learnt, and announced.
int deviceOpened(const char* path, int fd)
{
    if (active() && std::strncmp(path, "/dev/", 5) == 0) {
        Inside inside;
        const int saved = errno;
        opened(fd);
        errno = saved;
    }
    return fd;
}

} // namespace

LINE_EXPORT int open(const char* path, int flags, ...)
{
    REAL(open);
    READ_MODE(flags, mode)
    return deviceOpened(path, real_open(path, flags, mode));
}

LINE_EXPORT int open64(const char* path, int flags, ...)
{
    READ_MODE(flags, mode)
    return open(path, flags, mode);
}

LINE_EXPORT int __open_2(const char* path, int flags) { return open(path, flags); }
LINE_EXPORT int __open64_2(const char* path, int flags) { return open(path, flags); }

LINE_EXPORT int openat(int at, const char* path, int flags, ...)
{
    REAL(openat);
    READ_MODE(flags, mode)
    return deviceOpened(path, real_openat(at, path, flags, mode));
}

LINE_EXPORT int openat64(int at, const char* path, int flags, ...)
{
    READ_MODE(flags, mode)
    return openat(at, path, flags, mode);
}

// A wait that ended with nothing on the line: the connector's own time-outs.
LINE_EXPORT int poll(pollfd* fds, nfds_t count, int timeout)
{
    REAL(poll);
    const int64_t began = active() ? now() : 0;
    const int n = real_poll(fds, count, timeout);
    if (n == 0 && timeout > 0 && active()) {
        Inside inside;
        const int saved = errno;
        const int64_t waited = now() - began;
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].events & POLLIN) {
                const auto kind = classify(fds[i].fd);
                if (kind != On::Other)
                    put(COMRT_LINE_WAITED, fds[i].fd, timeout, waited, nullptr, 0,
                        kind == On::Serial ? COMRT_LINE_FLAG_SERIAL : 0);
            }
        errno = saved;
    }
    return n;
}

LINE_EXPORT int __poll_chk(pollfd* fds, nfds_t count, int timeout, size_t) { return poll(fds, count, timeout); }
