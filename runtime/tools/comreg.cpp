// comreg: registers a plugin library's classes in the component registry,
// removes them again, and lists what is registered (the counterpart of regsvr32).
// It reads the registry exactly as activation does and writes it so that
// activation will trust what it wrote.
#include "Registry.h"
#include "WineClasses.h"

#include <comrt/com.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace comrt;
using registry::Opened;
using registry::Refusal;
using registry::Want;

namespace {

constexpr const char* kUsage = R"(Usage: comreg [--registry DIR | --system] [--out-of-process | --wine PREFIX] COMMAND
Commands:
  register LIBRARY [CLSID...]    register the classes LIBRARY serves; without
                                 CLSIDs they are asked from its DllGetClassIds;
                                 with --out-of-process its objects live in a
                                 host process of their own
  register --wine PREFIX CLSID...
                                 register classes a Windows COM server serves
                                 in the Wine prefix PREFIX, as its installer
                                 registered them there: a DLL (64- or 32-bit),
                                 a local-server EXE, or a .NET assembly
  unregister LIBRARY [CLSID...]  remove the entries that name LIBRARY (or just
                                 the given CLSIDs)
  list                           show every entry of the searched folders and
                                 whether activation would use it
Options:
  --registry DIR   use DIR alone (as COMRT_REGISTRY does)
  --system         register in or unregister from the system-wide folder
  --out-of-process register so that the library is hosted by the runtime's
                   host program, not loaded into the caller
  --help           show this text
  --version        show the version
Registry folders: $COMRT_REGISTRY when set, otherwise the per-user folder
(~/.local/share/comrt/classes) and then the system-wide one (/etc/comrt/classes).
Without --registry or --system, register and unregister use the first of these.
)";

// Prints the reason and returns 1, so that a caller can end with it or keep it as a status. Misuse
// of the command line goes through usageError and gives 2, which lets a script tell the two apart.
int fail(const std::string& message)
{
    std::fprintf(stderr, "comreg: %s\n", message.c_str());
    return 1;
}

int usageError(const std::string& reason)
{
    std::fprintf(stderr, "comreg: %s (see comreg --help)\n", reason.c_str());
    return 2;
}

// Works on the text alone: "lib/x.so" in /opt becomes /opt/lib/x.so, whether or not the file
// exists, and links or ".." stay as they are. If the working folder cannot be read, the relative
// path comes back unchanged.
std::string absolutePath(const std::string& given)
{
    if (!given.empty() && given.front() == '/')
        return given;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + given : given;
}

// A library loaded to be asked what it serves.
struct LibraryClasses {
    DllGetClassObjectFn getClassObject = nullptr;
    std::optional<std::vector<CLSID>> ids; // when it exports DllGetClassIds
};

// Loads through the descriptor that openTrusted returned, so the code that runs is that of the
// file it accepted, even if the path is replaced meanwhile. The descriptor must stay open during
// the call. The handle is not closed, which keeps getClassObject usable until the process ends.
bool loadLibrary(const Opened& library, const std::string& name, LibraryClasses& served, std::string& error)
{
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(library.fd.get());
    // Clears any earlier error, so that the text read after a failed dlopen belongs to this load.
    dlerror();
    // RTLD_NOW makes a missing symbol fail here, as a load error, and not later in the middle of a
    // call. RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded after
    // it.
    void* handle = dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = "cannot load " + name + ": " + (why ? why : "unknown reason");
        return false;
    }
    served.getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    if (!served.getClassObject) {
        error = name + " does not export DllGetClassObject";
        return false;
    }
    if (auto list = reinterpret_cast<DllGetClassIdsFn>(dlsym(handle, "DllGetClassIds"))) {
        const CLSID* first = nullptr;
        ULONG count = 0;
        // A null list is accepted only together with a count of 0.
        if (FAILED(list(&first, &count)) || (count && !first)) {
            error = name + ": DllGetClassIds failed";
            return false;
        }
        served.ids.emplace(first, first + count);
    }
    return true;
}

std::string idList(const std::vector<CLSID>& ids)
{
    std::string list;
    for (const CLSID& id : ids)
        list += (list.empty() ? "" : ", ") + toString(id);
    return list.empty() ? "none" : list;
}

// Refuses a named class the library does not serve: a misspelt id would
// otherwise register fine and leave the class to whatever else serves it.
bool allServed(const LibraryClasses& served, const std::string& name, const std::vector<CLSID>& ids, std::string& error)
{
    // Stops at the first class that is not served, so the error names one id even if several are
    // wrong.
    for (const CLSID& id : ids) {
        // When the library lists its classes, the list alone decides and no factory is requested.
        if (served.ids) {
            if (std::find(served.ids->begin(), served.ids->end(), id) != served.ids->end())
                continue;
            error = toString(id) + " is not served by " + name + "; it serves " + idList(*served.ids);
            return false;
        }
        // Without a list, the library is asked for the factory of each class, which runs its code.
        // Only the factory's existence matters, so it is released at once. A success code with a
        // null factory still counts as not served.
        void* factory = nullptr;
        const HRESULT hr = served.getClassObject(id, IID_IClassFactory, &factory);
        if (SUCCEEDED(hr) && factory) {
            static_cast<IUnknown*>(factory)->Release();
            continue;
        }
        const char* text = CoGetStatusText(hr);
        error = toString(id) + " is not served by " + name + ": its DllGetClassObject answers " +
                (text ? text : "a failure");
        return false;
    }
    return true;
}

// Stops at the first argument parseGuid rejects; ids then holds those before it and should not be
// used. No arguments at all is a success with an empty list, and each caller gives that its own
// meaning: every listed class in doRegister, no filter in doUnregister, misuse in doRegisterWine.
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

// Creates the missing folders of `path` as 0755, whatever the umask.
bool makeFolders(const std::string& path, std::string& error)
{
    // The search starts after the leading slash, so the root itself is not attempted. For /a/b the
    // prefixes are /a and then, when no further slash is found, the whole path /a/b.
    size_t slash = 0;
    do {
        slash = path.find('/', slash + 1);
        const std::string prefix = path.substr(0, slash);
        // Only a folder made here gets its mode set, which restores what the umask took from the
        // mode passed to mkdir. One that exists already keeps its mode, and openFolder judges it
        // afterwards.
        if (::mkdir(prefix.c_str(), 0755) == 0) {
            ::chmod(prefix.c_str(), 0755);
        } else if (errno != EEXIST) {
            error = "cannot create " + prefix + ": " + std::strerror(errno);
            return false;
        }
    } while (slash != std::string::npos);
    return true;
}

// Writes `text` as the entry `name` of the folder open at `dir`: into a new file
// of its own (never through a link), then renamed over the entry in one step.
bool writeEntry(int dir, const std::string& name, const std::string& text, std::string& error)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The temporary file lies in the same folder as the entry, because a rename cannot cross
        // file systems.
        const std::string temporary = "." + name + "." + std::to_string(random()) + ".new";
        registry::UniqueFd fd(
            ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        // O_EXCL turns a name already taken into EEXIST, and another random name is tried, 100
        // attempts in all. A different error would not go away with a new name, so it ends the
        // call.
        if (!fd && errno == EEXIST)
            continue;
        if (!fd) {
            error = "cannot create an entry: " + std::string(std::strerror(errno));
            return false;
        }
        // The mode is set on the descriptor because the umask may have reduced the one given to
        // openat. A short write counts as a failure. The fsync has to come before the rename:
        // otherwise a crash could leave the entry's name on a file whose text never reached the
        // disk.
        const bool written = ::fchmod(fd.get(), 0644) == 0 &&
                             ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                             ::fsync(fd.get()) == 0;
        // Closing the file may change errno, so the reason for a failed write is saved first.
        const int writeError = errno;
        fd.reset();
        if (!written || ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
            // The rename fails with the current errno, the earlier steps with the saved one. In
            // both cases the temporary file is removed and an existing entry stays as it was.
            const int why = written ? errno : writeError;
            ::unlinkat(dir, temporary.c_str(), 0);
            error = "cannot write " + name + ": " + std::strerror(why);
            return false;
        }
        return true;
    }
    error = "cannot find a free temporary name for " + name;
    return false;
}

// The canonical names in a folder, each with its class id.
std::vector<std::pair<std::string, CLSID>> entriesOf(const Opened& folder, std::vector<std::string>* misnamed)
{
    std::vector<std::pair<std::string, CLSID>> found;
    // closedir also closes the descriptor that fdopendir was given, so the listing works on a
    // duplicate and the folder's own descriptor stays open for the caller. A duplicate shares its
    // read position with the original, hence the rewind before reading.
    DIR* listing = ::fdopendir(::dup(folder.fd.get()));
    if (!listing)
        return found;
    ::rewinddir(listing);
    while (const dirent* e = ::readdir(listing)) {
        const std::string name = e->d_name;
        const auto id = parseGuid(name);
        if (!id)
            continue;
        // A name can parse as a class id and still not be spelt the way entryName spells it. Such
        // a name goes to misnamed if the caller passed a list, and is dropped otherwise.
        if (registry::entryName(*id) == name)
            found.emplace_back(name, *id);
        else if (misnamed)
            misnamed->push_back(name);
    }
    ::closedir(listing);
    // readdir promises no order; sorting by name keeps the output the same from run to run.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

// Sets error on any refusal, but the returned Opened still carries the kind of refusal. This lets
// doUnregister and doList treat a missing folder as an empty one and not as a failure.
Opened openFolder(const std::string& folder, std::string& error)
{
    Opened dir = registry::openTrusted(folder, Want::Folder);
    if (!dir)
        error = "registry folder refused: " + dir.problem;
    return dir;
}

// Completes its checks of the library and the classes, which include loading the library and
// running its code, before it creates a folder or writes an entry, so a request refused there
// leaves the registry as it was. The entries are then written one at a time: if one fails, those
// before it remain.
int doRegister(const std::string& folder, const std::string& given, bool hosted, char** idsBegin, char** idsEnd)
{
    char resolved[PATH_MAX];
    // The entry stores the path with its links resolved. doUnregister resolves its argument in the
    // same way, so the two compare equal whichever link the user named.
    if (!::realpath(absolutePath(given).c_str(), resolved))
        return fail("cannot find " + given + ": " + std::strerror(errno));
    const std::string library = resolved;
    const Opened file = registry::openTrusted(library, Want::File);
    if (!file)
        return fail(library + " would be refused: " + file.problem);
    std::vector<CLSID> ids;
    std::string error;
    if (!parseIds(idsBegin, idsEnd, ids, error))
        return fail(error);
    LibraryClasses served;
    if (!loadLibrary(file, library, served, error))
        return fail(error);
    if (ids.empty() && !served.ids)
        return fail(library + " does not export DllGetClassIds; name the class ids on the command line");
    if (ids.empty())
        ids = *served.ids;
    if (!allServed(served, library, ids, error))
        return fail(error);
    if (!makeFolders(folder, error))
        return fail(error);
    const Opened dir = openFolder(folder, error);
    if (!dir)
        return fail(error);
    // The key in front of the path says where the library will live: "hosted=" in a host process
    // of its own, "library=" in the caller.
    const std::string line = (hosted ? "hosted=" : "library=") + library;
    for (const auto& id : ids) {
        const std::string name = registry::entryName(id);
        // This must be read before writeEntry replaces the file. Nothing is printed when the line
        // stays the same or when no earlier entry could be read.
        if (const auto previous = registry::readEntry(folder + "/" + name).entry;
            previous && registry::entryLine(*previous) != line)
            std::printf("replacing %s (was %s)\n", name.c_str(), registry::entryLine(*previous).c_str());
        if (!writeEntry(dir.fd.get(), name, line + "\n", error))
            return fail(error);
        std::printf("registered %s -> %s\n", name.c_str(), line.c_str());
    }
    // Classes that work together (a link and its packets) belong to one library.
    for (const CLSID& other : served.ids.value_or(std::vector<CLSID>{})) {
        if (std::find(ids.begin(), ids.end(), other) != ids.end())
            continue;
        // If the library serves A and B but only A was asked for, this looks up which library
        // activation would use for B. A class that is not registered, or comes from this same
        // library, gives no warning, and a warning does not change the exit status.
        const auto lookup = registry::find(other);
        if (lookup.status == S_OK && lookup.library != library)
            std::fprintf(stderr,
                         "comreg: warning: %s, which %s serves too, comes from %s: its objects and these would "
                         "come from different libraries\n",
                         toString(other).c_str(), library.c_str(), lookup.library.c_str());
    }
    return 0;
}

// Keeps ids, answers and verdicts in step by index, so none of them may be sorted or filtered
// alone. All classes are judged before the first entry is written: one that is refused stops the
// whole command while the registry is still unchanged.
int doRegisterWine(const std::string& folder, const std::string& given, char** idsBegin, char** idsEnd)
{
    char resolved[PATH_MAX];
    if (!::realpath(absolutePath(given).c_str(), resolved))
        return fail("cannot find the prefix " + given + ": " + std::strerror(errno));
    const std::string prefix = resolved;
    if (const Opened checked = registry::openWinePrefix(prefix); !checked)
        return fail("the prefix " + prefix + " would be refused: " + checked.problem);
    std::vector<CLSID> ids;
    std::string error;
    if (!parseIds(idsBegin, idsEnd, ids, error))
        return fail(error);
    if (ids.empty())
        return usageError("register --wine needs the class ids, in braced form");
    std::vector<registry::WineClass> answers;
    if (!registry::askPrefix(prefix, ids, answers, error))
        return fail(error);
    std::vector<registry::WineVerdict> verdicts;
    for (size_t i = 0; i < ids.size(); ++i) {
        verdicts.push_back(registry::assess(prefix, answers[i]));
        // A verdict that fails only because this machine lacks something is let through; the class
        // is registered and a warning follows. Any other failure ends the command.
        if (!verdicts.back() && !registry::lacksOfTheMachine(verdicts.back().status))
            return fail(toString(ids[i]) + ": " + verdicts.back().why);
    }
    if (!makeFolders(folder, error))
        return fail(error);
    const Opened dir = openFolder(folder, error);
    if (!dir)
        return fail(error);
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string name = registry::entryName(ids[i]);
        // The line comes from the verdict, that is from what the prefix answered about the class,
        // and not from the command line.
        const std::string line = registry::entryLine(verdicts[i].entry);
        if (const auto previous = registry::readEntry(folder + "/" + name).entry;
            previous && registry::entryLine(*previous) != line)
            std::printf("replacing %s (was %s)\n", name.c_str(), registry::entryLine(*previous).c_str());
        if (!writeEntry(dir.fd.get(), name, line + "\n", error))
            return fail(error);
        std::printf("registered %s -> %s (%s)\n", name.c_str(), line.c_str(), verdicts[i].shown.c_str());
        if (!verdicts[i])
            std::fprintf(stderr, "comreg: warning: %s cannot run here yet: %s\n", name.c_str(),
                         verdicts[i].why.c_str());
    }
    return 0;
}

// Goes by what the entries say and does not load the library, so it also works for one that is
// gone or broken. When ids are given, both the id and the library must match: a listed class that
// is registered to another library stays.
int doUnregister(const std::string& folder, const std::string& given, char** idsBegin, char** idsEnd)
{
    char resolved[PATH_MAX];
    // The library may be gone already; then its name is taken as given.
    const std::string library = ::realpath(absolutePath(given).c_str(), resolved) ? resolved : absolutePath(given);
    std::vector<CLSID> ids;
    std::string error;
    if (!parseIds(idsBegin, idsEnd, ids, error))
        return fail(error);
    const Opened dir = openFolder(folder, error);
    // A missing folder holds no entries, so this is a success; it has to be tested before the
    // general refusal below, which would report a failure.
    if (dir.refusal == Refusal::Missing) {
        std::printf("nothing registered for %s in %s\n", library.c_str(), folder.c_str());
        return 0;
    }
    if (!dir)
        return fail(error);
    int removed = 0;
    // entriesOf has read all the names before the first one is removed, so the removals cannot
    // disturb the listing.
    for (const auto& [name, id] : entriesOf(dir, nullptr)) {
        const auto entry = registry::readEntry(folder + "/" + name).entry;
        // Only the path is compared, so it makes no difference whether the entry was written as
        // "library=" or "hosted=". For a Wine entry this field holds the prefix, and naming the
        // prefix as LIBRARY removes it.
        if (!entry || entry->library != library)
            continue;
        if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end())
            continue;
        if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0)
            return fail("cannot remove " + folder + "/" + name + ": " + std::strerror(errno));
        std::printf("unregistered %s\n", name.c_str());
        ++removed;
    }
    if (removed == 0)
        std::printf("nothing registered for %s in %s\n", library.c_str(), folder.c_str());
    return 0;
}

// Lists `only` when given, else every folder activation searches.
int doList(const std::string& only)
{
    registry::SearchPath search = registry::searchPath();
    if (!search.problem.empty())
        return fail(search.problem);
    if (!only.empty())
        search.folders = {only};
    // Becomes 1 when a folder is refused, when the entry activation picks cannot be used, or when
    // a misnamed file is found. An entry that is merely shadowed does not change it, and the
    // listing goes on after each problem.
    int status = 0;
    for (const auto& folder : search.folders) {
        std::string error;
        const Opened dir = openFolder(folder, error);
        if (dir.refusal == Refusal::Missing)
            continue;
        if (!dir) {
            status = fail(error);
            continue;
        }
        std::vector<std::string> misnamed;
        for (const auto& [name, id] : entriesOf(dir, &misnamed)) {
            const std::string path = folder + "/" + name;
            const auto read = registry::readEntry(path);
            // readEntry tells what this one file says, find what activation would do for the class
            // over the whole search path. If a class is in both the per-user and the system-wide
            // folder, find names the per-user entry, and the system-wide one is shown as shadowed
            // by it.
            const auto lookup = registry::find(id);
            std::string state;
            if (lookup.entry != path && !lookup.entry.empty())
                state = "shadowed by " + lookup.entry;
            else if (lookup.status == S_OK)
                state = "ok";
            else
                state = lookup.problem.empty() ? "refused" : lookup.problem;
            if (lookup.entry == path && lookup.status != S_OK)
                status = 1;
            std::string served = read.entry ? registry::entryLine(*read.entry) : "-";
            // The entry may be sound while the prefix has changed since it was written, so the
            // prefix is asked again. This happens only if the lookup succeeded, and a bad answer
            // replaces the state found above.
            if (read.entry && read.entry->served == registry::Served::Wine && lookup.status == S_OK) {
                // What serves the class in the prefix, what it is built for, and what it needs here.
                std::vector<registry::WineClass> answers;
                std::string error;
                if (registry::askPrefix(read.entry->library, {id}, answers, error)) {
                    const registry::WineVerdict verdict = registry::assess(read.entry->library, answers[0]);
                    served += " " + verdict.shown;
                    if (!verdict) {
                        state = verdict.why;
                        status = 1;
                    } else if (!registry::serves(*read.entry, verdict)) {
                        // The class can still run, but no longer in the way the entry records, so
                        // the line now needed is shown.
                        state = "it now needs " + registry::entryLine(verdict.entry) + ": register it again";
                        status = 1;
                    }
                } else {
                    state = error;
                    status = 1;
                }
            }
            std::printf("%s %s [%s] (%s)\n", name.c_str(), served.c_str(), state.c_str(), folder.c_str());
        }
        for (const auto& name : misnamed) {
            // Only names that parseGuid accepted get into misnamed, so the result can be
            // dereferenced here. The message gives the spelling the file would need.
            std::printf("%s - [ignored: activation reads only %s] (%s)\n", name.c_str(),
                        registry::entryName(*parseGuid(name)).c_str(), folder.c_str());
            status = 1;
        }
    }
    return status;
}

} // namespace

// Reads the options first, then the command, then settles the folder, and hands the remaining
// words to the command. optind marks the next unread word throughout, so the order of the steps
// that advance it matters.
int main(int argc, char** argv)
{
    std::string folder;
    bool system = false;
    bool hosted = false;
    std::string wine;
    const option options[] = {
        {"registry", required_argument, nullptr, 'r'},
        {"system", no_argument, nullptr, 's'},
        {"out-of-process", no_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {"wine", required_argument, nullptr, 'w'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so that usageError words them all.
    opterr = 0;
    // Options may come before or after the command;
    // ":": a missing value is told apart from an unknown option.
    for (int c; (c = ::getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        switch (c) {
        case 'r': folder = absolutePath(optarg); break;
        case 's': system = true; break;
        case 'o': hosted = true; break;
        case 'w': wine = optarg; break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::printf("comreg %s\n", COMREG_VERSION); return 0;
        case ':': return usageError(std::string(argv[optind - 1]) + " needs a value");
        default:
            // optopt holds the letter of an unknown short option. For an unknown long one it is 0,
            // and the word just read is shown instead.
            return usageError(optopt ? std::string("unknown option -") + char(optopt)
                                     : std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (system && !folder.empty())
        return usageError("--registry and --system exclude each other");
    // Changes the environment of this process, so that searchPath and find see the chosen folder
    // alone. It has to happen before either is called.
    if (!folder.empty())
        ::setenv("COMRT_REGISTRY", folder.c_str(), 1);
    if (optind >= argc)
        return usageError("no command given");
    const std::string command = argv[optind++];
    // With --registry the argument is empty, because the variable set above has already narrowed
    // the search to that folder.
    if (command == "list")
        return optind == argc ? doList(system ? registry::systemFolder() : "") : usageError("list takes no arguments");
    if (command != "register" && command != "unregister")
        return usageError("unknown command " + command);
    if (!wine.empty() && (command != "register" || hosted))
        return usageError("--wine PREFIX applies to register alone");
    // With --wine the words after the command are all class ids, and doRegisterWine itself reports
    // when there are none.
    if (optind >= argc && wine.empty())
        return usageError(command + " needs a LIBRARY");
    if (system) {
        folder = registry::systemFolder();
    } else if (folder.empty()) {
        const registry::SearchPath search = registry::searchPath();
        if (!search.problem.empty())
            return fail(search.problem);
        // Takes the first folder searched, so that a new entry comes before one for the same class
        // in a later folder.
        folder = search.folders.front();
    }
    if (!wine.empty())
        return doRegisterWine(folder, wine, argv + optind, argv + argc);
    const std::string library = argv[optind++];
    if (hosted && command != "register")
        return usageError("--out-of-process applies to register only");
    return command == "register" ? doRegister(folder, library, hosted, argv + optind, argv + argc)
                                 : doUnregister(folder, library, argv + optind, argv + argc);
}
