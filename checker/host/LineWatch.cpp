#include "LineWatch.h"

#include <comrt/LineRecord.h>
#include <comrt/comrt.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The line recorder linked into this program (runtime/line).
extern "C" int comrt_line_record(int record);

namespace check {

namespace {

// A record of this process's own, as the runtime makes one for a host; made once, and kept
// open while the process lives (the recorder writes into it).
int makeRecord()
{
    const int fd = ::memfd_create("check-line-record", MFD_CLOEXEC);
    COMRT_LINE_HEADER header{};
    std::memcpy(header.magic, COMRT_LINE_MAGIC, sizeof header.magic);
    header.headerSize = COMRT_LINE_HEADER_SIZE;
    if (fd < 0 || ::ftruncate(fd, COMRT_LINE_HEADER_SIZE) != 0 ||
        ::pwrite(fd, &header, sizeof header, 0) != ssize_t(sizeof header) || comrt_line_record(fd) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int ownRecord()
{
    static const int record = makeRecord();
    return record < 0 ? -1 : ::fcntl(record, F_DUPFD_CLOEXEC, 3);
}

} // namespace

LineWatch::LineWatch(void* link)
{
    int hosts = -1;
    if (link && CoGetLineRecord(static_cast<IUnknown*>(link), &hosts) == S_OK)
        m_fd = hosts;
    else
        m_fd = ownRecord();
}

LineWatch::~LineWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

size_t LineWatch::mark() const
{
    struct stat st {};
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? size_t(st.st_size) : 0;
}

line::Traffic LineWatch::since(size_t mark) const
{
    line::Traffic t;
    t.scope = line::Scope::NoRecord;
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || size_t(st.st_size) < mark || mark < COMRT_LINE_HEADER_SIZE)
        return t;
    std::string bytes(size_t(st.st_size), '\0');
    if (::pread(m_fd, bytes.data(), COMRT_LINE_HEADER_SIZE, 0) != ssize_t(COMRT_LINE_HEADER_SIZE) ||
        ::pread(m_fd, bytes.data() + mark, bytes.size() - mark, off_t(mark)) != ssize_t(bytes.size() - mark))
        return t;
    // The events before the mark are not this exchange's: only the header and what follows the mark are read.
    bytes.erase(COMRT_LINE_HEADER_SIZE, mark - COMRT_LINE_HEADER_SIZE);
    return line::parse(bytes);
}

LineFacts factsOf(const line::Traffic& traffic)
{
    LineFacts f;
    f.recorded = traffic.scope == line::Scope::Recorded;
    for (const line::Event& e : traffic.events) {
        if (e.kind == COMRT_LINE_SENT) {
            const size_t n = e.data.size() + size_t(e.extra);
            ++f.sends;
            f.bytesSent += n;
            f.largestSend = std::max(f.largestSend, n);
        } else if (e.kind == COMRT_LINE_CONNECTING || e.kind == COMRT_LINE_SEEN) {
            ++f.connections;
        }
    }
    return f;
}

} // namespace check
