// Opening a file or folder only when nobody but root and the current user can
// have put it there: the trust rule of the registry and of the code it names.
//
// The path is walked one component at a time from "/" with openat and
// O_NOFOLLOW; a symbolic link's target is walked the same way, and ".." steps
// to the real parent. Every folder passed through must be owned by root or the
// effective user and writable by nobody else, except that a root-owned sticky
// folder such as /tmp may be passed through. The object reached must be owned
// by root or the effective user, writable by nobody else, and of the kind
// wanted. What is returned is the descriptor that was checked, so that nothing
// can be swapped between the check and the use.
#pragma once

#include "UniqueFd.h"

#include <string>
#include <sys/stat.h>

namespace comrt::registry {

enum class Want {
    Folder, // opened for reading its entries
    File,   // a regular file, opened for reading without blocking on open
};

enum class Refusal {
    None,
    Missing,    // the path or a part of it does not exist
    Unreadable, // the system refused access (errno other than ENOENT)
    Untrusted,  // the trust rule, or not the kind of object wanted
};

struct Opened {
    UniqueFd fd;
    struct stat st {};
    Refusal refusal = Refusal::None;
    std::string problem; // which file and why; empty on success
    explicit operator bool() const { return refusal == Refusal::None; }
};

Opened openTrusted(const std::string& path, Want want);
// The regular file `name` (not a link) in `folder`, a folder openTrusted opened:
// the checks of openTrusted's last step, without walking the folder's path again.
// `shown` names the file in problems.
Opened openTrustedIn(const Opened& folder, const std::string& name, const std::string& shown);

// Why a file or folder with this status may not be used; empty when it may.
// `passThrough`: a root-owned sticky folder is allowed.
std::string untrustedBecause(const struct stat& st, const std::string& shown, bool passThrough);

// What mends a refusal that the words `problem` (a refusal's, as the functions
// above word it, with whatever leads up to it) give: the command for a mode or an
// owner, or what to install again for a file that is gone; empty when nothing
// in the words says.
std::string trustFix(const std::string& problem);

} // namespace comrt::registry
