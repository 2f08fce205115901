// The link types (tcpdump.org's LINKTYPE_ numbers) of the captures the project
// writes: one place for them, for the writers and the readers.
#pragma once

#include <cstdint>

namespace capture {

enum LinkType : uint16_t {
    kLinkRaw = 101,      // LINKTYPE_RAW: an IPv4 or IPv6 header first
    kLinkUpperPdu = 252, // LINKTYPE_WIRESHARK_UPPER_PDU: tags naming a dissector, then its bytes
};

} // namespace capture
