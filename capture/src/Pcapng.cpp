/*
 * Serialises a capture into one growing string, each block appended whole in call order. The
 * constructor writes the section header, so that comes first, and an interface must be added
 * before the packets that carry its id. Bodies are built apart because a block states its length
 * before and after them.
 */
#include <pincapture/Pcapng.h>

#include "Bytes.h"

namespace capture {

using namespace bytes;

namespace {

// The length counts the value without its padding: 5 bytes are recorded as 5 but take up 8.
void option(std::string& out, uint16_t code, const std::string& value)
{
    u16le(out, code);
    u16le(out, uint16_t(value.size()));
    out += value;
    pad4(out);
}

void block(std::string& out, uint32_t type, const std::string& body)
{
    // 12 covers the type and both lengths; the body comes already padded to four bytes.
    const uint32_t length = uint32_t(12 + body.size());
    u32le(out, type);
    u32le(out, length);
    out += body;
    u32le(out, length);
}

} // namespace

PcapngWriter::PcapngWriter(const std::string& application, const std::string& comment, int64_t offsetNs)
    : m_offset(offsetNs)
{
    std::string shb;
    u32le(shb, 0x1A2B3C4D);
    u16le(shb, 1);
    u16le(shb, 0);
    u32le(shb, 0xFFFFFFFF);
    u32le(shb, 0xFFFFFFFF);      // section length unknown
    option(shb, 4, application); // shb_userappl
    option(shb, 1, comment);     // opt_comment
    u32le(shb, 0);
    block(m_out, 0x0A0D0D0A, shb);
}

uint32_t PcapngWriter::addInterface(uint16_t linkType, const std::string& name)
{
    std::string idb;
    u16le(idb, linkType);
    u16le(idb, 0);
    u32le(idb, 0);                     // no snap length
    option(idb, 2, name);              // if_name
    option(idb, 9, std::string(1, 9)); // if_tsresol: nanoseconds
    u32le(idb, 0);
    block(m_out, 1, idb);
    return m_interfaces++;
}

void PcapngWriter::packet(uint32_t interfaceId, int64_t ns, const std::string& data, Direction direction,
                          const std::string& comment)
{
    const uint64_t t = uint64_t(ns + m_offset);
    std::string epb;
    u32le(epb, interfaceId);
    // The high half goes first, though each half is little-endian.
    u32le(epb, uint32_t(t >> 32));
    u32le(epb, uint32_t(t));
    // Captured and original length are equal, as no data is cut; neither counts the padding.
    u32le(epb, uint32_t(data.size()));
    u32le(epb, uint32_t(data.size()));
    epb += data;
    pad4(epb);
    if (direction != Direction::Unknown) {
        std::string flags;
        u32le(flags, uint32_t(direction));
        option(epb, 2, flags); // epb_flags
    }
    if (!comment.empty())
        option(epb, 1, comment);
    u32le(epb, 0);
    block(m_out, 6, epb);
}

} // namespace capture
