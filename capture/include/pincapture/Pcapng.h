// The pcapng file format (one section, its interfaces, enhanced packet blocks
// with nanosecond times, direction flags and comments), as Wireshark and
// tshark read it.
#pragma once

#include <cstdint>
#include <string>

namespace capture {

// epb_flags' inbound/outbound bits.
enum class Direction : uint32_t { Unknown = 0, Inbound = 1, Outbound = 2 };

class PcapngWriter {
public:
    // A section made by `application`, its comment `comment`; `offsetNs` is
    // added to every packet's time (a monotonic clock's times to the wall clock's).
    PcapngWriter(const std::string& application, const std::string& comment, int64_t offsetNs);

    // An interface of `linkType` (LinkTypes.h) named `name`; its id, from 0 in order.
    uint32_t addInterface(uint16_t linkType, const std::string& name);
    void packet(uint32_t interfaceId, int64_t ns, const std::string& data, Direction direction,
                const std::string& comment = {});

    // The file so far; the writer is empty after.
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
    int64_t m_offset;
    uint32_t m_interfaces = 0;
};

} // namespace capture
