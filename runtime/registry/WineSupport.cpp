/*
 * Finds out whether this machine runs 32-bit Windows code and whether a prefix has a .NET runtime,
 * and words what is lacking together with the commands that add it. thirtyTwoBitSupport gathers
 * three facts, from a test program, Debian's library folder and the trust check of Wine's loader,
 * and thirtyTwoBitWords makes the status and sentence from them without touching the system. The
 * 32-bit result and the Wine Mono version are kept for the life of the process, so a package
 * installed meanwhile goes unnoticed until a restart.
 */
#include "WineSupport.h"

#include "TrustedPath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace comrt::registry {

namespace {

// A static i386 ELF program of one page that exits with status 42
// (mov eax, 1; mov ebx, 42; int 0x80): if the kernel runs it, it runs 32-bit programs.
constexpr unsigned char kProbe[] = {
    0x7F, 0x45, 0x4C, 0x46, 0x01, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // ELF, 32-bit LSB
    0x02, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x54, 0x80, 0x04, 0x08, 0x34, 0x00, 0x00, 0x00, // EXEC, i386, entry
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x34, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, // one program header
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x04, 0x08, // PT_LOAD at 0x8048000
    0x00, 0x80, 0x04, 0x08, 0x60, 0x00, 0x00, 0x00,
    0x60, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, // r-x
    0x00, 0x10, 0x00, 0x00, 0xB8, 0x01, 0x00, 0x00,
    0x00, 0xBB, 0x2A, 0x00, 0x00, 0x00, 0xCD, 0x80, // the code
};
// Must equal the value the probe's code loads into ebx (0x2A).
constexpr int kProbeStatus = 42;

// Runs the probe; empty when the kernel ran it, else why not.
std::string whyNot32Bit()
{
    int program = -1;
    if (const char* given = std::getenv("COMRT_PROBE32_PROGRAM")) {
        program = ::open(given, O_RDONLY | O_CLOEXEC);
    } else {
        program = ::memfd_create("comrt-probe-i386", MFD_CLOEXEC);
        // A short write counts as failure too, since a truncated program would make the kernel
        // look at fault.
        if (program >= 0 && ::write(program, kProbe, sizeof kProbe) != static_cast<ssize_t>(sizeof kProbe)) {
            ::close(program);
            program = -1;
        }
    }
    if (program < 0)
        return std::string("cannot make a 32-bit test program: ") + std::strerror(errno);
    // This pipe tells a refused exec from a program that ran. A successful fexecve closes the
    // write end, and the parent reads 0 bytes; a failed one lets the child send its errno, and the
    // parent reads sizeof(int) bytes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(program);
        return std::string("cannot run a 32-bit test program: ") + std::strerror(errno);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        char name[] = "comrt-probe-i386";
        char* const argv[] = {name, nullptr};
        char* const envp[] = {nullptr};
        ::fexecve(program, argv, envp);
        const int error = errno;
        [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(program);
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    int status = 0;
    // After a failed fork pid is -1, and waitpid would then wait for any child of this process.
    if (pid > 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    if (pid < 0)
        return std::string("cannot run a 32-bit test program: ") + std::strerror(errno);
    if (n == sizeof error)
        return std::strerror(error);
    // The exact status is required: a program that starts but crashes, or exits with 0, does not
    // count as proof.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kProbeStatus)
        return {};
    return "a 32-bit test program did not run as written";
}

// Whether Debian's i386 architecture is there, as its libraries' folder shows
// (dpkg's own database is dpkg's to read); true where this is no Debian, or i386
// is the machine's own.
bool i386Added()
{
#if defined(__i386__)
    return true;
#else
    struct stat st {};
    if (::stat("/etc/debian_version", &st) != 0)
        return true;
    return ::stat("/usr/lib/i386-linux-gnu", &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

Support thirtyTwoBitWords(const std::string& kernelWhy, bool i386Missing, const std::string& wine32Problem)
{
    Support s;
    std::vector<std::string> lacks;
    if (!kernelWhy.empty())
        lacks.push_back("a kernel that runs 32-bit programs (this one refused a 32-bit test program: " + kernelWhy +
                        "; Debian's own kernels have IA32 emulation)");
    // "missing" is a fixed word shared with thirtyTwoBitSupport; other text is quoted in the
    // sentence as it stands.
    const bool wine32Missing = wine32Problem == "missing";
    // Only with wine32 missing: where it is installed, the architecture is there.
    const bool addI386 = i386Missing && wine32Missing;
    if (addI386)
        lacks.push_back("Debian's i386 architecture");
    if (wine32Missing)
        lacks.push_back(std::string("Wine's 32-bit half (") + kWine32Loader + ", of the package wine32)");
    else if (!wine32Problem.empty())
        lacks.push_back("a usable 32-bit Wine loader (" + wine32Problem + ")");
    if (lacks.empty())
        return s;
    // When both the kernel and Wine's half are lacking, the kernel's status wins, while the
    // sentence names both.
    s.status = kernelWhy.empty() ? COMRT_E_NO_WINE32 : COMRT_E_NO_32BIT_KERNEL;
    s.why = "this machine lacks ";
    // Joins one part as "a", two as "a and b", three as "a, b and c".
    for (size_t i = 0; i < lacks.size(); ++i)
        s.why += (i == 0 ? "" : i + 1 == lacks.size() ? " and " : ", ") + lacks[i];
    std::string install;
    if (addI386)
        install = "sudo dpkg --add-architecture i386 && sudo apt update";
    if (wine32Missing)
        install += (install.empty() ? "" : " && ") + std::string("sudo apt install wine32");
    if (!install.empty())
        s.why += " (" + install + ")";
    s.why += "; or the vendor's 64-bit build of the connector runs as it is";
    return s;
}

Support thirtyTwoBitSupport()
{
    // The initializer of a local static runs once, even when several threads call at the same
    // time.
    static const Support support = [] {
        std::string wine32Problem;
        const Opened loader = openTrusted(kWine32Loader, Want::File);
        if (!loader)
            wine32Problem = loader.refusal == Refusal::Missing ? "missing" : loader.problem;
        else if (!(loader.st.st_mode & S_IXUSR))
            wine32Problem = std::string(kWine32Loader) + " is not executable";
        return thirtyTwoBitWords(whyNot32Bit(), !i386Added(), wine32Problem);
    }();
    return support;
}

std::string lastLines(std::istream& output, size_t count)
{
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);)
        if (!line.empty())
            lines.push_back(line);
    std::string said;
    // With five non-empty lines and a count of 3, this starts at index 2; with fewer lines than
    // `count`, it starts at 0.
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        said += (said.empty() ? "" : " / ") + lines[i];
    return said;
}

std::string wineMonoVersion()
{
    static const std::string version = [] {
        for (const char* dll :
             {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/mscoree.dll", "/usr/lib/wine/x86_64-windows/mscoree.dll",
              "/usr/lib64/wine/x86_64-windows/mscoree.dll"}) {
            std::ifstream in(dll, std::ios::binary);
            if (!in)
                continue;
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // Its search path names the version's folder in UTF-16: "wine-mono-7.4.0".
            const std::string marker("w\0i\0n\0e\0-\0m\0o\0n\0o\0-\0", 20);
            // The marker's length, 20, is given explicitly because the text holds zero bytes: ten
            // characters of two bytes each. Without it the string would end after the "w".
            const size_t at = bytes.find(marker);
            if (at == std::string::npos)
                continue;
            std::string found;
            // Steps through UTF-16 units, low byte first, while the high byte is zero, and stops
            // at the first character that is neither digit nor dot. The zero unit after "7.4.0"
            // therefore ends the version.
            for (size_t i = at + marker.size(); i + 1 < bytes.size() && bytes[i + 1] == '\0'; i += 2) {
                const char c = bytes[i];
                if ((c < '0' || c > '9') && c != '.')
                    break;
                found += c;
            }
            if (!found.empty())
                return found;
        }
        return std::string();
    }();
    return version;
}

bool wineMonoInstalled(const std::string& prefix)
{
    // Where this Wine looks: the prefix's own copy (what the MSI installs), then the shared folders.
    const std::string bin = prefix + "/drive_c/windows/mono/mono-2.0/bin/";
    for (const char* name : {"libmono-2.0-x86_64.dll", "libmono-2.0-x86.dll", "libmono-2.0.dll", "mono-2.0.dll"})
        if (isFile(bin + name))
            return true;
    // The shared folders carry the version in their names, so without a known version only the
    // prefix's own copy can count.
    const std::string version = wineMonoVersion();
    if (version.empty())
        return false;
    for (const char* shared : {"/usr/share/wine/mono/wine-mono-", "/opt/wine/mono/wine-mono-"})
        if (isFolder(shared + version))
            return true;
    return false;
}

std::string dotNetFix(const std::string& prefix)
{
    const std::string version = wineMonoVersion();
    if (version.empty())
        return "add the Wine Mono version this Wine names (https://wiki.winehq.org/Mono) with comrt-wine --prefix " +
               prefix + " install wine-mono-VERSION-x86.msi";
    const std::string msi = "wine-mono-" + version + "-x86.msi";
    return "this Wine needs Wine Mono " + version + ": download " + msi + " (https://dl.winehq.org/wine/wine-mono/" +
           version + "/) and run comrt-wine --prefix " + prefix + " install " + msi;
}

std::optional<uint16_t> peMachine(int fd)
{
    // pread leaves the descriptor's offset alone, so the caller can still read the file from where
    // it was.
    unsigned char dos[64];
    if (::pread(fd, dos, sizeof dos, 0) != sizeof dos || dos[0] != 'M' || dos[1] != 'Z')
        return std::nullopt;
    // The PE header's offset is stored low byte first at 0x3C: bytes 80 00 00 00 give 128. The top
    // byte is widened first, because shifting it by 24 as an int could overflow. Offsets above 1
    // MiB are taken as no PE file.
    const uint32_t offset = dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | uint32_t{dos[0x3F]} << 24;
    unsigned char header[6];
    if (offset > (1u << 20) || ::pread(fd, header, sizeof header, offset) != sizeof header ||
        std::memcmp(header, "PE\0\0", 4) != 0)
        return std::nullopt;
    // The machine type follows the four signature bytes, low byte first: 64 86 gives 0x8664.
    return static_cast<uint16_t>(header[4] | header[5] << 8);
}

} // namespace comrt::registry
