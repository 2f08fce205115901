#include "Launch.h"

#include "../guard.h"
#include "Channel.h"
#include "LineRecordFile.h"

#include "WineSupport.h"

#include <comrt/ErrorInfo.h>
#include <comrt/Object.h>
#include <pintext/Utf.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <map>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace comrt::remote {

namespace {

constexpr int kChannelFd = 3;
constexpr int kLibraryFd = 4;
constexpr int kLineFd = 5;

// A server is its program's (or prefix's) file; a prefix has one Wine host of each kind.
using ServerKey = std::tuple<dev_t, ino_t, int>;

// Per thread, as apartments are: a channel serves the thread that made it.
thread_local std::map<ServerKey, std::shared_ptr<Channel>> t_channels;

HRESULT failedToStart(const std::string& why, HRESULT status = CO_E_SERVER_EXEC_FAILURE)
{
    std::fprintf(stderr, "comrt: %s\n", why.c_str());
    return publishError(status, pintext::fromUtf8(why), u"comrt");
}

// Runs in the child between fork and exec: only async-signal-safe calls.
// `quiet`: standard input, output and error go to /dev/null (Wine's background
// processes inherit them, and would hold a caller's pipes open for minutes).
// `wine`: what it writes into its prefix (and the wineserver it starts rewrites) is writable by
// its owner only, whatever the caller's umask, so that the prefix stays one the trust rule takes.
// `line`: the line record for a host of ours, the recorder to preload for a Wine host (kLineFd either way).
[[noreturn]] void becomeServer(pid_t parent, int program, int channel, int library, int line, int report,
                               char* const* argv, char* const* envp, bool quiet, bool wine)
{
    if (wine)
        ::umask(::umask(0) | 022);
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
    if (line >= 0)
        line = ::fcntl(line, F_DUPFD, 10);
    if (program < 0 || channel < 0 || ::dup2(channel, kChannelFd) < 0 ||
        (library >= 0 && ::dup2(library, kLibraryFd) < 0) || (line >= 0 && ::dup2(line, kLineFd) < 0))
        ::_exit(127);
    if (quiet) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
            ::_exit(127);
    }
    // Nothing else of the client's reaches the server.
    ::syscall(SYS_close_range, (line >= 0 ? kLineFd : kLibraryFd) + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::fexecve(program, argv, envp);
    const int error = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Hands `fd` (and `also`, when there is one) over on the bootstrap socket `to`, in one message.
bool sendDescriptor(int to, int fd, int also = -1)
{
    char byte = 'C';
    iovec data{&byte, 1};
    const int fds[2] = {fd, also};
    const size_t count = also >= 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    ssize_t n;
    while ((n = ::sendmsg(to, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// Whether a host records its connector's line: it does unless COMRT_LINE_RECORD=off
// (for measuring what the recording costs, and for a station that wants none).
bool recordsTheLine()
{
    const char* setting = std::getenv("COMRT_LINE_RECORD");
    return !setting || std::strcmp(setting, "off") != 0;
}

// What a server is started with: the program, its arguments and its environment.
struct Launch {
    std::string name; // what it is called in messages
    std::string programPath;
    registry::Opened program; // when it is not the entry's own file
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment; // set, over the client's own
    std::vector<std::string> unset;
    bool wine = false;
    bool quiet = false;            // standard input, output and error on /dev/null
    registry::UniqueFd lineRecord; // handed to the host when it records its connector's line
    registry::UniqueFd preload;    // the Wine host's line recorder, inherited as kLineFd
};

// `why` says what keeps the server from starting, and `refusal` the status that fits it.
Launch launchFor(registry::Lookup& lookup, std::string& why, HRESULT& refusal, const CLSID* ready)
{
    Launch l;
    switch (lookup.served) {
    case registry::Served::Hosted:
        l.program = registry::openHostProgram(l.programPath);
        if (!l.program)
            why = "the host program for " + lookup.library + " refused: " + l.program.problem;
        l.name = "the host for " + lookup.library;
        l.arguments = {l.programPath, "--library-fd", std::to_string(kLibraryFd), "--name", lookup.library};
        if (recordsTheLine())
            l.lineRecord = makeLineRecord();
        if (l.lineRecord)
            l.arguments.insert(l.arguments.end(), {"--line-fd", std::to_string(kLineFd)});
        break;
    case registry::Served::Wine: {
        std::string host;
        const registry::Opened hostFile = registry::openWineHost(host);
        l.program = registry::openWineLoader(l.programPath);
        const bool x86 = lookup.wineHost == registry::WineHost::X86;
        l.name = std::string(x86 ? "the 32-bit Wine host for " : "the Wine host for ") + lookup.library;
        if (!hostFile)
            why = "the Wine host for " + lookup.library + " refused: " + hostFile.problem;
        else if (!l.program)
            why = "the Wine loader refused: " + l.program.problem + " (is wine64 installed?)";
        l.arguments = {l.programPath, host};
        if (x86 && why.empty()) {
            // The 64-bit host starts the 32-bit server, a Windows program, and hands it the channel.
            std::string server;
            const registry::Opened serverFile = registry::openWineServer32(server);
            if (!serverFile) {
                why = "the 32-bit Wine server refused: " + serverFile.problem;
            } else if (registry::peMachine(serverFile.fd.get()) == registry::kMachineI386) {
                if (const registry::Support support = registry::thirtyTwoBitSupport(); !support) {
                    refusal = support.status;
                    why = l.name + " cannot start: " + support.why;
                }
            }
            l.arguments.insert(l.arguments.end(), {"--server", server});
        }
        if (ready)
            l.arguments.insert(l.arguments.end(), {"--ready", toString(*ready)});
        registry::WineEnvironment wine = registry::wineEnvironment(lookup.library, host, lookup.dotnet);
        l.environment = std::move(wine.set);
        l.environment.emplace_back("COMRT_BOOTSTRAP_FD", std::to_string(kChannelFd));
        l.unset = std::move(wine.unset);
        l.quiet = wine.quiet;
        l.wine = true;
        // The recorder is preloaded (the host cannot link it in: Wine's code makes the calls).
        // One that fails the trust rule is left out, and the host records nothing. It is
        // named by the descriptor it was checked on: the very file checked is loaded, and
        // LD_PRELOAD cannot hold a path with blanks in it.
        std::string recorder;
        registry::Opened recorderFile;
        if (why.empty() && recordsTheLine() && (recorderFile = registry::openWineLineRecorder(recorder)))
            l.lineRecord = makeLineRecord();
        if (l.lineRecord) {
            const char* preload = std::getenv("LD_PRELOAD");
            const std::string byDescriptor = "/proc/self/fd/" + std::to_string(kLineFd);
            l.environment.emplace_back("LD_PRELOAD", preload && *preload ? byDescriptor + ":" + preload : byDescriptor);
            l.environment.emplace_back("COMRT_LINE_PRELOAD_FD", std::to_string(kLineFd));
            l.preload = std::move(recorderFile.fd);
        }
        break;
    }
    default:
        l.programPath = lookup.library;
        l.name = lookup.library;
        l.arguments = {l.programPath, "-Embedding"};
        l.environment = {{"COMRT_CHANNEL_FD", std::to_string(kChannelFd)}};
        break;
    }
    return l;
}

// `ready`: a class the server is to get ready as soon as it can.
HRESULT start(registry::Lookup& lookup, std::shared_ptr<Channel>& out, const CLSID* ready)
{
    std::string why;
    HRESULT refusal = CO_E_SERVER_EXEC_FAILURE;
    Launch l = launchFor(lookup, why, refusal, ready);
    if (!why.empty())
        return failedToStart(why, refusal);
    const bool hosted = lookup.served == registry::Served::Hosted;
    const int program = l.program.fd ? l.program.fd.get() : lookup.file.fd.get();
    if (hosted)
        l.environment.emplace_back("COMRT_CHANNEL_FD", std::to_string(kChannelFd));

    std::vector<std::string> environment = registry::environmentWith(l.environment, l.unset);
    std::vector<char*> argv, envp;
    for (auto& a : l.arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failedToStart("cannot make a channel for " + lookup.library + ": " + std::strerror(errno));
    registry::UniqueFd ours(pair[0]), theirs(pair[1]);
    // A Wine host gets its channel over a bootstrap socket instead: Wine's
    // background processes inherit what it was started with and outlive it,
    // and must not hold the channel open. The bootstrap stays for its last words.
    registry::UniqueFd bootstrap, bootstrapTheirs;
    if (l.wine) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return failedToStart("cannot make a channel for " + lookup.library + ": " + std::strerror(errno));
        bootstrap.reset(pair[0]);
        bootstrapTheirs.reset(pair[1]);
    }
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0)
        return failedToStart("cannot start " + l.programPath + ": " + std::strerror(errno));
    registry::UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return failedToStart("cannot start " + l.programPath + ": " + std::strerror(errno));
    if (pid == 0)
        becomeServer(parent, program, l.wine ? bootstrapTheirs.get() : theirs.get(), hosted ? lookup.file.fd.get() : -1,
                     l.wine ? l.preload.get() : l.lineRecord.get(), reportWrite.get(), argv.data(), envp.data(),
                     l.quiet, l.wine);
    reportWrite.reset();
    bootstrapTheirs.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == sizeof error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failedToStart("cannot start " + l.programPath + ": " + std::strerror(error));
    }
    // A Wine host gets its line record with its channel.
    if (l.wine && !sendDescriptor(bootstrap.get(), theirs.get(), l.lineRecord ? l.lineRecord.get() : -1)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failedToStart("cannot hand " + l.name + " its channel: " + std::strerror(errno));
    }
    theirs.reset();

    auto channel = std::make_shared<Channel>(std::move(ours), Channel::Side::Client, pid, l.name);
    if (l.wine)
        channel->setLastWords(std::move(bootstrap));
    channel->setLineRecord(std::move(l.lineRecord));
    // Its hello is awaited when the channel is first used: a server started ahead of time boots meanwhile.
    channel->setHelloBound(l.wine ? kWineHelloBound : kHelloBound);
    channel->setSpin(!l.wine);
    if (!channel->sayHello()) {
        channel->close();
        return failedToStart(l.name + " " +
                             (channel->ending().empty() ? "ended before it answered" : channel->ending()));
    }
    out = std::move(channel);
    return S_OK;
}

// Waits for the hello of a server that was started, once. With `mayRetry`, a server
// that ended unheard is not reported: `retry` says the caller is to start it again.
HRESULT greeted(Channel& channel, bool mayRetry, bool& retry)
{
    retry = false;
    if (channel.greeted())
        return S_OK;
    std::string why;
    if (channel.awaitHello(channel.helloBound(), why))
        return S_OK;
    channel.close();
    const std::string& ended = channel.ending();
    if (mayRetry && channel.endedUnheard()) {
        std::fprintf(stderr, "comrt: %s %s before it answered; starting it again\n", channel.name().c_str(),
                     ended.c_str());
        retry = true;
        return CO_E_SERVER_EXEC_FAILURE;
    }
    return failedToStart(channel.name() + " " + (ended.empty() || ended == why ? why : ended + " before it answered"));
}

// The channel of this thread to `lookup`'s server: the running one, or a new one started.
HRESULT channelFor(registry::Lookup& lookup, std::shared_ptr<Channel>*& out, const CLSID* ready = nullptr)
{
    const int kind = lookup.served != registry::Served::Wine
                         ? 0
                         : 1 + (lookup.wineHost == registry::WineHost::X86 ? 1 : 0) + (lookup.dotnet ? 2 : 0);
    const ServerKey key{lookup.file.st.st_dev, lookup.file.st.st_ino, kind};
    std::shared_ptr<Channel>& channel = t_channels[key];
    out = &channel;
    if (channel && !channel->stillThere())
        channel.reset(); // it died since: this activation starts a fresh one
    if (!channel)
        if (HRESULT hr = start(lookup, channel, ready); FAILED(hr)) {
            t_channels.erase(key);
            return hr;
        }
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
    std::shared_ptr<Channel>* channel = nullptr;
    // A Wine process started while its prefix's wineserver is going away dies at once
    // (Debian's wineserver ends with the prefix's last process): a host that ended before
    // it answered, and so before it ran anything of the connector's, is started once more.
    for (bool mayRetry = lookup.served == registry::Served::Wine;;) {
        if (HRESULT hr = channelFor(lookup, channel); FAILED(hr))
            return hr;
        bool retry = false;
        const HRESULT hr = greeted(**channel, mayRetry, retry);
        if (SUCCEEDED(hr))
            break;
        std::erase_if(t_channels, [&](const auto& entry) { return &entry.second == channel; });
        if (!retry)
            return hr;
        mayRetry = false;
    }
    auto factory = comrt::make<RemoteFactory>(*channel, clsid);
    return factory ? factory->QueryInterface(riid, object) : E_OUTOFMEMORY;
}

HRESULT prepareServer(registry::Lookup& lookup, REFCLSID clsid)
{
    // Only a Wine host is worth starting early: its prefix may take seconds to
    // boot, and it loads the class meanwhile (its DLL, or its EXE started).
    if (lookup.served != registry::Served::Wine)
        return S_FALSE;
    std::shared_ptr<Channel>* channel = nullptr;
    return channelFor(lookup, channel, &clsid);
}

void closeThreadChannels()
{
    auto channels = std::move(t_channels);
    for (auto& [key, channel] : channels)
        channel->close();
}

} // namespace comrt::remote
