// The class registry: a folder of entries, one file per class id, each naming
// the absolute path of the library that serves the class.
#pragma once

#include <comrt/com.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace comrt::registry {

// Folders searched, in order: $COMRT_REGISTRY alone when set; otherwise the
// per-user folder, then the system-wide one.
std::vector<std::filesystem::path> searchPath();
std::filesystem::path userFolder();
std::filesystem::path systemFolder();

std::string entryName(REFCLSID clsid);

struct Lookup {
    HRESULT status = REGDB_E_CLASSNOTREG;
    std::filesystem::path library; // set when status is S_OK
    std::string problem;           // why an entry or its library was refused
};

// Finds the class's library and checks that it may be loaded.
Lookup find(REFCLSID clsid);

// "" when the file may be trusted, else why not: its group or anyone can write it.
std::string unsafeBecause(const std::filesystem::path& file);

// Reads an entry file: the value of its "library=" line, if any.
std::optional<std::string> readLibrary(const std::filesystem::path& entry);

} // namespace comrt::registry
