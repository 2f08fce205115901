/*
 * Creates the in-memory file that line events are appended to, appends the client's events to it,
 * and hands out descriptors for it. The launcher makes the record and shares it with the host,
 * Channel::invoke notes a call's beginning and end, and CoGetLineRecord turns that noting on for
 * one object.
 */
#include "LineRecordFile.h"

#include "Channel.h"
#include "Proxy.h"

#include <comrt/comrt.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h> // memfd_create
#include <sys/uio.h>
#include <unistd.h>

namespace comrt::remote {

registry::UniqueFd makeLineRecord()
{
    registry::UniqueFd fd(::memfd_create("comrt-line-record", MFD_CLOEXEC));
    // Reserves the whole header, so the first appended event starts right behind it.
    if (!fd || ::ftruncate(fd.get(), COMRT_LINE_HEADER_SIZE) != 0)
        return {};
    COMRT_LINE_HEADER header{};
    std::memcpy(header.magic, COMRT_LINE_MAGIC, sizeof header.magic);
    header.headerSize = COMRT_LINE_HEADER_SIZE;
    header.scope = COMRT_LINE_NOT_STARTED;
    // Must come before O_APPEND is set: Linux's pwrite then appends whatever the offset, leaving
    // the header space zero.
    if (::pwrite(fd.get(), &header, sizeof header, 0) != ssize_t(sizeof header))
        return {};
    // Every record is one append, whichever side writes it.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_APPEND);
    return fd;
}

void noteLine(int record, uint16_t kind, int32_t value, int64_t extra, const std::string& text, uint16_t flags)
{
    COMRT_LINE_EVENT e{};
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    e.kind = kind;
    e.flags = flags;
    e.ns = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    e.fd = -1;
    e.value = value;
    e.extra = extra;
    e.length = uint32_t(text.size());
    // Rounds up to a multiple of 8: 13 bytes of text take 16, three of them zeros.
    const size_t padded = (text.size() + 7) & ~size_t(7);
    e.size = uint32_t(sizeof e + padded);
    static const char zeros[8] = {};
    iovec parts[3] = {{&e, sizeof e},
                      {const_cast<char*>(text.data()), text.size()},
                      {const_cast<char*>(zeros), padded - text.size()}};
    // One writev keeps an event in one piece; a failed write is ignored, so the call goes on.
    [[maybe_unused]] const ssize_t n = ::writev(record, parts, 3);
}

} // namespace comrt::remote

HRESULT CoGetLineRecord(IUnknown* object, int* fd) noexcept
{
    if (!fd)
        return E_POINTER;
    *fd = -1;
    if (!object)
        return E_POINTER;
    comrt::remote::Proxy* proxy = comrt::remote::proxyOf(object);
    if (!proxy)
        return S_FALSE;
    const int record = proxy->channel->lineRecord();
    // S_FALSE above means no proxy; here the proxy's channel has no record.
    if (record < 0)
        return E_NOTIMPL;
    *fd = ::fcntl(record, F_DUPFD_CLOEXEC, 3);
    if (*fd < 0)
        return E_OUTOFMEMORY;
    // Its calls are what the record's reader holds the line beside (the packets' are not).
    proxy->followed = true;
    return S_OK;
}
