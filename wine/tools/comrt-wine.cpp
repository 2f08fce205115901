// comrt-wine: sets up the Wine prefix a technician's Windows connector runs in:
// creates it headless, runs the vendor's installer in it, and maps its COM
// ports to Linux serial devices. Registering the classes is comreg's job
// (comreg register --wine PREFIX CLSID...).
#include "Registry.h"
#include "WineSupport.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace comrt;

namespace {

constexpr const char* kUsage = R"(Usage: comrt-wine [--prefix PREFIX] COMMAND
Commands:
  create                 make the prefix, headless (10 to 25 s, up to 1.3 GB)
  install SETUP [ARG...] run a vendor's installer in the prefix (it needs your display)
  map-port COMn DEVICE   let the prefix's serial port COMn reach DEVICE (/dev/ttyUSB0)
  ports                  show the prefix's serial ports and what they reach
  status                 show which kinds of Windows connector run here, and why not
Options:
  --prefix PREFIX  the prefix (default ~/.local/share/comrt/wine64)
  --help, --version
Then register the connector's classes with: comreg register --wine PREFIX CLSID...
)";

int fail(const std::string& message)
{
    std::fprintf(stderr, "comrt-wine: %s\n", message.c_str());
    return 1;
}

int usageError(const std::string& why)
{
    std::fprintf(stderr, "comrt-wine: %s (see comrt-wine --help)\n", why.c_str());
    return 2;
}

std::string defaultPrefix()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/')
        return std::string(data) + "/comrt/wine64";
    const char* home = std::getenv("HOME");
    return home && home[0] == '/' ? std::string(home) + "/.local/share/comrt/wine64" : std::string();
}

// Runs the Wine loader with `arguments` in `prefix`, and waits for it; with
// `settle`, for the prefix's wineserver to finish too, so that a new prefix's
// files are written whole. Not otherwise: a tester window that is open keeps
// the prefix's server running. `display`: keeps the display (an installer shows windows).
// `log`: where Wine's output goes instead of ours (it speaks of 32-bit parts it cannot find).
int runWine(const std::string& prefix, const std::vector<std::string>& arguments, bool display,
            const std::string& log = {}, bool settle = false)
{
    std::string loader, host;
    const registry::Opened loaderFile = registry::openWineLoader(loader);
    if (!loaderFile)
        return fail(loaderFile.problem + " (install wine64)");
    registry::openWineHost(host);
    registry::WineEnvironment wine = registry::wineEnvironment(prefix, host);
    if (display)
        wine.unset.clear();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The prefix is written writable by its owner alone, whatever the umask (Debian's
        // USERGROUPS_ENAB gives 002): the trust rule refuses a prefix its group may write to.
        ::umask(::umask(0) | 022);
        if (!log.empty()) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
                ::close(fd);
            }
        }
        for (const auto& name : wine.unset)
            ::unsetenv(name.c_str());
        for (const auto& [name, value] : wine.set)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv = {loader.data()};
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(loader.c_str(), argv.data());
        std::fprintf(stderr, "comrt-wine: cannot run %s: %s\n", loader.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (settle) {
        const std::string server = loader.substr(0, loader.rfind('/')) + "/wineserver";
        if (const pid_t waiter = ::fork(); waiter == 0) {
            ::setenv("WINEPREFIX", prefix.c_str(), 1);
            ::execl(server.c_str(), server.c_str(), "-w", nullptr);
            ::_exit(0);
        } else if (waiter > 0) {
            ::waitpid(waiter, nullptr, 0);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The last lines of a Wine run's log, for a message that says why it failed.
std::string lastLines(const std::string& log)
{
    std::ifstream in(log);
    const std::string said = registry::lastLines(in);
    return said.empty() ? "none" : said;
}

// The contract's type libraries, beside the Wine host: Wine marshals a local
// server's interfaces from them, and many connectors ship none of their own.
// The host registers them unless the prefix marshals every interface already.
int registerTypeLibraries(const std::string& prefix, bool settle)
{
    std::string host;
    if (const registry::Opened found = registry::openWineHost(host); !found)
        return fail("the Wine host refused: " + found.problem);
    const std::string folder = host.substr(0, host.rfind('/'));
    return runWine(prefix, {host, "--typelib", folder + "/norbex64.tlb", folder + "/norbex32.tlb"}, false,
                   prefix + "/typelib.log", settle);
}

int create(const std::string& prefix)
{
    struct stat st {};
    if (::stat((prefix + "/system.reg").c_str(), &st) == 0)
        return fail(prefix + " is a prefix already");
    // Closed to others: the trust rule refuses a prefix anybody else may write to.
    const bool fresh = ::stat(prefix.c_str(), &st) != 0;
    std::string made;
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = prefix.find('/', slash + 1);
        made = prefix.substr(0, slash);
        if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("cannot create " + made + ": " + std::strerror(errno));
    }
    ::chmod(prefix.c_str(), 0700);
    std::printf("creating the Wine prefix %s (10 to 25 s)...\n", prefix.c_str());
    std::fflush(stdout);
    const std::string log = prefix + "/wineboot.log";
    // A create that fails takes away what it made, so that the next one starts afresh.
    const auto undo = [&](const std::string& why) {
        if (!fresh)
            return fail(why + "; what it wrote into " + prefix + " is left: remove " + prefix +
                        "/system.reg, user.reg, userdef.reg and drive_c before trying again");
        std::error_code ignored;
        std::filesystem::remove_all(prefix, ignored);
        return fail(why + "; " + prefix + " was removed again");
    };
    if (const int status = runWine(prefix, {"wineboot", "--init"}, false, log, true); status != 0)
        return undo("wineboot ended with status " + std::to_string(status) + " (its last words: " + lastLines(log) +
                    ")");
    if (const registry::Opened checked = registry::openWinePrefix(prefix); !checked)
        return undo("the new prefix would be refused: " + checked.problem);
    if (registerTypeLibraries(prefix, true) != 0)
        return undo("cannot register the connector contract's type library: " + lastLines(prefix + "/typelib.log"));
    std::printf("created %s\n", prefix.c_str());
    return 0;
}

// The commands that work in a prefix refuse one that the runtime would refuse too.
bool usablePrefix(const std::string& prefix)
{
    const registry::Opened checked = registry::openWinePrefix(prefix);
    if (checked)
        return true;
    fail("the prefix would be refused: " + checked.problem +
         (checked.refusal == registry::Refusal::Missing ? " (comrt-wine create makes one)" : ""));
    return false;
}

// COM1 to COM256, the ports Wine's dosdevices name: "com5" for COM5.
bool portName(std::string& port)
{
    for (char& c : port)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (port.size() < 4 || port.size() > 6 || port.compare(0, 3, "com") != 0 || port[3] == '0' ||
        port.find_first_not_of("0123456789", 3) != std::string::npos)
        return false;
    return std::stoi(port.substr(3)) <= 256;
}

// A mapped port as Windows names it, and what would keep a connector from opening it.
void showPort(int number, const std::string& device)
{
    struct stat st {};
    std::string note;
    if (::stat(device.c_str(), &st) != 0) {
        note = std::string(" (not there now: ") + std::strerror(errno) + ")";
    } else if (::access(device.c_str(), R_OK | W_OK) != 0) {
        const int error = errno;
        const group* owner = ::getgrgid(st.st_gid);
        note = std::string(" (you cannot open it: ") + std::strerror(error) + "; it is open to " +
               (owner && (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP)
                    ? std::string("the group ") + owner->gr_name + ": sudo adduser $USER " + owner->gr_name +
                          ", then log in again"
                    : std::string("its owner only")) +
               ")";
    }
    std::printf("COM%d -> %s%s\n", number, device.c_str(), note.c_str());
}

int mapPort(const std::string& prefix, std::string port, const std::string& device)
{
    if (!portName(port))
        return usageError("a port is named COM1 to COM256");
    if (device.empty() || device[0] != '/')
        return usageError("the device must be an absolute path, such as /dev/ttyUSB0");
    if (!usablePrefix(prefix))
        return 1;
    const std::string link = prefix + "/dosdevices/" + port;
    ::unlink(link.c_str());
    if (::symlink(device.c_str(), link.c_str()) != 0)
        return fail("cannot map " + port + ": " + std::strerror(errno));
    showPort(std::stoi(port.substr(3)), device);
    return 0;
}

int ports(const std::string& prefix)
{
    if (!usablePrefix(prefix))
        return 1;
    int shown = 0;
    for (int n = 1; n <= 256; ++n) {
        const std::string link = prefix + "/dosdevices/com" + std::to_string(n);
        char target[PATH_MAX];
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        showPort(n, target);
        ++shown;
    }
    if (!shown)
        std::printf("no serial port of %s is mapped\n", prefix.c_str());
    return 0;
}

// What kinds of connector run here: what the runtime finds, not what is installed by name.
int status(const std::string& prefix)
{
    std::string loader;
    const registry::Opened wine64 = registry::openWineLoader(loader);
    const registry::Support support = registry::thirtyTwoBitSupport();
    const registry::Opened checked = registry::openWinePrefix(prefix);
    std::printf("prefix %s: %s\n", prefix.c_str(),
                checked ? "usable"
                        : (checked.problem +
                           (checked.refusal == registry::Refusal::Missing ? " (comrt-wine create makes one)" : ""))
                              .c_str());
    std::printf("64-bit DLLs and EXEs: %s\n", wine64 ? "run here" : (wine64.problem + " (install wine64)").c_str());
    std::printf("32-bit DLLs and EXEs: %s\n", support ? "run here" : ("not here: " + support.why).c_str());
    std::printf(".NET assemblies: %s\n",
                !checked
                    ? (checked.refusal == registry::Refusal::Missing ? "no prefix"
                                                                     : "not checked: the prefix is refused (above)")
                : registry::wineMonoInstalled(prefix)
                    ? "run here (Wine Mono is in the prefix)"
                    : ("not in this prefix: it has no .NET runtime; " + registry::dotNetFix(prefix)).c_str());
    return wine64 && checked ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string prefix = defaultPrefix();
    const option options[] = {
        {"prefix", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    // The installer's own options come after its name: stop at the first command.
    for (int c; (c = ::getopt_long(argc, argv, "+:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'p': prefix = optarg; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::printf("comrt-wine %s\n", COMRT_WINE_VERSION); return 0;
        case ':': return usageError(std::string(argv[optind - 1]) + " needs a value");
        default: return usageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (prefix.empty() || prefix[0] != '/')
        return usageError("the prefix must be an absolute folder");
    if (optind >= argc)
        return usageError("no command given");
    const std::string command = argv[optind++];
    const int left = argc - optind;
    if (command == "create")
        return left == 0 ? create(prefix) : usageError("create takes no arguments");
    if (command == "ports")
        return left == 0 ? ports(prefix) : usageError("ports takes no arguments");
    if (command == "status")
        return left == 0 ? status(prefix) : usageError("status takes no arguments");
    if (command == "map-port")
        return left == 2 ? mapPort(prefix, argv[optind], argv[optind + 1])
                         : usageError("map-port needs COMn and DEVICE");
    if (command == "install") {
        if (left < 1)
            return usageError("install needs the installer");
        if (!usablePrefix(prefix))
            return 1;
        // A Unix path, or a bare name of a file here, is checked here: Wine would say only
        // "failed to open ...: c0000135". Other names (msiexec, a Windows path) are Wine's to find.
        const std::string setup = argv[optind];
        struct stat here {};
        const bool bareFileHere = setup.find_first_of("\\:") == std::string::npos &&
                                  ::stat(setup.c_str(), &here) == 0 && S_ISREG(here.st_mode);
        if (setup.find('/') != std::string::npos || bareFileHere) {
            const int fd = ::open(setup.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return fail("cannot find the installer " + setup + ": " + std::strerror(errno));
            const auto machine = registry::peMachine(fd);
            ::close(fd);
            // Wine says only "ShellExecuteEx failed: Internal error" of a 32-bit one it cannot run.
            if (machine == registry::kMachineI386)
                if (const registry::Support support = registry::thirtyTwoBitSupport(); !support)
                    return fail(setup + " is a 32-bit installer, and " + support.why);
        }
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
            std::fprintf(stderr, "comrt-wine: warning: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): an "
                                 "installer that shows a window cannot run; start this from your desktop session, or "
                                 "give the installer its silent option\n");
        const int status = runWine(prefix, std::vector<std::string>(argv + optind, argv + argc), true);
        if (status != 0)
            std::fprintf(stderr, "comrt-wine: the installer ended with status %d\n", status);
        // Where the installer registered no type library for the contract, the contract's own serves.
        if (registerTypeLibraries(prefix, false) != 0)
            std::fprintf(stderr,
                         "comrt-wine: warning: cannot register the connector contract's type library (its "
                         "output: %s/typelib.log): a local-server connector cannot be reached\n",
                         prefix.c_str());
        return status;
    }
    return usageError("unknown command " + command);
}
