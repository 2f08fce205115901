// The line recorder's knowledge of the line: the record the client handed
// over, what it knows of each descriptor (an IP socket, a serial device, or
// off the line), and the events it appends (Interposers.cpp makes the calls).
// Idle until comrt_line_record() is called.
#include "Recorder.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace linerec {

std::atomic<int> g_record{-1};
std::mutex g_lock;         // what the recorder knows of descriptors, and the test's share of bytes
uint32_t g_generation = 0; // the test the share is counted for
size_t g_kept = 0;         // its bytes kept
COMRT_LINE_HEADER* g_header = nullptr;
thread_local bool t_inside = false;

int64_t now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One record in one write: the record is opened for appending, and a write to a memory file is whole.
ssize_t append(int fd, iovec* parts, int count)
{
    REAL(writev);
    return real_writev(fd, parts, count);
}

// Appends one record. Bytes past the test's share are counted, not kept.
void put(uint16_t kind, int fd, int32_t value, int64_t extra, const void* payload, size_t length, uint16_t flags,
         bool bytes)
{
    const int record = g_record.load(std::memory_order_acquire);
    if (record < 0)
        return;
    if (bytes) {
        // The test's share: a new test (the client's generation) starts it again.
        std::lock_guard lock(g_lock);
        const uint32_t now = __atomic_load_n(&g_header->generation, __ATOMIC_ACQUIRE);
        if (now != g_generation) {
            g_generation = now;
            g_kept = 0;
        }
        const size_t keep = length < COMRT_LINE_KEEP - g_kept ? length : COMRT_LINE_KEEP - g_kept;
        g_kept += keep;
        extra = int64_t(length - keep);
        length = keep;
    }
    COMRT_LINE_EVENT e{};
    e.kind = kind;
    e.flags = flags;
    e.ns = now();
    e.fd = fd;
    e.value = value;
    e.extra = extra;
    e.length = uint32_t(length);
    const size_t padded = (length + 7) & ~size_t(7);
    e.size = uint32_t(sizeof e + padded);
    static const char zeros[8] = {};
    iovec parts[3] = {
        {&e, sizeof e}, {const_cast<void*>(payload), length}, {const_cast<char*>(zeros), padded - length}};
    append(record, parts, 3);
}

void putText(uint16_t kind, int fd, int32_t value, const char* text, uint16_t flags)
{
    put(kind, fd, value, 0, text, std::strlen(text), flags);
}

// What the recorder knows of a descriptor: which file it was when it was last seen.
struct Known {
    dev_t dev = 0;
    ino_t ino = 0;
    On kind = On::Unknown;
    bool pending = false; // a connect in progress
    int64_t began = 0;
};

Known g_known[kKnownDescriptors];

// An IP address and port into one side of `e` (its family with them); other families are left out.
void addressInto(const sockaddr* a, COMRT_LINE_ENDPOINT& e, uint8_t* address, uint16_t& port)
{
    if (a->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
        e.family = 4;
        std::memcpy(address, &v4->sin_addr, 4);
        port = ntohs(v4->sin_port);
    } else if (a->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
        e.family = 6;
        std::memcpy(address, &v6->sin6_addr, 16);
        port = ntohs(v6->sin6_port);
    }
}

bool endpointOf(int fd, COMRT_LINE_ENDPOINT& e)
{
    sockaddr_storage peer{}, local{};
    socklen_t peerSize = sizeof peer, localSize = sizeof local;
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize);
    int type = 0;
    socklen_t typeSize = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize);
    e = {};
    e.protocol = type == SOCK_DGRAM ? 17 : 6;
    addressInto(reinterpret_cast<const sockaddr*>(&local), e, e.local, e.localPort);
    if (connected)
        addressInto(reinterpret_cast<const sockaddr*>(&peer), e, e.peer, e.peerPort);
    return connected;
}

void endpointFrom(const sockaddr* a, COMRT_LINE_ENDPOINT& e) { addressInto(a, e, e.peer, e.peerPort); }

void putOpened(int fd)
{
    char link[64], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    putText(COMRT_LINE_OPENED, fd, 0, path, COMRT_LINE_FLAG_SERIAL);
}

void forget(int fd)
{
    if (fd < 0 || fd >= kKnownDescriptors)
        return;
    std::lock_guard lock(g_lock);
    g_known[fd] = Known{};
}

// Forgets `fd` when recording (a child the host forked records nothing and takes no lock).
void forgetSafely(int fd)
{
    if (g_record.load(std::memory_order_relaxed) >= 0)
        forget(fd);
}

// Whether `fd` is on the line, learning it when it is new: an IP socket or a serial device.
On classify(int fd, bool announce)
{
    // What a number is stays so until it is closed or given anew, which the recorder sees
    // (close, dup2, socket, accept, open, a descriptor handed over): no fstat on every call.
    if (fd >= 0 && fd < kKnownDescriptors) {
        std::lock_guard lock(g_lock);
        if (g_known[fd].kind != On::Unknown)
            return g_known[fd].kind;
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return On::Other;
    if (fd < kKnownDescriptors) {
        std::lock_guard lock(g_lock);
        const Known& k = g_known[fd];
        if (k.kind != On::Unknown && k.dev == st.st_dev && k.ino == st.st_ino)
            return k.kind;
    }
    Known probe;
    probe.dev = st.st_dev;
    probe.ino = st.st_ino;
    probe.kind = On::Other;
    if (S_ISSOCK(st.st_mode)) {
        int domain = 0;
        socklen_t size = sizeof domain;
        REAL(getsockopt);
        if (real_getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
            (domain == AF_INET || domain == AF_INET6))
            probe.kind = On::Socket;
    } else if (S_ISCHR(st.st_mode)) {
        termios t{};
        if (::tcgetattr(fd, &t) == 0)
            probe.kind = On::Serial;
    }
    if (fd >= kKnownDescriptors)
        return probe.kind;
    {
        std::lock_guard lock(g_lock);
        g_known[fd] = probe;
    }
    if (announce && probe.kind != On::Other) {
        if (probe.kind == On::Serial) {
            putOpened(fd);
        } else {
            COMRT_LINE_ENDPOINT e;
            if (endpointOf(fd, e))
                put(COMRT_LINE_SEEN, fd, 0, 0, &e, sizeof e);
        }
    }
    return probe.kind;
}

bool active() { return !t_inside && g_record.load(std::memory_order_relaxed) >= 0; }

// A connect in progress ends: its result, once.
void settle(int fd, int error)
{
    if (fd < 0 || fd >= kKnownDescriptors)
        return;
    int64_t began;
    {
        std::lock_guard lock(g_lock);
        if (!g_known[fd].pending)
            return;
        g_known[fd].pending = false;
        began = g_known[fd].began;
    }
    COMRT_LINE_ENDPOINT e;
    endpointOf(fd, e);
    put(COMRT_LINE_CONNECTED, fd, error, now() - began, &e, sizeof e);
}

// After a call that moved bytes (`n`) out of or into `fd`.
void moved(int fd, ssize_t n, const void* data, bool out, const char* call, int error)
{
    const auto kind = classify(fd);
    if (kind == On::Other)
        return;
    const uint16_t flags = kind == On::Serial ? COMRT_LINE_FLAG_SERIAL : 0;
    if (kind == On::Socket && (n >= 0 || (error != EAGAIN && error != EINPROGRESS)))
        settle(fd, n >= 0 ? 0 : error);
    if (n > 0)
        put(out ? COMRT_LINE_SENT : COMRT_LINE_RECEIVED, fd, 0, 0, data, size_t(n), flags, true);
    else if (n == 0 && !out && kind == On::Socket)
        put(COMRT_LINE_HUNG_UP, fd, 0, 0, nullptr, 0, flags);
    else if (n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
        putText(COMRT_LINE_FAILED, fd, error, call, flags);
}

// The same for scattered buffers: the bytes in order, as one record.
void movedVector(int fd, ssize_t n, const iovec* parts, int count, bool out, const char* call, int error)
{
    if (n <= 0 || count == 1) {
        moved(fd, n, count > 0 ? parts[0].iov_base : nullptr, out, call, error);
        return;
    }
    if (classify(fd) == On::Other)
        return;
    char small[4096];
    char* joined = size_t(n) <= sizeof small ? small : static_cast<char*>(::malloc(size_t(n)));
    if (!joined)
        return;
    size_t at = 0;
    for (int i = 0; i < count && at < size_t(n); ++i) {
        const size_t take = parts[i].iov_len < size_t(n) - at ? parts[i].iov_len : size_t(n) - at;
        std::memcpy(joined + at, parts[i].iov_base, take);
        at += take;
    }
    moved(fd, n, joined, out, call, error);
    if (joined != small)
        ::free(joined);
}

// Text for termios settings: "9600 8N1", with the flow control when there is one.
void describe(const termios& t, char* text, size_t size)
{
    static const struct {
        speed_t code;
        unsigned baud;
    } speeds[] = {{B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
                  {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
                  {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                  {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    unsigned baud = 0;
    const speed_t code = ::cfgetospeed(&t);
    for (const auto& s : speeds)
        if (s.code == code)
            baud = s.baud;
    const int bits = (t.c_cflag & CSIZE) == CS5   ? 5
                     : (t.c_cflag & CSIZE) == CS6 ? 6
                     : (t.c_cflag & CSIZE) == CS7 ? 7
                                                  : 8;
    const char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    std::snprintf(text, size, "%u %d%c%d%s%s", baud, bits, parity, (t.c_cflag & CSTOPB) ? 2 : 1,
                  (t.c_cflag & CRTSCTS) ? " RTS/CTS" : "", (t.c_iflag & IXON) ? " XON/XOFF" : "");
}

void opened(int fd)
{
    if (fd >= 0) {
        forget(fd);
        classify(fd);
    }
}

void connectBegan(int fd, int64_t began)
{
    if (fd < 0 || fd >= kKnownDescriptors)
        return;
    std::lock_guard lock(g_lock);
    g_known[fd].pending = true;
    g_known[fd].began = began;
}

void recordGoes(int fd)
{
    int expected = fd;
    if (fd >= 0)
        g_record.compare_exchange_strong(expected, -1);
}

void recordGoes(unsigned first, unsigned last)
{
    const int record = g_record.load();
    if (record >= 0 && unsigned(record) >= first && unsigned(record) <= last)
        recordGoes(record);
}

} // namespace linerec

using namespace linerec;

// Begins to record into `record` (the memory file the client made).
LINE_EXPORT int comrt_line_record(int record)
{
    Inside inside;
    struct stat st {};
    if (::fstat(record, &st) != 0 || st.st_size < COMRT_LINE_HEADER_SIZE)
        return -1;
    void* page = ::mmap(nullptr, COMRT_LINE_HEADER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, record, 0);
    if (page == MAP_FAILED)
        return -1;
    auto* header = static_cast<COMRT_LINE_HEADER*>(page);
    if (std::memcmp(header->magic, COMRT_LINE_MAGIC, 8) != 0) {
        ::munmap(page, COMRT_LINE_HEADER_SIZE);
        return -1;
    }
    {
        // What was learnt while an earlier recording ran is stale: numbers were closed and
        // given anew since without the recorder looking.
        std::lock_guard lock(g_lock);
        g_header = header;
        g_generation = header->generation;
        g_kept = 0;
        for (Known& k : g_known)
            k = Known{};
    }
    ::fcntl(record, F_SETFD, FD_CLOEXEC);
    ::fcntl(record, F_SETFL, ::fcntl(record, F_GETFL) | O_APPEND);
    g_header->scope = COMRT_LINE_RECORDED;
    // A child of the host is another process (between its fork and exec it may only make
    // async-signal-safe calls, and the recorder's lock may be held by a thread it left behind).
    static const bool once = [] {
        ::pthread_atfork(nullptr, nullptr, [] { g_record.store(-1); });
        return true;
    }();
    (void)once;
    g_record.store(record, std::memory_order_release);
    return 0;
}

// Says that the connector runs where this host does not record (an EXE, a 32-bit server).
LINE_EXPORT void comrt_line_elsewhere(const char* why)
{
    if (!g_header)
        return;
    std::snprintf(g_header->why, sizeof g_header->why, "%s", why);
    g_header->scope = COMRT_LINE_ELSEWHERE;
}
