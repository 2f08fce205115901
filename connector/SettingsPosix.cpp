// Reading Norbex.xml on Linux.
#include "Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {

std::string settingsPath()
{
    if (const char* own = std::getenv("NORBEX_CONFIG"); own && *own)
        return own;
    return NORBEX_DEFAULT_CONFIG;
}

FileRead readSettingsFile(const std::string& path, std::string& text)
{
    // Without O_NONBLOCK a FIFO would hang the caller in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return FileRead::Missing;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool small = regular && st.st_size <= static_cast<off_t>(kMaxSettingsSize);
    if (small) {
        // Room for what fstat measured and a byte more, which tells a file that grew
        // since; grown as it does, up to one byte past the bound. Never the bound's
        // size at once: zeroing a MiB costs a first test more than its exchange.
        text.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        for (;;) {
            if (got == text.size()) {
                if (text.size() > kMaxSettingsSize)
                    break;
                text.resize(std::min(text.size() * 2, kMaxSettingsSize + 1));
            }
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!regular)
        return FileRead::NotRegular;
    if (!small || text.size() > kMaxSettingsSize)
        return FileRead::TooLarge;
    return FileRead::Read;
}

std::string defaultSerialDevice(int64_t port) { return "/dev/ttyS" + std::to_string(port - 1); }

} // namespace standin
