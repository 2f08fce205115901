/*
 * Answers which file serves a class id and opens it under the ownership rules of TrustedPath. find
 * takes the folders from searchPath, opens them in order, looks for a file named by the class id,
 * parses its one line through the kKeys table and opens the path that line names; the first folder
 * holding such a file decides, even when the entry is then refused. Failures travel as a status
 * with a problem text. The other functions locate the runtime's helper programs and Wine's loader,
 * and build the environment for a Wine host. Nothing is cached, so a changed entry or variable
 * counts from the next call.
 */
#include "Registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/auxv.h>
#include <unistd.h>

namespace comrt::registry {

namespace {

// Null and the empty string both count as not absolute, so results of getenv can be passed in
// unchecked.
bool absolute(const char* path) { return path && path[0] == '/'; }

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); absolute(home))
        return home;
    // A relative or missing $HOME must not make the search relative to the current folder.
    const passwd* user = ::getpwuid(::getuid());
    // The result is a copy because later user database calls may overwrite the record getpwuid
    // returns. It is empty when the user has no record or a relative home, and userFolder then
    // reports no folder.
    return user && absolute(user->pw_dir) ? user->pw_dir : std::string();
}

// Leaves r.entry empty, which is what find tests; status and problem mean something only in that
// case.
EntryRead noEntry(HRESULT status, std::string problem)
{
    EntryRead r;
    r.status = status;
    r.problem = std::move(problem);
    return r;
}

// Missing gives the status of a bad registration, because find has already seen the entry's name
// by then: what is missing is, for instance, the target of a symbolic link. Any other refusal is
// an access error.
HRESULT statusFor(Refusal refusal) { return refusal == Refusal::Missing ? REGDB_E_INVALIDVALUE : E_ACCESSDENIED; }

// The keys of an entry's line, and what each says.
struct Key {
    const char* name;
    Served served;
    WineHost wineHost = WineHost::X64;
    bool dotnet = false;
};
// parseEntry goes from name to fields and entryLine from fields to name, so one row serves both
// directions. Each combination of fields needs a row of its own, or entryLine cannot write it
// back.
const Key kKeys[] = {
    {"library", Served::InProcess},
    {"hosted", Served::Hosted},
    {"server", Served::Server},
    {"wine", Served::Wine, WineHost::X64, false},
    {"wine32", Served::Wine, WineHost::X86, false},
    {"wine-dotnet", Served::Wine, WineHost::X64, true},
    {"wine32-dotnet", Served::Wine, WineHost::X86, true},
};

} // namespace

std::string systemFolder() { return "/etc/comrt/classes"; }

std::string userFolder()
{
    // The XDG rule: a relative $XDG_DATA_HOME is invalid and ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); absolute(data))
        return std::string(data) + "/comrt/classes";
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.local/share/comrt/classes";
}

// The three cases exclude each other: secure mode first, then COMRT_REGISTRY, then the usual pair
// of folders.
SearchPath searchPath()
{
    SearchPath search;
    // This has to come before the getenv calls: in secure mode the environment was set up by a
    // user with other rights than the process has, so it must not choose the folders.
    if (::getauxval(AT_SECURE)) {
        search.folders = {systemFolder()};
        return search;
    }
    // A variable that is set but empty counts as set: it fails the absolute test, leaves folders
    // empty and fills problem, and find returns that problem before it opens a folder.
    if (const char* own = std::getenv("COMRT_REGISTRY")) {
        if (absolute(own))
            search.folders = {own};
        else
            search.problem =
                std::string("COMRT_REGISTRY=\"") + own + "\" is not an absolute folder; set it to one or unset it";
        return search;
    }
    // The user's folder goes in first, so an entry there hides the system-wide one for the same
    // class. search.user stays empty in the cases above, which is how find knows that an
    // unreadable folder may not be skipped there.
    if (const std::string user = userFolder(); !user.empty()) {
        search.folders.push_back(user);
        search.user = user;
    }
    search.folders.push_back(systemFolder());
    return search;
}

std::string entryName(REFCLSID clsid) { return toString(clsid); }

// The host and dotnet fields are compared for Wine entries alone; for the other kinds they are
// ignored. Served::Wine with WineHost::X86, dotnet true and /p gives wine32-dotnet=/p.
std::string entryLine(const Entry& entry)
{
    for (const Key& key : kKeys)
        if (key.served == entry.served &&
            (entry.served != Served::Wine || (key.wineHost == entry.wineHost && key.dotnet == entry.dotnet)))
            return std::string(key.name) + "=" + entry.library;
    return "library=" + entry.library;
}

EntryRead parseEntry(const std::string& text, const std::string& path)
{
    // System calls end a path at the first NUL, so a text with one would open another path than
    // the one shown in messages.
    if (text.find('\0') != std::string::npos)
        return noEntry(REGDB_E_INVALIDVALUE, "registry entry " + path + " holds a NUL byte");
    std::string line = text;
    // Just one line end is dropped. A second one, as in a file ending with an empty line, is still
    // there for the next test and makes the entry invalid.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (line.find('\n') != std::string::npos)
        return noEntry(REGDB_E_INVALIDVALUE, "registry entry " + path + " holds more than one line");
    // Editors and other systems leave CR and blanks at the end; they are not part of a path.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    Entry entry;
    // The first equals sign splits the line, so the path may contain more of them. Without any,
    // substr takes the whole line as the key and a bare "library" would match the table, hence the
    // separate npos test below.
    const size_t equals = line.find('=');
    const std::string key = line.substr(0, equals);
    const auto known = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const Key& k) { return key == k.name; });
    if (equals == std::string::npos || known == std::end(kKeys))
        return noEntry(REGDB_E_INVALIDVALUE,
                       "registry entry " + path + " does not hold a library=, hosted=, server= or wine= line");
    entry.served = known->served;
    entry.wineHost = known->wineHost;
    entry.dotnet = known->dotnet;
    entry.library = line.substr(equals + 1);
    // Blanks after the equals sign are not removed, so "library= /a.so" is refused here.
    if (!absolute(entry.library.c_str()))
        return noEntry(REGDB_E_INVALIDVALUE, "registry entry " + path + " does not name an absolute path");
    EntryRead r;
    r.entry = std::move(entry);
    return r;
}

namespace {

// The entry in `file`, which the trust rule let open; `path` names it.
EntryRead readOpenedEntry(const Opened& file, const std::string& path)
{
    if (!file)
        return noEntry(statusFor(file.refusal), "registry entry refused: " + file.problem);
    // The buffer is one byte larger than the limit, so a file that is too large shows itself
    // without being read to its end: with a limit of 4096, got reaches 4097 and the entry is
    // refused, while exactly 4096 bytes pass.
    std::string text(kMaxEntrySize + 1, '\0');
    size_t got = 0;
    // read may return fewer bytes than asked for or be interrupted by a signal, so the loop runs
    // until end of file or a full buffer.
    while (got < text.size()) {
        const ssize_t n = ::read(file.fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return noEntry(E_ACCESSDENIED, "registry entry " + path + " cannot be read: " + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxEntrySize)
        return noEntry(REGDB_E_INVALIDVALUE,
                       "registry entry " + path + " is larger than " + std::to_string(kMaxEntrySize) + " bytes");
    text.resize(got);
    return parseEntry(text, path);
}

} // namespace

EntryRead readEntry(const std::string& path) { return readOpenedEntry(openTrusted(path, Want::File), path); }

// Moves on to the next folder in three cases: the folder is missing, it is the user's and
// unreadable, or it has no file for the class. Anything else ends the search with a result. If all
// folders are passed over, the status stays at its initial REGDB_E_CLASSNOTREG.
Lookup find(REFCLSID clsid)
{
    Lookup result;
    const SearchPath search = searchPath();
    if (!search.problem.empty()) {
        result.status = REGDB_E_INVALIDVALUE;
        result.problem = search.problem;
        return result;
    }
    const std::string name = entryName(clsid);
    for (const auto& folder : search.folders) {
        const Opened dir = openTrusted(folder, Want::Folder);
        if (dir.refusal == Refusal::Missing)
            continue;
        if (dir.refusal == Refusal::Unreadable && folder == search.user) {
            // Said once a process: the system-wide registry still answers.
            static std::atomic<bool> told{false};
            // exchange returns the old value in one atomic step, so of several threads arriving
            // together one prints.
            if (!told.exchange(true))
                std::fprintf(stderr, "comrt: the user registry %s is skipped: %s\n", folder.c_str(),
                             dir.problem.c_str());
            continue;
        }
        // This also catches a user folder that was readable but failed the ownership check: it
        // stops the lookup and does not fall back to the system-wide registry.
        if (!dir) {
            result.status = E_ACCESSDENIED;
            result.problem = "registry folder refused: " + dir.problem;
            return result;
        }
        struct stat st {};
        // The link itself is examined, not its target. A dangling link therefore counts as an
        // entry and is refused below, where following it would give ENOENT and let a later folder
        // answer.
        if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            result.status = E_ACCESSDENIED;
            result.problem = "registry entry " + folder + "/" + name + " cannot be read: " + std::strerror(errno);
            return result;
        }
        // Set before the entry is read, so a refused lookup still tells which entry decided it.
        result.folder = folder;
        result.entry = folder + "/" + name;
        // A plain file is opened in the folder just checked, without walking its path again.
        EntryRead read = readOpenedEntry(S_ISREG(st.st_mode) ? openTrustedIn(dir, name, result.entry)
                                                             : openTrusted(result.entry, Want::File),
                                         result.entry);
        if (!read.entry) {
            result.status = read.status;
            result.problem = read.problem;
            return result;
        }
        result.served = read.entry->served;
        result.library = read.entry->library;
        result.wineHost = read.entry->wineHost;
        result.dotnet = read.entry->dotnet;
        const bool wine = result.served == Served::Wine;
        result.file = wine ? openWinePrefix(result.library) : openTrusted(result.library, Want::File);
        const char* what = result.served == Served::Server ? "server program" : wine ? "Wine prefix" : "library";
        if (!result.file) {
            // The class is registered but its file is gone, so the status differs from that of an
            // unregistered class.
            result.status = result.file.refusal == Refusal::Missing ? CO_E_DLLNOTFOUND : E_ACCESSDENIED;
            // The inner problem goes last, after a colon and blank, because trustFix takes the
            // path from the text behind the last such pair.
            result.problem = std::string(what) + " named by " + result.entry + " refused: " + result.file.problem;
            return result;
        }
        if (result.served == Served::Server && !(result.file.st.st_mode & S_IXUSR)) {
            result.status = E_ACCESSDENIED;
            result.problem = "server program " + result.library + " named by " + result.entry + " is not executable";
            return result;
        }
        result.status = S_OK;
        return result;
    }
    return result;
}

namespace {

// A file of the runtime's own, beside its library: `relative` to the library's folder.
Opened besideTheRuntime(const std::string& relative, std::string& path, bool program)
{
    // Found through a function of the runtime library's, looked up when needed: in comreg
    // this code is not part of the library, and a static build has no library at all.
    Dl_info self{};
    // A relative name from dladdr is rejected below, since it would be resolved against the
    // current folder, which may have changed since loading. In each of these failures path is left
    // as the caller passed it.
    void* runtime = ::dlsym(RTLD_DEFAULT, "CoGetStatusText");
    if (!runtime || !dladdr(runtime, &self) || !self.dli_fname || self.dli_fname[0] != '/')
        return Opened{UniqueFd(), {}, Refusal::Missing, "the runtime library's own folder is unknown"};
    path = self.dli_fname;
    // Replaces the library's file name: /usr/lib/x.so with comrt/comrt-host becomes
    // /usr/lib/comrt/comrt-host.
    path = path.substr(0, path.rfind('/')) + "/" + relative;
    Opened file = openTrusted(path, Want::File);
    if (file && program && !(file.st.st_mode & S_IXUSR))
        return Opened{UniqueFd(), {}, Refusal::Untrusted, path + " is not executable"};
    return file;
}

} // namespace

Opened openHostProgram(std::string& path) { return besideTheRuntime("comrt/comrt-host", path, true); }

// No execute bit is asked for, as the Wine loader is the program that gets started and this file
// is its input.
Opened openWineHost(std::string& path) { return besideTheRuntime("comrt/wine/comrt-wine-host.exe.so", path, false); }

Opened openWineLineRecorder(std::string& path) { return besideTheRuntime("comrt/wine/libcomrt-line.so", path, false); }

Opened openWineServer32(std::string& path)
{
    // A variable that is set is binding: if its path is empty, relative or refused, the server
    // beside the runtime is not tried instead.
    if (const char* given = std::getenv("COMRT_WINE_SERVER32")) {
        path = given;
        if (!absolute(given))
            return Opened{UniqueFd(), {}, Refusal::Untrusted, "COMRT_WINE_SERVER32=\"" + path + "\" is not absolute"};
        return openTrusted(path, Want::File);
    }
    return besideTheRuntime("comrt/wine/comrt-wine-server32.exe", path, false);
}

Opened openWineLoader(std::string& path)
{
    // Debian's 64-bit loader: it neither prints hints nor prefers a 32-bit loader, as /usr/bin/wine does.
    path = "/usr/lib/wine/wine64";
    Opened loader = openTrusted(path, Want::File);
    if (loader && !(loader.st.st_mode & S_IXUSR))
        return Opened{UniqueFd(), {}, Refusal::Untrusted, path + " is not executable"};
    return loader;
}

WineEnvironment wineEnvironment(const std::string& prefix, const std::string& host, bool dotnet)
{
    WineEnvironment e;
    const char* debug = std::getenv("COMRT_WINE_DEBUG");
    // Any value, even an empty one, ends quiet mode and is handed to Wine unchanged.
    e.quiet = !debug;
    e.set = {{"WINEPREFIX", prefix},
             {"WINEDEBUG", debug ? debug : "-all"},
             // No prompts to install Mono or Gecko while a prefix boots.
             {"WINEDLLOVERRIDES", dotnet ? "mshtml=" : "mscoree,mshtml="},
             {"WINEDLLPATH", host.substr(0, host.rfind('/'))}};
    // Headless: a Wine host opens no window and needs no display.
    e.unset = {"DISPLAY", "WAYLAND_DISPLAY", "WINELOADER", "WINESERVER"};
    // Wine reads file names in the locale's character set; the plain C locale of a service or a
    // CI run has none beyond ASCII, and a path with "ü" would reach Windows code mangled. Paths
    // here are UTF-8, so such a run gives Wine a UTF-8 LC_CTYPE; any other locale is the user's.
    const char* all = std::getenv("LC_ALL");
    // Follows the C library's order of precedence: LC_ALL, then LC_CTYPE, then LANG, with an empty
    // variable treated as unset.
    const char* ctype = all && *all ? all : std::getenv("LC_CTYPE");
    const char* effective = ctype && *ctype ? ctype : std::getenv("LANG");
    // The override must use the variable that wins. With LC_ALL=C, a new LC_CTYPE would have no
    // effect, so LC_ALL is replaced; with only LANG=C, setting LC_CTYPE is enough and leaves the
    // other categories alone.
    if (!effective || !*effective || std::string_view(effective) == "C" || std::string_view(effective) == "POSIX")
        e.set.emplace_back(all && *all ? "LC_ALL" : "LC_CTYPE", "C.UTF-8");
    return e;
}

// unset filters the inherited variables only, so a name given in both lists keeps its value from
// set. Inherited variables named in either list are dropped, which prevents duplicates, for which
// programs differ on whether the first or the last one counts.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& set,
                                         const std::vector<std::string>& unset)
{
    std::vector<std::string> environment;
    for (const auto& [name, value] : set)
        environment.push_back(name + "=" + value);
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [given, value] : set)
            replaced = replaced || name == given;
        for (const auto& gone : unset)
            replaced = replaced || name == gone;
        if (!replaced)
            environment.emplace_back(entry);
    }
    return environment;
}

// The registry files are opened just for the check, and the result holds the folder alone. Their
// refusal is passed on, so find can tell a folder that is no prefix from one with wrong
// permissions.
Opened openWinePrefix(const std::string& prefix)
{
    Opened folder = openTrusted(prefix, Want::Folder);
    if (!folder)
        return folder;
    for (const char* name : kWinePrefixFiles) {
        const Opened file = openTrusted(prefix + "/" + name, Want::File);
        if (!file)
            return Opened{UniqueFd(),
                          {},
                          file.refusal,
                          file.refusal == Refusal::Missing ? prefix + " is not a Wine prefix (it has no " + name + ")"
                                                           : file.problem};
    }
    return folder;
}

} // namespace comrt::registry
