// The class registry: folders of entries, one file per class id, each naming
// in one line the absolute path of what serves the class. Activation and the
// registration command share this lookup, so they always agree.
#pragma once

#include "TrustedPath.h"

#include <comrt/com.h>

#include <optional>
#include <string>
#include <vector>

namespace comrt::registry {

constexpr size_t kMaxEntrySize = 4096;

struct SearchPath {
    std::vector<std::string> folders; // absolute, in search order
    // The per-user folder among them, if it is: one the system does not let this
    // user read (a service user whose $HOME is another's) is skipped, not an error.
    std::string user;
    // Set when an environment setting is unusable: the lookup fails with it
    // instead of silently searching elsewhere.
    std::string problem;
};

// $COMRT_REGISTRY alone when set (it must be an absolute folder); otherwise the
// per-user folder, then the system-wide one. A setuid or setgid process (secure
// mode, as the dynamic loader defines it) searches the system-wide folder only.
SearchPath searchPath();
// $XDG_DATA_HOME/comrt/classes when that is absolute, else ~/.local/share/comrt/classes
// (the home folder from $HOME when absolute, else from the user database); empty when none.
std::string userFolder();
std::string systemFolder();

// The upper-case braced class id: the one file name the lookup reads.
std::string entryName(REFCLSID clsid);

// How an entry serves its class.
enum class Served {
    InProcess, // library=/abs/lib.so: loaded into the caller
    Hosted,    // hosted=/abs/lib.so: loaded into the runtime's host program, a process of its own
    Server,    // server=/abs/program: a local server program
    Wine,      // wine=/abs/prefix: a Windows COM server in a Wine prefix, served by a Wine host
};

// Which Wine host serves a Wine class: the 64-bit one (64-bit DLLs and every
// EXE) or the 32-bit one (32-bit DLLs); a .NET class needs Wine's mscoree.
enum class WineHost { X64, X86 };

// What an entry's one line says: `library=`, `hosted=`, `server=` or a Wine
// key (`wine=`, `wine32=`, `wine-dotnet=`, `wine32-dotnet=`), then an absolute path.
struct Entry {
    Served served = Served::InProcess;
    std::string library; // the path: a library, the server program, or the Wine prefix
    WineHost wineHost = WineHost::X64;
    bool dotnet = false;
};
// The line an entry is written as (without its line end).
std::string entryLine(const Entry& entry);

struct EntryRead {
    std::optional<Entry> entry;
    HRESULT status = S_OK; // when there is no entry: why
    std::string problem;
};

// Reads and checks the entry at `path` (opened by the trust rule, at most kMaxEntrySize bytes).
EntryRead readEntry(const std::string& path);
// Parses an entry's text; `path` names it in problems.
EntryRead parseEntry(const std::string& text, const std::string& path);

struct Lookup {
    HRESULT status = REGDB_E_CLASSNOTREG;
    std::string folder; // where the answering entry is, when one answered
    std::string entry;  // its path
    Served served = Served::InProcess;
    std::string library; // the library, server program or Wine prefix it names
    WineHost wineHost = WineHost::X64;
    bool dotnet = false;
    Opened file;         // the library (or the prefix's folder), opened and checked, when status is S_OK
    std::string problem; // which file and why, when an entry or its library was refused
};

// Finds the class: the first searched folder with an entry for it decides.
Lookup find(REFCLSID clsid);

// The runtime's host program, which serves a hosted library: comrt/comrt-host
// beside the runtime library, opened by the trust rule.
Opened openHostProgram(std::string& path);

// The files of a Wine prefix the trust rule covers: its folder and its registry.
const char* const kWinePrefixFiles[] = {"system.reg", "user.reg"};
// Checks a Wine prefix by the trust rule: the folder, and the registry files
// in it that say which DLL serves a class. Opened on the folder.
Opened openWinePrefix(const std::string& prefix);

// The Wine host (a Winelib program, comrt/wine/comrt-wine-host.exe.so beside
// the runtime library) and the Wine loader that runs it, both by the trust rule.
Opened openWineHost(std::string& path);
// The line recorder the Wine host is started with (comrt/wine/libcomrt-line.so, preloaded).
Opened openWineLineRecorder(std::string& path);
Opened openWineLoader(std::string& path);
// The 32-bit server the Wine host starts for a 32-bit class (a Windows program,
// comrt/wine/comrt-wine-server32.exe beside the runtime library), or the one
// $COMRT_WINE_SERVER32 names (an absolute path: a build of it to try).
Opened openWineServer32(std::string& path);

// The environment a Wine host runs in for `prefix`, set over the caller's own,
// and what is taken out of it: headless, quiet unless COMRT_WINE_DEBUG names
// Wine's debug channels, the host found beside `host`. Wine's .NET loader
// (mscoree) stays off unless `dotnet`, so that booting never offers to install it.
struct WineEnvironment {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    bool quiet = true;
};
WineEnvironment wineEnvironment(const std::string& prefix, const std::string& host, bool dotnet = false);

// This process's environment with `set` over it and `unset` taken out, for execve.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& set,
                                         const std::vector<std::string>& unset);

} // namespace comrt::registry
