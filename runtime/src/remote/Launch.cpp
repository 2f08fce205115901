#include "Launch.h"

#include "../guard.h"
#include "Channel.h"

#include <comrt/ErrorInfo.h>
#include <comrt/Object.h>
#include <pintext/Utf.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <map>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace comrt::remote {

namespace {

constexpr int kChannelFd = 3;
constexpr int kLibraryFd = 4;

using ServerKey = std::pair<dev_t, ino_t>;

// Per thread, as apartments are: a channel serves the thread that made it.
thread_local std::map<ServerKey, std::shared_ptr<Channel>> t_channels;

HRESULT failedToStart(const std::string& why)
{
    std::fprintf(stderr, "comrt: %s\n", why.c_str());
    return publishError(CO_E_SERVER_EXEC_FAILURE, pintext::fromUtf8(why), u"comrt");
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeServer(pid_t parent, int program, int channel, int library, int report, char* const* argv,
                               char* const* envp)
{
    // The server never outlives the client, even when it is stuck in a plugin.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
    // A group of its own, so that children a plugin leaves behind end with it.
    ::setpgid(0, 0);
    // Out of the way of the numbers they are to take, then into place.
    program = ::fcntl(program, F_DUPFD_CLOEXEC, 10);
    channel = ::fcntl(channel, F_DUPFD, 10);
    if (library >= 0)
        library = ::fcntl(library, F_DUPFD, 10);
    if (program < 0 || channel < 0 || ::dup2(channel, kChannelFd) < 0 ||
        (library >= 0 && ::dup2(library, kLibraryFd) < 0))
        ::_exit(127);
    // Nothing else of the client's reaches the server.
    ::syscall(SYS_close_range, kLibraryFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::fexecve(program, argv, envp);
    const int error = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &error, sizeof error);
    ::_exit(127);
}

HRESULT start(registry::Lookup& lookup, std::shared_ptr<Channel>& out)
{
    std::string programPath = lookup.library;
    registry::Opened hostProgram;
    const bool hosted = lookup.served == registry::Served::Hosted;
    if (hosted) {
        hostProgram = registry::openHostProgram(programPath);
        if (!hostProgram)
            return failedToStart("the host program for " + lookup.library + " refused: " + hostProgram.problem);
    }
    const int program = hosted ? hostProgram.fd.get() : lookup.file.fd.get();

    std::vector<std::string> arguments = {programPath};
    if (hosted)
        arguments.insert(arguments.end(), {"--library-fd", std::to_string(kLibraryFd), "--name", lookup.library});
    else
        arguments.push_back("-Embedding");
    std::vector<std::string> environment = {"COMRT_CHANNEL_FD=" + std::to_string(kChannelFd)};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "COMRT_CHANNEL_FD=", 17) != 0)
            environment.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failedToStart("cannot make a channel for " + lookup.library + ": " + std::strerror(errno));
    registry::UniqueFd ours(pair[0]), theirs(pair[1]);
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0)
        return failedToStart("cannot start " + programPath + ": " + std::strerror(errno));
    registry::UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return failedToStart("cannot start " + programPath + ": " + std::strerror(errno));
    if (pid == 0)
        becomeServer(parent, program, theirs.get(), hosted ? lookup.file.fd.get() : -1, reportWrite.get(), argv.data(),
                     envp.data());
    theirs.reset();
    reportWrite.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == sizeof error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failedToStart("cannot start " + programPath + ": " + std::strerror(error));
    }

    const std::string name = hosted ? "the host for " + lookup.library : programPath;
    auto channel = std::make_shared<Channel>(std::move(ours), Channel::Side::Client, pid, name);
    std::string why;
    if (!channel->sayHello() || !channel->awaitHello(kHelloBound, why)) {
        channel->close();
        const std::string& ended = channel->ending();
        return failedToStart(name + " " + (ended.empty() || ended == why ? why : ended + " before it answered"));
    }
    out = std::move(channel);
    return S_OK;
}

// The class object the client holds for an out-of-process class: creation goes to the server.
class RemoteFactory final : public comrt::Object<IClassFactory> {
public:
    RemoteFactory(std::shared_ptr<Channel> channel, REFCLSID clsid) : m_channel(std::move(channel)), m_clsid(clsid) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) noexcept override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return guard([&] { return m_channel->create(m_clsid, riid, object); });
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) noexcept override { return S_OK; }

private:
    std::shared_ptr<Channel> m_channel;
    CLSID m_clsid;
};

} // namespace

HRESULT remoteClassObject(registry::Lookup& lookup, REFCLSID clsid, REFIID riid, void** object)
{
    const ServerKey key{lookup.file.st.st_dev, lookup.file.st.st_ino};
    std::shared_ptr<Channel>& channel = t_channels[key];
    if (channel && !channel->stillThere())
        channel.reset(); // it died since: this activation starts a fresh one
    if (!channel)
        if (HRESULT hr = start(lookup, channel); FAILED(hr)) {
            t_channels.erase(key);
            return hr;
        }
    auto factory = comrt::make<RemoteFactory>(channel, clsid);
    return factory ? factory->QueryInterface(riid, object) : E_OUTOFMEMORY;
}

void closeThreadChannels()
{
    auto channels = std::move(t_channels);
    for (auto& [key, channel] : channels)
        channel->close();
}

} // namespace comrt::remote
