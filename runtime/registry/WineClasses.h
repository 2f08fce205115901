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
    int view = 64;                     // the registry view that names it
    std::string windowsPath, unixPath; // the DLL, the EXE or the assembly's file; empty when unknown
    std::string assembly, className, runtimeVersion; // .NET
    std::string problem; // why it is not there, or why its file is not known
};

// Asks `prefix`, through the 64-bit Wine host, how each of `ids` is served.
bool askPrefix(const std::string& prefix, const std::vector<CLSID>& ids, std::vector<WineClass>& answers,
               std::string& error);

struct WineVerdict {
    HRESULT status = S_OK; // what a creation would fail with; S_OK when the class can serve here
    std::string why;       // when it cannot: one sentence
    Entry entry;           // the entry that serves it: its key says which host
    std::string shown;     // what serves it and its kind, as comreg list shows them: "C:\...\x.dll (x86)"
    explicit operator bool() const { return status == S_OK; }
};
// What the class needs of this machine and of its files (the trust rule).
WineVerdict assess(const std::string& prefix, const WineClass& c);

} // namespace comrt::registry
