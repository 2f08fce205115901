// The line recorder in a process of its own (this test links it in, as the
// hosts do): what it keeps of a test's bytes, the line settings of a serial
// device, and the record's descriptor that must never become the line.
#include "LineTraffic.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

extern "C" int comrt_line_record(int record);

namespace {

std::string readAll(int fd)
{
    struct stat st {};
    ::fstat(fd, &st);
    std::string bytes(size_t(st.st_size), '\0');
    [[maybe_unused]] const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    return bytes;
}

// A record as a client makes one, recorded into from now on.
int startRecording()
{
    const int fd = ::memfd_create("line-recorder-test", MFD_CLOEXEC);
    COMRT_LINE_HEADER header{};
    std::memcpy(header.magic, COMRT_LINE_MAGIC, 8);
    header.headerSize = COMRT_LINE_HEADER_SIZE;
    EXPECT_EQ(::ftruncate(fd, COMRT_LINE_HEADER_SIZE), 0);
    EXPECT_EQ(::pwrite(fd, &header, sizeof header, 0), ssize_t(sizeof header));
    EXPECT_EQ(comrt_line_record(fd), 0);
    return fd;
}

// A connected TCP pair on loopback: {the connector's end, the terminal's}.
std::pair<int, int> tcpPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {client, server};
}

} // namespace

TEST(LineRecorder, ATestKeepsAMebibyteOfBytesAndCountsTheRest)
{
    const int record = startRecording();
    const auto [client, server] = tcpPair();
    const std::string chunk(64 * 1024, 'x');
    size_t moved = 0;
    for (int i = 0; i < 24; ++i) { // 1.5 MiB, written and read back
        ASSERT_EQ(::send(client, chunk.data(), chunk.size(), 0), ssize_t(chunk.size()));
        for (size_t got = 0; got < chunk.size();) {
            char into[65536];
            const ssize_t n = ::recv(server, into, std::min(sizeof into, chunk.size() - got), 0);
            ASSERT_GT(n, 0);
            got += size_t(n);
        }
        moved += 2 * chunk.size();
    }
    const line::Traffic t = line::parse(readAll(record));
    size_t kept = 0, counted = 0;
    for (const line::Event& e : t.events)
        if (e.bytes()) {
            kept += e.data.size();
            counted += e.data.size() + size_t(e.extra);
        }
    EXPECT_EQ(kept, size_t(COMRT_LINE_KEEP));
    EXPECT_EQ(counted, moved);
    EXPECT_EQ(line::summarize(t).connections, 2u); // both ends were seen connected: neither connect was recorded

    // The closed record's number, taken by a socket, never gets a record.
    ::close(record);
    const auto [again, peer] = tcpPair();
    ASSERT_EQ(::send(again, "ping", 4, 0), 4);
    char four[4];
    ASSERT_EQ(::recv(peer, four, sizeof four, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(four, 4), "ping");
    for (const int fd : {client, server, again, peer})
        ::close(fd);
}

TEST(LineRecorder, ASerialDeviceIsOpenedSetAndRead)
{
    const int record = startRecording();
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
    ASSERT_EQ(::write(slave, "AB", 2), 2);
    const line::Traffic traffic = line::parse(readAll(record));
    std::string settings, sent;
    for (const line::Event& e : traffic.events) {
        if (e.kind == COMRT_LINE_SETTINGS)
            settings = e.data;
        if (e.kind == COMRT_LINE_SENT && e.serial())
            sent += e.data;
    }
    EXPECT_EQ(settings, "9600 7E1");
    EXPECT_EQ(sent, "AB"); // the master's side is the terminal's, and a tty too: only the slave wrote
    ::close(master);
    ::close(slave);
    ::close(record);
}

// However the record's number goes (closed alone, in a range, or replaced), the
// socket that takes it carries only its own bytes.
TEST(LineRecorder, TheRecordsNumberGoneEndsTheRecording)
{
    const struct {
        const char* how;
        int (*end)(int record, int socket); // the socket's copy, now on the record's number
    } ways[] = {
        {"close", [](int record, int socket) { return ::close(record), ::dup(socket); }},
        {"close_range",
         [](int record, int socket) { return ::close_range(unsigned(record), unsigned(record), 0), ::dup(socket); }},
        {"dup2 over it", [](int record, int socket) { return ::dup2(socket, record); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        const int record = startRecording();
        const auto [client, server] = tcpPair();
        const int taken = way.end(record, client);
        ASSERT_EQ(taken, record);
        ASSERT_EQ(::send(taken, "ping", 4, 0), 4);
        char got[64];
        ASSERT_EQ(::recv(server, got, 4, MSG_WAITALL), 4);
        EXPECT_EQ(std::string(got, 4), "ping");
        EXPECT_EQ(::recv(server, got, sizeof got, MSG_DONTWAIT), -1) << "the terminal got a record too";
        for (const int fd : {taken, client, server})
            ::close(fd);
    }
}

// A recording begun again knows nothing from before: the numbers its sockets had
// are a serial device's now, and the device's settings are recorded as such.
TEST(LineRecorder, ARecordingBegunAgainLearnsTheLineAnew)
{
    const int first = startRecording();
    auto [client, server] = tcpPair();
    ASSERT_EQ(::send(client, "x", 1, 0), 1); // both numbers learnt as sockets
    ::close(first);
    ::close(client);
    ::close(server);
    const int record = startRecording();
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
    bool settings = false;
    for (const line::Event& e : line::parse(readAll(record)).events)
        settings = settings || e.kind == COMRT_LINE_SETTINGS;
    EXPECT_TRUE(settings);
    for (const int fd : {master, slave, record})
        ::close(fd);
}
