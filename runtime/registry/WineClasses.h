// Windows classes in a Wine prefix as registration and the checker see them
// alike: how the prefix serves a class (a DLL, a local-server EXE or a .NET
// assembly, in the 64-bit or the 32-bit registry view, as the 64-bit Wine
// host reads the prefix's registry), which host and entry it needs, how
// `comreg list` shows it, and the one sentence that says why it cannot run.
#pragma once

#include "Registry.h"
#include "WineSupport.h"

#include <string>
#include <vector>

namespace comrt::registry {

enum class WineKind { None, Dll, Exe, DotNet };

struct WineClass {
    WineKind kind = WineKind::None;
    int view = 64;                                   // the registry view that names it
    std::string windowsPath, unixPath;               // the DLL, the EXE or the assembly's file; empty when unknown
    std::string assembly, className, runtimeVersion; // .NET
    std::string problem;                             // why it is not there, or why its file is not known
    std::string unusedLocalServer; // an EXE registered beside the in-process server, which COM does not use
};

// Asks `prefix`, through the 64-bit Wine host, how each of `ids` is served.
bool askPrefix(const std::string& prefix, const std::vector<CLSID>& ids, std::vector<WineClass>& answers,
               std::string& error);

struct WineVerdict {
    HRESULT status = S_OK; // what a creation would fail with; S_OK when the class can serve here
    std::string why;       // when it cannot: one sentence
    Entry entry;           // the entry that serves it: its key says which host
    std::string shown;     // what serves it and its kind, as comreg list shows them: "C:\...\x.dll (x86)"
    WineKind kind = WineKind::None;
    uint16_t machine = 0; // what its DLL or EXE is built for
    explicit operator bool() const { return status == S_OK; }
};
// What the class needs of this machine and of its files (the trust rule).
WineVerdict assess(const std::string& prefix, const WineClass& c);

// Whether a class that cannot serve lacks only what this machine or prefix can be given
// (32-bit support, a .NET runtime): it is registered all the same, with a warning.
bool lacksOfTheMachine(HRESULT status);

// Whether the host that `registered` names serves what `verdict` found: a DLL
// needs a host of its machine, a .NET class one with Wine's .NET loader, an EXE the 64-bit host.
bool serves(const Entry& registered, const WineVerdict& verdict);

} // namespace comrt::registry
