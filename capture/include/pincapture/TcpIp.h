// TCP segments inside IPv4 or IPv6 packets, checksums included, for a capture
// of a connection whose bytes were seen above the socket.
#pragma once

#include <cstdint>
#include <string>

namespace capture {

// One side of a connection: its address (4 or 16 bytes), port and next sequence number.
struct TcpSide {
    std::string address;
    uint16_t port = 0;
    uint32_t seq = 0;
};

struct TcpConnection {
    bool v6 = false;
    TcpSide local, peer;
};

enum TcpFlag : uint8_t { kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 16 };

// An IP packet holding one segment with `flags` and `data`, from the local side
// when `outbound`, else from the peer; the sequence numbers are the sides' own.
std::string tcpSegment(const TcpConnection& c, bool outbound, uint8_t flags, const std::string& data);

} // namespace capture
