/*
 * Builds one raw IPv4 or IPv6 packet holding a single TCP segment. The TCP part is made first,
 * since the IP header needs its length. The connection is only read, so sequence numbers advance
 * only if the caller moves them.
 */
#include <pincapture/TcpIp.h>

#include "Bytes.h"

namespace capture {

using namespace bytes;

namespace {

uint16_t checksum(const std::string& data, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        sum += (uint32_t(uint8_t(data[i])) << 8) | uint8_t(data[i + 1]);
    // An odd last byte counts as the high half of a word, as if a zero followed.
    if (data.size() % 2)
        sum += uint32_t(uint8_t(data.back())) << 8;
    // One fold may leave a new carry: 0x2FFFF becomes 0x10001, then 0x0002.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

} // namespace

std::string tcpSegment(const TcpConnection& c, bool outbound, uint8_t flags, const std::string& data)
{
    const TcpSide& from = outbound ? c.local : c.peer;
    const TcpSide& to = outbound ? c.peer : c.local;
    std::string tcp;
    u16be(tcp, from.port);
    u16be(tcp, to.port);
    u32be(tcp, from.seq);
    u32be(tcp, (flags & kAck) ? to.seq : 0);
    tcp += char(5 << 4);
    tcp += char(flags);
    u16be(tcp, 65535);
    u16be(tcp, 0); // checksum, below
    u16be(tcp, 0);
    tcp += data;
    // Enters the checksum only; it is not part of the returned packet.
    std::string pseudo = from.address + to.address;
    if (c.v6) {
        u32be(pseudo, uint32_t(tcp.size()));
        u32be(pseudo, 6);
    } else {
        pseudo += '\0';
        pseudo += char(6);
        u16be(pseudo, uint16_t(tcp.size()));
    }
    const uint16_t sum = checksum(pseudo + tcp);
    // Bytes 16 and 17 had to be zero while summing.
    tcp[16] = char(sum >> 8);
    tcp[17] = char(sum & 0xFF);
    std::string ip;
    if (c.v6) {
        u32be(ip, 0x60000000);
        u16be(ip, uint16_t(tcp.size()));
        ip += char(6);
        ip += char(64);
        ip += from.address + to.address;
    } else {
        ip += char(0x45);
        ip += '\0';
        u16be(ip, uint16_t(20 + tcp.size()));
        u16be(ip, 0);
        u16be(ip, 0x4000); // don't fragment
        ip += char(64);
        ip += char(6);
        u16be(ip, 0);
        ip += from.address + to.address;
        // Covers the 20 header bytes alone; IPv6 has no such field.
        const uint16_t sum4 = checksum(ip);
        ip[10] = char(sum4 >> 8);
        ip[11] = char(sum4 & 0xFF);
    }
    return ip + tcp;
}

} // namespace capture
