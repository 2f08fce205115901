// The simulator against hostile clients: an answer too large for a frame, more
// peers than it serves, idle and trickling peers, and descriptors running out.
// Every wait here is bounded; the simulator stops by itself.
#include <pinwire/Frame.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// pinpad-sim on a free port, its output in a file, with at most `fdLimit` descriptors when given.
class Simulator {
public:
    explicit Simulator(std::vector<std::string> options, rlim_t fdLimit = 0)
    {
        char dir[] = "/tmp/sim-test-XXXXXX";
        m_log = std::string(::mkdtemp(dir)) + "/sim.log";
        std::vector<std::string> args = {PINPAD_SIM, "--tcp", "0", "--lifetime", "60"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int log = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::close_range(3, ~0U, 0);
            if (fdLimit) {
                const rlimit limit{fdLimit, fdLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !m_port; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream in(m_log);
            std::string line;
            if (std::getline(in, line) && line.rfind("tcp 127.0.0.1:", 0) == 0)
                m_port = std::stoi(line.substr(14));
        }
    }
    ~Simulator()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    int port() const { return m_port; }
    std::string log() const
    {
        std::ifstream in(m_log);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool running() const { return ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_log;
};

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : (::close(fd), -1);
}

// The answer on `fd` within `ms`; nothing when none came (or the peer was dropped).
std::optional<pinwire::Response> answer(int fd, int ms)
{
    std::vector<uint8_t> input;
    uint8_t chunk[1024];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        input.insert(input.end(), chunk, chunk + n);
        const auto d = pinwire::decode(input);
        if (d.status == pinwire::DecodeStatus::Ok)
            return d.message.response;
        if (d.status != pinwire::DecodeStatus::NeedMore)
            return std::nullopt;
    }
    return std::nullopt;
}

// Whether the simulator closed `fd` within `ms`.
bool dropped(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    uint8_t byte;
    return ::poll(&p, 1, ms) > 0 && ::read(fd, &byte, 1) == 0;
}

void ask(int fd, uint32_t id, const std::string& terminal = "40000013")
{
    const auto frame = *pinwire::encode(pinwire::Request{id, 26, terminal});
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
}

TEST(Simulator, AnAnswerTooLargeForAFrameBecomesAnErrorStatus)
{
    Simulator sim({});
    ASSERT_GT(sim.port(), 0);
    const int fd = connectTo(sim.port());
    ask(fd, 7, std::string(4017, '9')); // its receipt names the terminal: the answer no longer fits
    const auto a = answer(fd, 2000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->requestId, 7u);
    EXPECT_EQ(a->status, -2);
    EXPECT_EQ(a->textResponse, "ANSWER TOO LARGE");
    ask(fd, 8);
    const auto next = answer(fd, 2000);
    ASSERT_TRUE(next) << "the simulator survived";
    EXPECT_EQ(next->requestId, 8u);
    EXPECT_EQ(next->status, 0);
    ::close(fd);
}

TEST(Simulator, ServesAtMostItsPeersAndDropsIdleAndTricklingOnes)
{
    Simulator sim({"--max-peers", "2", "--idle-timeout", "300"});
    ASSERT_GT(sim.port(), 0);
    const int idle1 = connectTo(sim.port()), idle2 = connectTo(sim.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int third = connectTo(sim.port()); // waits in the queue: both slots are taken
    ask(third, 1);
    EXPECT_FALSE(answer(third, 150)) << "a third peer was served beside two";
    EXPECT_TRUE(dropped(idle1, 2000)) << "an idle peer was kept";
    EXPECT_TRUE(dropped(idle2, 2000));
    const auto a = answer(third, 2000);
    ASSERT_TRUE(a) << "the waiting peer got the freed slot";
    EXPECT_EQ(a->requestId, 1u);

    // One byte every 100 ms never completes a request: dropped all the same.
    const int trickle = connectTo(sim.port());
    const auto frame = *pinwire::encode(pinwire::Request{2, 26, "1"});
    bool wasDropped = false;
    for (size_t i = 0; i < frame.size() - 1 && !wasDropped; ++i) {
        ::send(trickle, &frame[i], 1, MSG_NOSIGNAL);
        wasDropped = dropped(trickle, 100);
    }
    EXPECT_TRUE(wasDropped || dropped(trickle, 2000)) << "a trickling peer was held";
    EXPECT_NE(sim.log().find("peer dropped: no complete request within 300 ms"), std::string::npos);
    for (int fd : {idle1, idle2, third, trickle})
        ::close(fd);
}

TEST(Simulator, BacksOffWhenDescriptorsRunOut)
{
    Simulator sim({"--max-peers", "512"}, 12); // room for only a few peers
    ASSERT_GT(sim.port(), 0);
    // More clients than it has descriptors for; connecting does not wait for it.
    std::vector<int> clients;
    for (int i = 0; i < 24; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(sim.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        clients.push_back(fd);
    }
    auto backOffs = [&] {
        const std::string log = sim.log();
        size_t count = 0;
        for (size_t at = 0; (at = log.find("accepting again in 100 ms", at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t before = backOffs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t after = backOffs();
    EXPECT_GT(after, 0u) << sim.log();
    // Waiting 100 ms each time makes about five in half a second; spinning would make thousands.
    EXPECT_LE(after - before, 10u) << "it spun on the error instead of waiting";
    EXPECT_TRUE(sim.running());
    for (int fd : clients)
        ::close(fd);
}

} // namespace
