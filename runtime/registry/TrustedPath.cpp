/*
 * Opens a file or folder only if it and the folders on the way to it belong to root or the
 * effective user and are not writable by others, with one exception for sticky folders.
 * openTrusted walks the path from / one name at a time, each step relative to the descriptor of
 * the folder just checked, and resolves symbolic links itself so that their targets are checked
 * too. openLast opens and checks the final object, also for openTrustedIn, which starts from an
 * already opened folder. trustFix turns a problem text back into advice and depends on the exact
 * wording produced here.
 */
#include "TrustedPath.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace comrt::registry {

namespace {

constexpr int kMaxLinks = 40; // as the kernel's own limit for one lookup

void splitInto(std::deque<std::string>& todo, const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end > start && path.compare(start, end - start, ".") != 0)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // A path of no names ("/", ".") stands for the folder it starts from.
    if (parts.empty())
        parts.push_back(".");
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names)
        out += "/" + n;
    return out.empty() ? "/" : out;
}

Opened refused(Refusal why, std::string problem)
{
    Opened o;
    o.refusal = why;
    o.problem = std::move(problem);
    return o;
}

// Missing and Unreadable must stay apart, because find passes over a missing folder but skips an
// unreadable one only if it is the user's.
Opened systemError(int error, const std::string& shown)
{
    if (error == ENOENT)
        return refused(Refusal::Missing, shown + " does not exist");
    if (error == ENOTDIR)
        return refused(Refusal::Missing, shown + " is not reached: a part of it is not a folder");
    return refused(Refusal::Unreadable, shown + " cannot be read: " + std::strerror(error));
}

} // namespace

// An empty result means no objection. The owner is tested first, since an owner can change the
// mode at will.
std::string untrustedBecause(const struct stat& st, const std::string& shown, bool passThrough)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return shown + " belongs to user id " + std::to_string(st.st_uid) + ", neither root nor you";
    if (!(st.st_mode & (S_IWGRP | S_IWOTH)))
        return {};
    // In a sticky folder such as /tmp (mode 1777), users cannot rename or remove what others own,
    // and the folder or file that comes next gets an owner check of its own. This holds only for
    // folders passed through, not for the one asked for.
    if (passThrough && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0)
        return {};
    return shown + ((st.st_mode & S_IWOTH) ? " is writable by anyone" : " is writable by its group");
}

std::string trustFix(const std::string& problem)
{
    // The path is what stands between the last ": " before the ending and the ending.
    auto pathBefore = [&](size_t end) {
        // For "library named by E refused: /opt/a.so is writable by its group" this yields
        // /opt/a.so. Without a colon the path starts at the beginning of the text.
        const size_t colon = problem.rfind(": ", end);
        const size_t from = colon == std::string::npos ? 0 : colon + 2;
        return problem.substr(from, end - from);
    };
    // These endings repeat the texts of untrustedBecause and systemError; if one side changes
    // alone, the advice silently disappears.
    static constexpr std::string_view kGroup = " is writable by its group";
    static constexpr std::string_view kAnyone = " is writable by anyone";
    static constexpr std::string_view kOwner = " belongs to user id ";
    static constexpr std::string_view kGone = " does not exist";
    if (const size_t at = problem.rfind(kGroup); at != std::string::npos)
        return "chmod g-w " + pathBefore(at);
    if (const size_t at = problem.rfind(kAnyone); at != std::string::npos)
        return "chmod go-w " + pathBefore(at);
    if (const size_t at = problem.rfind(kOwner); at != std::string::npos)
        return "it must belong to root or to you: sudo chown \"$(id -un)\" " + pathBefore(at) +
               " (or use a prefix and connector of your own)";
    if (const size_t at = problem.rfind(kGone); at != std::string::npos)
        return pathBefore(at) + " is gone: make it again (comrt-wine create for a prefix, the vendor's installer "
                                "for a connector), then register the classes again";
    return {};
}

namespace {

// The object at the end of a path, in the folder `dir` that was found trustworthy.
Opened openLast(int dir, const char* at, Want want, const std::string& shown)
{
    // Links were resolved before this point, so one met here makes the open fail. O_NONBLOCK keeps
    // a FIFO from blocking the open until a writer comes, and O_NOCTTY keeps a terminal from
    // becoming the controlling one; both are then turned away as not regular.
    const int flags = want == Want::Folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                           : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Opened o;
    o.fd.reset(::openat(dir, at, flags));
    // Another kind of object in the folder's place is Untrusted, not Missing; otherwise find would
    // pass over it as if no folder were there.
    if (!o.fd)
        return errno == ENOTDIR && want == Want::Folder ? refused(Refusal::Untrusted, shown + " is not a folder")
                                                        : systemError(errno, shown);
    // The checks use the open descriptor and not the name, so they describe the very object the
    // caller receives, even if the name is replaced meanwhile.
    if (::fstat(o.fd.get(), &o.st) != 0)
        return systemError(errno, shown);
    if (want == Want::File && !S_ISREG(o.st.st_mode))
        return refused(Refusal::Untrusted, shown + " is not a regular file");
    if (want == Want::Folder && !S_ISDIR(o.st.st_mode))
        return refused(Refusal::Untrusted, shown + " is not a folder");
    if (auto why = untrustedBecause(o.st, shown, false); !why.empty())
        return refused(Refusal::Untrusted, why);
    return o;
}

} // namespace

Opened openTrusted(const std::string& path, Want want)
{
    if (path.empty() || path.front() != '/')
        return refused(Refusal::Untrusted, "\"" + path + "\" is not an absolute path");
    if (path.find('\0') != std::string::npos)
        return refused(Refusal::Untrusted, "a path holds a NUL character");

    auto openRoot = [](UniqueFd& dir) {
        // O_PATH gives a handle for the *at calls without needing read permission on the folder.
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0)
            return refused(Refusal::Unreadable, std::string("/ cannot be opened: ") + std::strerror(errno));
        if (auto why = untrustedBecause(st, "/", false); !why.empty())
            return refused(Refusal::Untrusted, why);
        return Opened{};
    };

    UniqueFd dir;
    if (Opened o = openRoot(dir); !o)
        return o;
    // shownPath holds the names walked so far with links replaced, and is used for messages; dir
    // is the folder it stands for, and the two must change together.
    std::vector<std::string> shownPath;
    std::deque<std::string> todo;
    splitInto(todo, path);
    int links = 0;

    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        const bool last = todo.empty();

        struct stat st {};
        // Links are already resolved, so ".." leads to the real parent: after a link to /c/d it
        // reaches /c. At the root it stays there, as in the kernel.
        if (name == "..") {
            if (!shownPath.empty())
                shownPath.pop_back();
        } else if (name != ".") {
            shownPath.push_back(name);
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return systemError(errno, joined(shownPath));
            if (S_ISLNK(st.st_mode)) {
                // The link lies in a folder found trustworthy, so only a trusted user made it.
                if (++links > kMaxLinks)
                    return refused(Refusal::Untrusted, path + " passes through too many symbolic links");
                char target[PATH_MAX];
                // readlinkat adds no terminator, so the string below is built from the returned
                // length.
                const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target - 1);
                if (n < 0)
                    return systemError(errno, joined(shownPath));
                const std::string to(target, static_cast<size_t>(n));
                shownPath.pop_back();
                if (!to.empty() && to.front() == '/') {
                    if (Opened o = openRoot(dir); !o)
                        return o;
                    shownPath.clear();
                }
                splitInto(todo, to);
                continue;
            }
        }
        const std::string shown = joined(shownPath);
        const char* at = name.c_str();

        if (!last) {
            // O_NOFOLLOW covers a name that became a link after fstatat looked at it.
            UniqueFd next(::openat(dir.get(), at, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next || ::fstat(next.get(), &st) != 0)
                return systemError(errno, shown);
            if (!S_ISDIR(st.st_mode))
                return refused(Refusal::Missing, shown + " is not a folder");
            if (auto why = untrustedBecause(st, shown, true); !why.empty())
                return refused(Refusal::Untrusted, why);
            dir = std::move(next);
            continue;
        }

        return openLast(dir.get(), at, want, shown);
    }
    return refused(Refusal::Missing, path + " does not exist");
}

Opened openTrustedIn(const Opened& folder, const std::string& name, const std::string& shown)
{
    // The name must be a single one, because a slash or ".." would lead out of the folder, and no
    // folder on such a way would be checked.
    if (!folder || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return refused(Refusal::Untrusted, shown + " is not a name in its folder");
    return openLast(folder.fd.get(), name.c_str(), Want::File, shown);
}

} // namespace comrt::registry
