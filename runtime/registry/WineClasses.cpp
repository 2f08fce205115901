/*
 * Asks a Wine prefix how it serves a list of classes and judges whether each of them can run on
 * this machine. askPrefix runs the Wine host once for the whole list, or twice if the first run
 * dies unheard, and turns its tab-separated lines into WineClass records in the order of the ids.
 * assess takes one such record through the file, machine type and support checks and gives a
 * verdict, which serves then compares with an entry already registered. Failures travel as a
 * status or false with a sentence for the user.
 */
#include "WineClasses.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/mman.h> // memfd_create
#include <sys/wait.h>
#include <unistd.h>

namespace comrt::registry {

namespace {

// Empty fields are kept so that each later field stays at its index: "a", "-", "b" between tabs
// gives "a", "", "b". An empty line gives one empty field, not none.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    for (size_t from = 0;;) {
        const size_t tab = line.find('\t', from);
        std::string field = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
        out.push_back(field == "-" ? std::string() : field);
        if (tab == std::string::npos)
            return out;
        from = tab + 1;
    }
}

// The trust rule and the machine type of a DLL's or an EXE's file.
struct FileVerdict {
    // S_OK with no `machine` means that the file passed the trust rule but is no PE file; assess
    // words the two cases differently.
    HRESULT status = S_OK;
    std::string why;
    std::optional<uint16_t> machine;
};
// `missing` is the status for a file that does not exist, which differs between a DLL and an EXE;
// other refusals become E_ACCESSDENIED. The machine type is read from the descriptor that
// openTrusted checked, not by opening the path again.
FileVerdict checkFile(const WineClass& c, HRESULT missing)
{
    FileVerdict v;
    if (c.unixPath.empty())
        return {
            E_ACCESSDENIED, c.windowsPath + " has no Linux path in the prefix, so the trust rule cannot check it", {}};
    const Opened file = openTrusted(c.unixPath, Want::File);
    if (!file)
        return {file.refusal == Refusal::Missing ? missing : E_ACCESSDENIED,
                c.windowsPath + " would be refused: " + file.problem,
                {}};
    v.machine = peMachine(file.fd.get());
    return v;
}

std::string machineName(uint16_t machine)
{
    if (machine == kMachineX64)
        return "x64";
    if (machine == kMachineI386)
        return "x86";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", machine);
    return hex;
}

// Why a host that gave no answer ended: its status, and the last lines it wrote on its standard error.
std::string howItEnded(int status, int errors)
{
    std::string how;
    if (WIFEXITED(status))
        how = "it ended with exit status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        how = "it was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    // There is no file to read when Wine is not quiet or memfd_create failed; the exit status then
    // has to do.
    if (errors < 0)
        return how;
    std::string text(8192, '\0');
    // Only the last 8192 bytes are read: a file of 10000 bytes is read from offset 1808. Wine
    // processes that are still writing share this file's offset, so it is left at the end, and
    // pread does not move it.
    const off_t size = ::lseek(errors, 0, SEEK_END);
    const off_t from = size > static_cast<off_t>(text.size()) ? size - static_cast<off_t>(text.size()) : 0;
    const ssize_t n = ::pread(errors, text.data(), text.size(), from);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::istringstream output(text);
    const std::string said = lastLines(output);
    if (!said.empty())
        how += (how.empty() ? "it said: " : "; it said: ") + said;
    return how;
}

// One run of the host's query: what it answered on its standard output, how it ended,
// and (when Wine is quiet) what it wrote on its standard error.
struct QueryRun {
    std::string said;
    int status = 0;
    UniqueFd errors;
    std::string error; // the host could not be run
};
QueryRun runQuery(const std::string& loader, std::vector<char*>& argv, std::vector<char*>& envp, bool quiet,
                  size_t lines)
{
    QueryRun run;
    int out[2];
    // Both ends close on exec. The copy that dup2 puts on descriptor 1 does not carry that flag,
    // so it alone reaches the host.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.error = std::string("cannot ask the prefix: ") + std::strerror(errno);
        return run;
    }
    // A file and not a pipe: Wine's background processes inherit it and write on for minutes.
    run.errors.reset(quiet ? ::memfd_create("comrt-wine-query", MFD_CLOEXEC) : -1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Wine's background processes outlive the host: they get no pipe of ours but the answer's.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        // When Wine is not quiet, the host keeps this process's standard error and its messages
        // appear there directly. If the memory file could not be made, they go to /dev/null.
        if (quiet)
            ::dup2(run.errors.get() >= 0 ? run.errors.get() : null, 2);
        ::execve(loader.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        run.error = std::string("cannot ask the prefix: ") + std::strerror(errno);
        return run;
    }
    char buffer[4096];
    ssize_t n;
    // End of file comes only when every holder of the write end has closed it, and Wine's
    // background processes inherit it as their standard output. Counting lines lets the loop end
    // while they still run.
    while ((n = ::read(out[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        run.said.append(buffer, static_cast<size_t>(n));
        // The host's answer is whole once every class has its line.
        if (std::count(run.said.begin(), run.said.end(), '\n') >= static_cast<long>(lines))
            break;
    }
    ::close(out[0]);
    // The host is reaped here even when reading stopped early, so `status` is filled in before
    // howItEnded or the retry test looks at it.
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

} // namespace

bool askPrefix(const std::string& prefix, const std::vector<CLSID>& ids, std::vector<WineClass>& answers,
               std::string& error)
{
    std::string host, loader;
    const Opened hostFile = openWineHost(host);
    const Opened loaderFile = openWineLoader(loader);
    // When both files are refused, only the host's problem is reported.
    if (!hostFile || !loaderFile) {
        error =
            "cannot ask the prefix: " + (hostFile ? loaderFile.problem + " (is wine64 installed?)" : hostFile.problem);
        return false;
    }
    const WineEnvironment wine = wineEnvironment(prefix, host);
    std::vector<std::string> arguments = {loader, host, "--query"};
    for (const CLSID& id : ids)
        arguments.push_back(toString(id));
    std::vector<std::string> environment = environmentWith(wine.set, wine.unset);
    // These arrays point into `arguments` and `environment`, which must stay unchanged until the
    // last runQuery has returned. Each ends with a null pointer, as execve requires.
    std::vector<char*> argv, envp;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // A Wine process started as the prefix's wineserver goes away dies at once, unheard
    // (Debian's wineserver ends with the prefix's last process): such a host is asked again, once.
    QueryRun run;
    for (int attempt = 0; attempt < 2; ++attempt) {
        run = runQuery(loader, argv, envp, wine.quiet, ids.size());
        if (!run.error.empty()) {
            error = run.error;
            return false;
        }
        // Only silence together with a nonzero exit status leads to a second run; this includes
        // the 127 of a failed execve. A host killed by a signal, or one that exits with 0 and says
        // nothing, is not asked again.
        if (!run.said.empty() || !WIFEXITED(run.status) || WEXITSTATUS(run.status) == 0)
            break;
    }
    const std::string& said = run.said;
    answers.assign(ids.size(), {});
    size_t line = 0;
    // A line counts only with its newline, so an answer cut off in the middle is dropped. `line`
    // ends as the number of good answers.
    for (size_t from = 0, end; line < ids.size() && (end = said.find('\n', from)) != std::string::npos;
         from = end + 1, ++line) {
        const auto f = fields(said.substr(from, end - from));
        if (f.size() != 9 && f.size() != 10) // 9: a host of the release before
            break;
        // Answers are matched to `ids` by position alone; f[0] is not looked at, so the host must
        // answer in the order it was asked.
        WineClass& c = answers[line];
        // An unknown word becomes None, which assess reports as not registered; likewise a view
        // other than "32" counts as 64.
        c.kind = f[1] == "dll"      ? WineKind::Dll
                 : f[1] == "exe"    ? WineKind::Exe
                 : f[1] == "dotnet" ? WineKind::DotNet
                                    : WineKind::None;
        c.view = f[2] == "32" ? 32 : 64;
        c.windowsPath = f[3];
        c.unixPath = f[4];
        c.assembly = f[5];
        c.className = f[6];
        c.runtimeVersion = f[7];
        c.problem = f[8];
        if (f.size() == 10)
            c.unusedLocalServer = f[9];
    }
    // One missing or malformed line fails the whole query: with three ids and two good lines,
    // `line` is 2. `answers` then holds two filled records and an empty one, so callers must go by
    // the return value.
    if (line < ids.size()) {
        const std::string how = howItEnded(run.status, run.errors.get());
        error = "the Wine host did not answer for the prefix " + prefix + (how.empty() ? "" : ": " + how) +
                (wine.quiet ? " (run with COMRT_WINE_DEBUG=err to see more)" : "");
        return false;
    }
    return true;
}

WineVerdict assess(const std::string& prefix, const WineClass& c)
{
    WineVerdict v;
    v.entry.served = Served::Wine;
    v.entry.library = prefix;
    // Returns a copy of `v` as filled so far, so a refused verdict still carries what was found
    // before the refusal, such as `shown`.
    auto refused = [&](HRESULT status, std::string why) {
        v.status = status;
        v.why = std::move(why);
        return v;
    };
    switch (c.kind) {
    case WineKind::None:
        v.shown = "-";
        return refused(REGDB_E_CLASSNOTREG, c.problem.empty() ? "not registered in this prefix" : c.problem);
    case WineKind::Dll:
    case WineKind::Exe: {
        const bool exe = c.kind == WineKind::Exe;
        const FileVerdict file = checkFile(c, exe ? makeHResult(0x800401F5) /* CO_E_APPNOTFOUND */ : CO_E_DLLNOTFOUND);
        const std::string machine = file.machine ? machineName(*file.machine) : "";
        // Built before the refusals below so that they can be listed too. "unusable" covers both a
        // refused file and one that is no PE file; a good one reads like "C:\x.exe (exe, x64)".
        v.shown = c.windowsPath + " (" + (exe ? "exe, " : "") + (machine.empty() ? "unusable" : machine) + ")";
        if (!c.unusedLocalServer.empty())
            v.shown += " (also registered as the local server " + c.unusedLocalServer +
                       ", not used: COM takes the in-process server first)";
        if (file.status != S_OK)
            return refused(file.status, file.why);
        if (!file.machine)
            return refused(CO_E_ERRORINDLL, c.windowsPath + " is not a Windows " + (exe ? "program" : "DLL"));
        if (*file.machine != kMachineX64 && *file.machine != kMachineI386)
            return refused(CO_E_ERRORINDLL, c.windowsPath + " is built for machine type " + machine +
                                                ", which Wine does not run on this PC");
        // Set before the 32-bit check on purpose: a class that lacks only that support gets a full
        // verdict, which can still be registered with a warning. The refusals above leave kind
        // None and machine 0.
        v.kind = c.kind;
        v.machine = *file.machine;
        // An EXE runs in a process of its own, whatever its machine: the 64-bit host reaches it through Wine's COM.
        v.entry.wineHost = !exe && *file.machine == kMachineI386 ? WineHost::X86 : WineHost::X64;
        // Asked only for x86 files, since the first call in a process starts a test program.
        if (*file.machine == kMachineI386)
            if (const Support support = thirtyTwoBitSupport(); !support)
                return refused(support.status, c.windowsPath + " is 32-bit (x86), and " + support.why);
        return v;
    }
    case WineKind::DotNet: {
        v.kind = c.kind;
        v.entry.dotnet = true;
        v.entry.wineHost = c.view == 32 ? WineHost::X86 : WineHost::X64;
        v.shown = ".NET " + (c.assembly.empty() ? std::string("(no assembly named)") : c.assembly) + ", class " +
                  (c.className.empty() ? std::string("-") : c.className) + ", runtime " +
                  (c.runtimeVersion.empty() ? std::string("-") : c.runtimeVersion) + ", " +
                  (c.windowsPath.empty() ? std::string("file unknown") : c.windowsPath) + " (.NET, " +
                  (c.view == 32 ? "x86" : "x64") + ")";
        const std::string what = (c.className.empty() ? std::string("the class") : c.className) +
                                 " is a .NET assembly (" + (c.assembly.empty() ? "unnamed" : c.assembly) + ")";
        // The assembly's own file is checked, never Wine's mscoree.dll that loads it.
        if (c.windowsPath.empty())
            return refused(CO_E_DLLNOTFOUND, what + ", but " + c.problem);
        const FileVerdict file = checkFile(c, CO_E_DLLNOTFOUND);
        if (file.status != S_OK)
            return refused(file.status, file.why);
        // The view decides, not the file's header: a .NET assembly built for any CPU carries the
        // i386 machine type and yet runs as 64-bit code. For the same reason a missing
        // `file.machine` is not refused here.
        v.machine = c.view == 32 ? kMachineI386 : kMachineX64;
        // Tested before 32-bit support, so a class that lacks both is reported as lacking the .NET
        // runtime.
        if (!wineMonoInstalled(prefix))
            return refused(COMRT_E_NO_DOTNET, what + ", and the prefix has no .NET runtime: " + dotNetFix(prefix));
        if (c.view == 32)
            if (const Support support = thirtyTwoBitSupport(); !support)
                return refused(support.status, what + " registered for 32-bit programs, and " + support.why);
        return v;
    }
    }
    return v;
}

bool lacksOfTheMachine(HRESULT status)
{
    return status == COMRT_E_NO_32BIT_KERNEL || status == COMRT_E_NO_WINE32 || status == COMRT_E_NO_DOTNET;
}

bool serves(const Entry& registered, const WineVerdict& verdict)
{
    if (registered.served != Served::Wine || registered.dotnet != verdict.entry.dotnet)
        return false;
    // For an EXE or a .NET class the host alone decides; only a DLL has to match the machine type
    // of the process that loads it.
    if (verdict.kind != WineKind::Dll)
        return registered.wineHost == verdict.entry.wineHost;
    // The 32-bit server's machine is its file's: a build of it to try may be another.
    uint16_t machine = kMachineX64;
    // If the 32-bit server cannot be opened or has no PE header, i386 is assumed. If its file
    // turns out to be x64, an entry naming the X86 host matches an x64 DLL and no longer an x86
    // one.
    if (registered.wineHost == WineHost::X86) {
        std::string path;
        const Opened server = openWineServer32(path);
        machine = server ? peMachine(server.fd.get()).value_or(kMachineI386) : kMachineI386;
    }
    return machine == verdict.machine;
}

} // namespace comrt::registry
