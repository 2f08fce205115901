#include "Registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace comrt::registry {

namespace {

bool absolute(const char* path) { return path && path[0] == '/'; }

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); absolute(home))
        return home;
    // A relative or missing $HOME must not make the search relative to the current folder.
    const passwd* user = ::getpwuid(::getuid());
    return user && absolute(user->pw_dir) ? user->pw_dir : std::string();
}

EntryRead noEntry(HRESULT status, std::string problem)
{
    EntryRead r;
    r.status = status;
    r.problem = std::move(problem);
    return r;
}

HRESULT statusFor(Refusal refusal) { return refusal == Refusal::Missing ? REGDB_E_INVALIDVALUE : E_ACCESSDENIED; }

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

SearchPath searchPath()
{
    SearchPath search;
    if (::getauxval(AT_SECURE)) {
        search.folders = {systemFolder()};
        return search;
    }
    if (const char* own = std::getenv("COMRT_REGISTRY")) {
        if (absolute(own))
            search.folders = {own};
        else
            search.problem =
                std::string("COMRT_REGISTRY=\"") + own + "\" is not an absolute folder; set it to one or unset it";
        return search;
    }
    if (const std::string user = userFolder(); !user.empty())
        search.folders.push_back(user);
    search.folders.push_back(systemFolder());
    return search;
}

std::string entryName(REFCLSID clsid) { return toString(clsid); }

EntryRead parseEntry(const std::string& text, const std::string& path)
{
    if (text.find('\0') != std::string::npos)
        return noEntry(REGDB_E_INVALIDVALUE, "registry entry " + path + " holds a NUL byte");
    std::string line = text;
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (line.find('\n') != std::string::npos)
        return noEntry(REGDB_E_INVALIDVALUE, "registry entry " + path + " holds more than one line");
    // Editors and other systems leave CR and blanks at the end; they are not part of a path.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    constexpr std::string_view key = "library=";
    if (line.compare(0, key.size(), key) != 0)
        return noEntry(REGDB_E_INVALIDVALUE, "registry entry " + path + " does not hold a library=PATH line");
    Entry entry{line.substr(key.size())};
    if (!absolute(entry.library.c_str()))
        return noEntry(REGDB_E_INVALIDVALUE, "registry entry " + path + " does not name an absolute library path");
    EntryRead r;
    r.entry = std::move(entry);
    return r;
}

EntryRead readEntry(const std::string& path)
{
    Opened file = openTrusted(path, Want::File);
    if (!file)
        return noEntry(statusFor(file.refusal), "registry entry refused: " + file.problem);
    std::string text(kMaxEntrySize + 1, '\0');
    size_t got = 0;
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
        if (!dir) {
            result.status = E_ACCESSDENIED;
            result.problem = "registry folder refused: " + dir.problem;
            return result;
        }
        struct stat st {};
        if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            result.status = E_ACCESSDENIED;
            result.problem = "registry entry " + folder + "/" + name + " cannot be read: " + std::strerror(errno);
            return result;
        }
        result.folder = folder;
        result.entry = folder + "/" + name;
        EntryRead read = readEntry(result.entry);
        if (!read.entry) {
            result.status = read.status;
            result.problem = read.problem;
            return result;
        }
        result.library = read.entry->library;
        result.file = openTrusted(result.library, Want::File);
        if (!result.file) {
            result.status = result.file.refusal == Refusal::Missing ? CO_E_DLLNOTFOUND : E_ACCESSDENIED;
            result.problem = "library named by " + result.entry + " refused: " + result.file.problem;
            return result;
        }
        result.status = S_OK;
        return result;
    }
    return result;
}

} // namespace comrt::registry
