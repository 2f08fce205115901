#include "ReportFile.h"

#include "WriteAll.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace check {

namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// The kernel's own rule for following a link (fs.protected_symlinks), kept
// whatever the machine's setting: a link in a sticky folder that anyone may
// write to (/tmp) is followed only by its owner or where the folder's owner
// made it, so that no other user's planted link redirects a report. The
// program resolves the link itself, where the kernel's guard never applies.
bool mayFollow(const std::string& link, const struct stat& linkStat, std::string& refusal)
{
    struct stat folder {};
    const std::string where = folderOf(link);
    if (::stat(where.c_str(), &folder) != 0)
        return true; // found out below, as the folder of the file to make
    if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & S_IWOTH))
        return true;
    if (linkStat.st_uid == ::geteuid() || linkStat.st_uid == folder.st_uid)
        return true;
    refusal = "it is a symbolic link of user id " + std::to_string(linkStat.st_uid) + " in " + where +
              ", a sticky folder anyone may write to, which only its owner or the folder's owner may follow";
    return false;
}

} // namespace

bool resolveReport(const std::string& given, ReportFile& file, std::string& why)
{
    file.given = given;
    std::string path = given;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                why = "cannot write " + given + ": " + std::strerror(errno);
                return false;
            }
            break; // made anew, in its folder
        }
        if (S_ISREG(st.st_mode))
            break;
        if (!S_ISLNK(st.st_mode)) {
            why = "cannot write " + given + ": it is " + kindOf(st.st_mode) + (path == given ? "" : " (" + path + ")") +
                  ", and a report is written only as a regular file";
            return false;
        }
        if (std::string refusal; !mayFollow(path, st, refusal)) {
            why = "cannot write " + given + ": " + (path == given ? "" : path + ": ") + refusal;
            return false;
        }
        if (links == 40) {
            why = "cannot write " + given + ": it passes through too many symbolic links";
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            why = "cannot write " + given + ": " + std::strerror(errno);
            return false;
        }
        const std::string to(target, static_cast<size_t>(n));
        path = to.front() == '/' ? to : folderOf(path) + "/" + to;
    }
    file.path = path;
    // Whether its folder takes a new file, found out before any test runs.
    std::string probe = folderOf(path) + "/.pinpad-check.XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        why = "cannot write " + given + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool writeWhole(const ReportFile& file, const std::string& text, std::string& why, mode_t mode)
{
    const std::string& path = file.path;
    // Hidden and without the file's suffix: a collector that reads *.prom never sees it half-written.
    std::string temporary = folderOf(path) + "/." + nameOf(path) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        why = "cannot write " + file.given + ": " + std::strerror(errno);
        return false;
    }
    // A replaced file keeps what it had if that is narrower: a report never widens who may read it.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode))
        mode &= before.st_mode & 0777;
    const bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (written) {
        // Only a regular file (or nothing) is replaced, even if something else took its place since.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            why = "cannot write " + file.given + ": it is no longer a regular file";
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot write " + file.given + ": " + std::strerror(written ? errno : error);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace check
