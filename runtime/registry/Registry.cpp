#include "Registry.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace comrt::registry {

fs::path userFolder()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return fs::path(data) / "comrt" / "classes";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".local" / "share" / "comrt" / "classes";
}

fs::path systemFolder() { return "/etc/comrt/classes"; }

std::vector<fs::path> searchPath()
{
    if (const char* own = std::getenv("COMRT_REGISTRY"); own && *own)
        return {fs::path(own)};
    return {userFolder(), systemFolder()};
}

std::string entryName(REFCLSID clsid) { return toString(clsid); }

std::string unsafeBecause(const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return "it cannot be read";
    if (st.st_mode & S_IWOTH)
        return "anyone can write it";
    if (st.st_mode & S_IWGRP)
        return "its group can write it";
    return {};
}

std::optional<std::string> readLibrary(const fs::path& entry)
{
    std::ifstream in(entry);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("library=", 0) == 0)
            return line.substr(8);
    }
    return std::nullopt;
}

Lookup find(REFCLSID clsid)
{
    Lookup result;
    for (const auto& folder : searchPath()) {
        const fs::path entry = folder / entryName(clsid);
        std::error_code ec;
        if (!fs::is_regular_file(entry, ec))
            continue;
        if (auto why = unsafeBecause(entry); !why.empty()) {
            result.status = E_ACCESSDENIED;
            result.problem = "registry entry " + entry.string() + " refused: " + why;
            return result;
        }
        const auto library = readLibrary(entry);
        if (!library || library->empty() || fs::path(*library).is_relative()) {
            result.status = REGDB_E_INVALIDVALUE;
            result.problem = "registry entry " + entry.string() + " does not name an absolute library path";
            return result;
        }
        if (!fs::exists(*library, ec)) {
            result.status = CO_E_DLLNOTFOUND;
            result.problem = "library " + *library + " named by " + entry.string() + " does not exist";
            return result;
        }
        if (auto why = unsafeBecause(*library); !why.empty()) {
            result.status = E_ACCESSDENIED;
            result.problem = "library " + *library + " refused: " + why;
            return result;
        }
        result.status = S_OK;
        result.library = *library;
        return result;
    }
    return result;
}

} // namespace comrt::registry
