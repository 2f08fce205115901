// comreg: registers a plugin library's classes in the component registry,
// removes them again, and lists what is registered (the counterpart of regsvr32).
#include "Registry.h"

#include <comrt/com.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace comrt;

namespace {

constexpr const char* kUsage = R"(Usage: comreg [--registry DIR | --system] COMMAND
Commands:
  register LIBRARY [CLSID...]    register the classes LIBRARY serves; without
                                 CLSIDs they are asked from its DllGetClassIds
  unregister LIBRARY [CLSID...]  remove the entries that name LIBRARY (or just
                                 the given CLSIDs)
  list                           show every entry of the searched folders and
                                 whether it can be loaded
Registry folders: $COMRT_REGISTRY when set, otherwise the per-user folder
(~/.local/share/comrt/classes) and then the system-wide one (/etc/comrt/classes).
Without --registry or --system, register and unregister use the first of these.
)";

int fail(const std::string& message)
{
    std::fprintf(stderr, "comreg: %s\n", message.c_str());
    return 1;
}

bool classIdsFromLibrary(const fs::path& library, std::vector<CLSID>& ids, std::string& error)
{
    dlerror();
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = "cannot load " + library.string() + ": " + (why ? why : "unknown reason");
        return false;
    }
    if (!dlsym(handle, "DllGetClassObject")) {
        error = library.string() + " does not export DllGetClassObject";
        return false;
    }
    auto list = reinterpret_cast<DllGetClassIdsFn>(dlsym(handle, "DllGetClassIds"));
    if (!list) {
        error = library.string() + " does not export DllGetClassIds; name the class ids on the command line";
        return false;
    }
    const CLSID* first = nullptr;
    ULONG count = 0;
    if (FAILED(list(&first, &count)) || (count && !first)) {
        error = library.string() + ": DllGetClassIds failed";
        return false;
    }
    ids.assign(first, first + count);
    return true;
}

bool parseIds(char** begin, char** end, std::vector<CLSID>& ids, std::string& error)
{
    for (char** arg = begin; arg != end; ++arg) {
        const auto id = parseGuid(*arg);
        if (!id) {
            error = std::string("not a class id in braced form: ") + *arg;
            return false;
        }
        ids.push_back(*id);
    }
    return true;
}

int doRegister(const fs::path& folder, const fs::path& given, char** idsBegin, char** idsEnd)
{
    std::error_code ec;
    const fs::path library = fs::canonical(given, ec);
    if (ec)
        return fail("cannot find " + given.string() + ": " + ec.message());
    if (auto why = registry::unsafeBecause(library); !why.empty())
        return fail(library.string() + " would be refused: " + why);
    std::vector<CLSID> ids;
    std::string error;
    if (!parseIds(idsBegin, idsEnd, ids, error))
        return fail(error);
    if (ids.empty() && !classIdsFromLibrary(library, ids, error))
        return fail(error);
    fs::create_directories(folder, ec);
    if (ec)
        return fail("cannot create " + folder.string() + ": " + ec.message());
    for (const auto& id : ids) {
        const fs::path entry = folder / registry::entryName(id);
        if (auto previous = registry::readLibrary(entry); previous && *previous != library.string())
            std::printf("replacing %s (was %s)\n", entry.filename().c_str(), previous->c_str());
        const fs::path temporary = entry.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << "library=" << library.string() << '\n';
            if (!out.flush())
                return fail("cannot write " + temporary.string());
        }
        ::chmod(temporary.c_str(), 0644);
        fs::rename(temporary, entry, ec);
        if (ec)
            return fail("cannot write " + entry.string() + ": " + ec.message());
        std::printf("registered %s -> %s\n", entry.filename().c_str(), library.c_str());
    }
    return 0;
}

int doUnregister(const fs::path& folder, const fs::path& given, char** idsBegin, char** idsEnd)
{
    std::error_code ec;
    fs::path library = fs::weakly_canonical(given, ec);
    if (ec)
        library = given;
    std::vector<CLSID> ids;
    std::string error;
    if (!parseIds(idsBegin, idsEnd, ids, error))
        return fail(error);
    int removed = 0;
    for (const auto& file : fs::directory_iterator(folder, ec)) {
        const auto named = registry::readLibrary(file.path());
        if (!named || *named != library.string())
            continue;
        if (!ids.empty()) {
            const auto id = parseGuid(file.path().filename().string());
            if (!id || std::find(ids.begin(), ids.end(), *id) == ids.end())
                continue;
        }
        fs::remove(file.path(), ec);
        std::printf("unregistered %s\n", file.path().filename().c_str());
        ++removed;
    }
    if (removed == 0)
        std::printf("nothing registered for %s in %s\n", library.c_str(), folder.c_str());
    return 0;
}

int doList()
{
    for (const auto& folder : registry::searchPath()) {
        std::error_code ec;
        for (const auto& file : fs::directory_iterator(folder, ec)) {
            const auto id = parseGuid(file.path().filename().string());
            if (!id)
                continue;
            const auto library = registry::readLibrary(file.path()).value_or("");
            const auto lookup = registry::find(*id);
            const bool shadowed = lookup.status == S_OK && lookup.library != library;
            const std::string state = shadowed                ? "shadowed by an earlier folder"
                                      : lookup.status == S_OK ? "ok"
                                                              : lookup.problem;
            std::printf("%s %s [%s] (%s)\n", file.path().filename().c_str(), library.c_str(), state.c_str(),
                        folder.c_str());
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int arg = 1;
    fs::path folder = registry::searchPath().front();
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        if (!std::strcmp(argv[arg], "--help") || !std::strcmp(argv[arg], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[arg], "--system")) {
            folder = registry::systemFolder();
        } else if (!std::strcmp(argv[arg], "--registry") && arg + 1 < argc) {
            folder = argv[++arg];
            ::setenv("COMRT_REGISTRY", folder.c_str(), 1);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (arg >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[arg++];
    if (command == "list" && arg == argc)
        return doList();
    if ((command == "register" || command == "unregister") && arg < argc) {
        const fs::path library = argv[arg++];
        return command == "register" ? doRegister(folder, library, argv + arg, argv + argc)
                                     : doUnregister(folder, library, argv + arg, argv + argc);
    }
    std::fputs(kUsage, stderr);
    return 2;
}
