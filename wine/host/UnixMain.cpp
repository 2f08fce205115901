// comrt-wine-host: serves the classes of a Windows COM server in a Wine prefix
// to the client that started it, over the runtime's local-server channel
// (docs/local-servers.md). It holds nothing of any interface: it marshals from
// the descriptions the client sends (Server.cpp).
//
//   comrt-wine-host [--ready CLSID]...   serve the channel handed over on $COMRT_BOOTSTRAP_FD,
//                                        the classes named loaded ahead of their first use
//   comrt-wine-host --server PROGRAM ... the same through the 32-bit server PROGRAM,
//                                        which gets the channel; this host checks its classes
//   comrt-wine-host --query CLSID...     say how the prefix serves each class
//   comrt-wine-host --typelib FILE...    register type libraries unless their interfaces are
//
// This is the Unix half of the 64-bit host; Win32Com.cpp and Win32Classes.cpp
// are the other (Bridge.h joins them). A 64-bit DLL is called here; every EXE
// is reached through Wine's own COM as a local server.
#include "Bridge.h"
#include "Server.h"

#include <comrt/guid.h>

#include "TrustedPath.h"
#include "WineSupport.h"
#include <pintext/Utf.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using comrt::registry::Opened;
using comrt::registry::Refusal;
using comrt::registry::Want;

int g_lastWords = -1;

const char* field(const char* text) { return text[0] ? text : "-"; }

std::string clean(const char* text)
{
    std::string s = text;
    for (char& c : s)
        if (c == '\t' || c == '\n')
            c = ' ';
    return s.empty() ? "-" : s;
}

// The preloaded line recorder (runtime/line), when the client started this host with it.
template <class Fn>
Fn recorder(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

// Records the line into `record`; false when the recorder is not there.
bool recordLine(int record)
{
    const auto begin = recorder<int (*)(int)>("comrt_line_record");
    return record >= 0 && begin && begin(record) == 0;
}

void lineElsewhere(const std::string& why)
{
    if (const auto elsewhere = recorder<void (*)(const char*)>("comrt_line_elsewhere"))
        elsewhere(why.c_str());
}

// How a class of the prefix is to be made, once its files passed the checks.
struct Resolved {
    int32_t status = 0;
    std::string why; // a refusal of the host's own
    int kind = WIN_CLASS_NONE;
    std::string windowsPath;
    std::string server; // an EXE's Windows path
};

// What the host of `machine` makes of a class: the trust rule on its file, its
// machine type, and what the machine needs for it, with the runtime's statuses.
// A class the prefix does not serve is Wine's to refuse.
Resolved resolve(const GUID& clsid, uint16_t machine, bool dotnet)
{
    constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005); // E_ACCESSDENIED
    constexpr int32_t kDllNotFound = static_cast<int32_t>(0x800401F8);  // CO_E_DLLNOTFOUND
    constexpr int32_t kAppNotFound = static_cast<int32_t>(0x800401F5);  // CO_E_APPNOTFOUND
    constexpr int32_t kErrorInDll = static_cast<int32_t>(0x800401F9);   // CO_E_ERRORINDLL
    constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);
    Resolved r;
    WinClass c;
    if (!win_find_class(&clsid, &c))
        return {
            kClassNotRegistered, comrt::toString(clsid) + " is not registered in the prefix", WIN_CLASS_NONE, {}, {}};
    r.kind = c.kind;
    r.windowsPath = c.windowsPath;
    const std::string windows = c.windowsPath;
    auto refuse = [&](int32_t status, std::string why) {
        r.status = status;
        r.why = std::move(why);
        return r;
    };
    const bool wantsDotnet = c.kind == WIN_CLASS_DOTNET;
    if (wantsDotnet != dotnet)
        return refuse(COMRT_E_REGISTER_AGAIN, comrt::toString(clsid) +
                                                  " is served differently than when it was registered: register it "
                                                  "again with comreg register --wine");
    if (c.kind == WIN_CLASS_DOTNET) {
        const char* prefix = std::getenv("WINEPREFIX");
        if (!comrt::registry::wineMonoInstalled(prefix ? prefix : ""))
            return refuse(COMRT_E_NO_DOTNET, std::string(field(c.className)) + " is a .NET assembly (" +
                                                 field(c.assembly) + "), and the prefix has no .NET runtime: " +
                                                 comrt::registry::dotNetFix(prefix ? prefix : ""));
        if (!c.windowsPath[0])
            return refuse(kDllNotFound, c.problem);
    }
    if (!c.unixPath[0])
        return refuse(kAccessDenied, windows + " refused: Wine gives it no Linux path to check");
    const Opened file = comrt::registry::openTrusted(c.unixPath, Want::File);
    if (!file)
        return refuse(file.refusal != Refusal::Missing ? kAccessDenied
                      : c.kind == WIN_CLASS_EXE        ? kAppNotFound
                                                       : kDllNotFound,
                      windows + " refused: " + file.problem);
    if (c.kind == WIN_CLASS_DOTNET)
        return r;
    const auto built = comrt::registry::peMachine(file.fd.get());
    if (!built)
        return refuse(kErrorInDll, windows + " is not a Windows " + (c.kind == WIN_CLASS_EXE ? "program" : "DLL"));
    if (c.kind == WIN_CLASS_EXE) {
        if (*built == comrt::registry::kMachineI386)
            if (const auto support = comrt::registry::thirtyTwoBitSupport(); !support)
                return refuse(support.status, windows + " is 32-bit (x86), and " + support.why);
        r.server = windows;
        return r;
    }
    if (*built != machine)
        return refuse(COMRT_E_REGISTER_AGAIN, windows + " is built for another machine than when it was registered: "
                                                        "register the class again with comreg register --wine");
    return r;
}

// The 64-bit host's own: a 64-bit DLL loaded here, an EXE or a .NET class through Wine's COM.
class Host final : public winehost::Peer {
public:
    explicit Host(int socket) : m_socket(socket) {}

    bool send(const uint8_t* data, size_t size) override
    {
        for (size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(m_socket, data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // The calling thread waits for the next frame in a Unix recv. A thread
    // waiting in a Wine wait instead (a Wine thread polling the channel, this
    // one waiting on a Wine event it sets) was tried as a cure for the slower
    // calls after idle: one call through the host took 46 us against 27 us, a
    // test against the simulator 2.68 ms against 2.48 ms (three rounds each,
    // quiet, 15 cores); the wineserver requests a frame cost more than it gained.
    bool receive(uint8_t* data, size_t size) override
    {
        for (size_t got = 0; got < size;) {
            const ssize_t n = ::recv(m_socket, data + got, size - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    uint32_t processId() override { return static_cast<uint32_t>(::getpid()); }

    int32_t create(const GUID& clsid, const GUID* iid, void** object, std::string& why) override
    {
        // A class that passed is not checked again: Wine keeps its DLL loaded. One
        // refused is, so that a reinstalled connector is seen.
        if (!m_made.count(clsid)) {
            Resolved r = resolve(clsid, comrt::registry::kMachineX64, dotnet());
            if (r.status != 0) {
                why = r.why;
                return r.status;
            }
            if (r.kind == WIN_CLASS_EXE)
                lineElsewhere(r.server + " is a Windows EXE: it serves its objects from a process of its own "
                                         "under Wine, whose line is not recorded");
            if (r.kind == WIN_CLASS_EXE && win_hold_local_servers(r.server.c_str()) != 0) {
                why = "cannot tie the local server " + r.server + " to its host";
                return static_cast<int32_t>(0x80080005); // CO_E_SERVER_EXEC_FAILURE
            }
            m_kinds[clsid] = r;
            m_made.insert(clsid);
        }
        const Resolved& r = m_kinds[clsid];
        if (r.kind == WIN_CLASS_DLL) {
            const std::u16string path = pintext::fromUtf8(r.windowsPath);
            char said[1024];
            const int32_t hr = win_create_from_dll(reinterpret_cast<const uint16_t*>(path.c_str()), &clsid, iid, object,
                                                   said, sizeof said);
            why = said;
            return hr;
        }
        return win_create(&clsid, iid, r.kind == WIN_CLASS_EXE ? 4 : 1, object);
    }

    bool inProcess(const GUID& clsid) override
    {
        const auto kind = m_kinds.find(clsid);
        return kind == m_kinds.end() || kind->second.kind != WIN_CLASS_EXE;
    }

    bool serverEnded(int32_t status) override
    {
        char words[1024];
        if (!win_local_server_failed(status, words, sizeof words))
            return false;
        unix_last_words(words);
        win_end_local_servers(1000);
        return true;
    }

private:
    static bool dotnet()
    {
        const char* overrides = std::getenv("WINEDLLOVERRIDES");
        return !overrides || !std::strstr(overrides, "mscoree");
    }

    int m_socket;
    std::set<GUID, winehost::GuidLess> m_made;
    std::map<GUID, Resolved, winehost::GuidLess> m_kinds;
};

// The channel, handed over on the bootstrap socket by the client that started this host,
// and the line record when the client gave one (else -1).
int receiveChannel(int bootstrap, int& lineRecord)
{
    lineRecord = -1;
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    // Close-on-exec at once: the processes Wine starts must not inherit it.
    while ((n = ::recvmsg(bootstrap, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fds[2] = {-1, -1};
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    std::memcpy(fds, CMSG_DATA(header), std::min<size_t>(count, 2) * sizeof(int));
    lineRecord = count >= 2 ? fds[1] : -1;
    return fds[0];
}

bool fromOurClient(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == ::getppid() &&
           peer.uid == ::geteuid();
}

bool readLine(int fd, std::string& line)
{
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        if (line.size() < 8192)
            line += c;
    }
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// The 32-bit server gets the channel; this host checks each class it is to
// make, passes on its last words, and ends as it ends, with its status.
int serveThrough(const std::string& program, int channel, const std::string& ready)
{
    // Its DLLs are built for its machine: i386 for the 32-bit server (x64 for the build of it that tests run).
    const Opened file = comrt::registry::openTrusted(program, Want::File);
    const auto machine = file ? comrt::registry::peMachine(file.fd.get()) : std::nullopt;
    if (!machine) {
        unix_last_words(
            ("cannot use its 32-bit server: " + (file ? program + " is not a Windows program" : file.problem)).c_str());
        return 1;
    }
    int side[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, side) != 0) {
        unix_last_words("cannot make a channel for its 32-bit server");
        return 1;
    }
    void* process = nullptr;
    char why[1024];
    if (win_start_server(program.c_str(), channel, side[1], ready.c_str(), &process, why, sizeof why) != 0) {
        unix_last_words(why);
        return 1;
    }
    ::close(channel);
    ::close(side[1]);
    std::string line;
    while (readLine(side[0], line)) {
        if (line.rfind("words\t", 0) == 0) {
            unix_last_words(line.c_str() + 6);
            continue;
        }
        const auto clsid = line.rfind("check\t", 0) == 0 ? comrt::parseGuid(line.substr(6)) : std::nullopt;
        if (!clsid)
            break; // it speaks nothing else
        const char* overrides = std::getenv("WINEDLLOVERRIDES");
        Resolved r = resolve(*clsid, *machine, !overrides || !std::strstr(overrides, "mscoree"));
        if (r.status == 0 && r.kind == WIN_CLASS_EXE) // the 64-bit host reaches every EXE
            r = {COMRT_E_REGISTER_AGAIN,
                 line.substr(6) + " is served by a local server now: register it again with "
                                  "comreg register --wine",
                 WIN_CLASS_NONE,
                 {},
                 {}};
        char status[16];
        std::snprintf(status, sizeof status, "%08X", static_cast<unsigned>(r.status));
        writeLine(side[0], r.status != 0             ? std::string("refuse\t") + status + "\t" + clean(r.why.c_str())
                           : r.kind == WIN_CLASS_DLL ? "dll\t" + r.windowsPath
                                                     : std::string("com"));
    }
    ::close(side[0]);
    return static_cast<int>(win_wait_process(process) & 0xFF);
}

// How the prefix serves each class, one line each: its id, kind, view, the
// Windows and the Unix path of its file, for .NET its assembly, class and
// runtime, why its file is not known, and an EXE registered beside it but not used.
int query(int count, char** ids)
{
    if (win_start() != 0)
        return 1;
    for (int i = 0; i < count; ++i) {
        const auto clsid = comrt::parseGuid(ids[i]);
        WinClass c{};
        if (!clsid) {
            std::printf("%s\t-\t-\t-\t-\t-\t-\t-\tnot a class id in braced form\t\n", ids[i]);
        } else if (!win_find_class(&*clsid, &c)) {
            std::printf("%s\t-\t-\t-\t-\t-\t-\t-\tnot registered in this prefix\t\n", ids[i]);
        } else {
            const char* kind = c.kind == WIN_CLASS_EXE ? "exe" : c.kind == WIN_CLASS_DOTNET ? "dotnet" : "dll";
            std::printf("%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", ids[i], kind, c.view, clean(c.windowsPath).c_str(),
                        clean(c.unixPath).c_str(), clean(c.assembly).c_str(), clean(c.className).c_str(),
                        clean(c.runtimeVersion).c_str(), clean(c.problem).c_str(), clean(c.unusedLocalServer).c_str());
        }
    }
    std::fflush(stdout);
    win_stop();
    return 0;
}

int registerTypeLibraries(int count, char** files)
{
    if (win_start() != 0)
        return 1;
    int status = 0;
    for (int i = 0; i < count; ++i) {
        char said[1024];
        if (win_register_typelib(files[i], said, sizeof said) != 0)
            status = 1;
        std::printf("%s: %s\n", files[i], said);
    }
    win_stop();
    return status;
}

} // namespace

extern "C" void unix_last_words(const char* text)
{
    if (g_lastWords >= 0) [[maybe_unused]]
        ssize_t n = ::send(g_lastWords, text, std::strlen(text), MSG_NOSIGNAL);
}

int main(int argc, char** narrow)
{
    // Paths among the arguments (a type library, the 32-bit server) come whole, whatever letters they hold.
    std::vector<std::string> whole;
    for (int i = 0; i < argc; ++i) {
        std::string argument(4096, '\0');
        whole.push_back(win_unix_argument(i, argument.data(), argument.size()) == 0 ? argument.c_str() : narrow[i]);
    }
    std::vector<char*> pointers;
    for (std::string& argument : whole)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    char** argv = pointers.data();
    if (argc >= 2 && std::strcmp(argv[1], "--query") == 0)
        return query(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "--typelib") == 0)
        return registerTypeLibraries(argc - 2, argv + 2);
    std::string server, readyWords;
    std::vector<GUID> ready;
    bool understood = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else if (option == "--ready" && i + 1 < argc) {
            const auto clsid = comrt::parseGuid(argv[++i]);
            understood = understood && clsid;
            if (clsid) {
                ready.push_back(*clsid);
                readyWords += std::string(readyWords.empty() ? "" : " ") + argv[i];
            }
        } else {
            understood = false;
        }
    }
    const char* given = std::getenv("COMRT_BOOTSTRAP_FD");
    if (!given || !understood) {
        std::fprintf(stderr, "comrt-wine-host: started by the component runtime, not by hand (see --query)\n");
        return 2;
    }
    g_lastWords = std::atoi(given);
    ::fcntl(g_lastWords, F_SETFD, FD_CLOEXEC);
    ::unsetenv("COMRT_BOOTSTRAP_FD");
    int lineRecord = -1;
    const int channel = receiveChannel(g_lastWords, lineRecord);
    if (channel < 0 || !fromOurClient(channel)) {
        unix_last_words("was refused a channel it cannot trust");
        return 1;
    }
    if (recordLine(lineRecord) && !server.empty())
        lineElsewhere("a 32-bit DLL runs in the host's 32-bit server, whose line is not recorded");
    // The recorder's file, preloaded by its descriptor, is loaded now: nothing started later is to inherit it.
    if (const char* preloaded = std::getenv("COMRT_LINE_PRELOAD_FD")) {
        ::close(std::atoi(preloaded));
        ::unsetenv("COMRT_LINE_PRELOAD_FD");
    }
    if (win_start() != 0) {
        unix_last_words("could not join an apartment");
        return 1;
    }
    int status = 0;
    if (!server.empty()) {
        status = serveThrough(server, channel, readyWords);
    } else {
        Host host(channel);
        winehost::Server(host).serve(ready);
        ::close(channel);
    }
    win_stop();
    // Its local servers end after its objects went, as they would on Windows.
    win_leave_local_servers(1000);
    return status;
}
