#include "Pcapng.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace check {

namespace {

constexpr uint16_t kLinkRaw = 101;              // LINKTYPE_RAW: an IPv4 or IPv6 header first
constexpr uint16_t kLinkUpperPdu = 252;         // LINKTYPE_WIRESHARK_UPPER_PDU
constexpr uint32_t kInbound = 1, kOutbound = 2; // epb_flags' direction
constexpr size_t kMaxSegment = 65000;

void u16le(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void u32le(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void u16be(std::string& out, uint16_t v)
{
    out += char(v >> 8);
    out += char(v & 0xFF);
}
void u32be(std::string& out, uint32_t v)
{
    u16be(out, uint16_t(v >> 16));
    u16be(out, uint16_t(v));
}
void pad4(std::string& out)
{
    while (out.size() % 4)
        out += '\0';
}

void option(std::string& out, uint16_t code, const std::string& value)
{
    u16le(out, code);
    u16le(out, uint16_t(value.size()));
    out += value;
    pad4(out);
}

void block(std::string& out, uint32_t type, const std::string& body)
{
    const uint32_t length = uint32_t(12 + body.size());
    u32le(out, type);
    u32le(out, length);
    out += body;
    u32le(out, length);
}

uint16_t checksum(const std::string& data, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        sum += (uint32_t(uint8_t(data[i])) << 8) | uint8_t(data[i + 1]);
    if (data.size() % 2)
        sum += uint32_t(uint8_t(data.back())) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// One side of a connection: its address, port and next sequence number.
struct Side {
    std::string address; // 4 or 16 bytes
    uint16_t port = 0;
    uint32_t seq = 0;
};

struct Connection {
    bool v6 = false;
    Side local, peer;
    bool open = false;
};

enum Tcp : uint8_t { kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 16 };

// An IP packet holding one TCP segment from `from` to `to`.
std::string segment(const Connection& c, bool outbound, uint8_t flags, const std::string& data)
{
    const Side& from = outbound ? c.local : c.peer;
    const Side& to = outbound ? c.peer : c.local;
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
        const uint16_t sum4 = checksum(ip);
        ip[10] = char(sum4 >> 8);
        ip[11] = char(sum4 & 0xFF);
    }
    return ip + tcp;
}

class Writer {
public:
    explicit Writer(int64_t offset) : m_offset(offset)
    {
        std::string shb;
        u32le(shb, 0x1A2B3C4D);
        u16le(shb, 1);
        u16le(shb, 0);
        u32le(shb, 0xFFFFFFFF);
        u32le(shb, 0xFFFFFFFF);                                          // section length unknown
        option(shb, 4, "pinpad-check");                                  // shb_userappl
        option(shb, 1, "line traffic recorded by the connector's host"); // opt_comment
        u32le(shb, 0);
        block(m_out, 0x0A0D0D0A, shb);
        interface(kLinkRaw, "tcp");         // 0
        interface(kLinkUpperPdu, "serial"); // 1
        interface(kLinkUpperPdu, "events"); // 2
    }

    void packet(uint32_t interfaceId, int64_t ns, const std::string& data, uint32_t direction,
                const std::string& comment = {})
    {
        const uint64_t t = uint64_t(ns + m_offset);
        std::string epb;
        u32le(epb, interfaceId);
        u32le(epb, uint32_t(t >> 32));
        u32le(epb, uint32_t(t));
        u32le(epb, uint32_t(data.size()));
        u32le(epb, uint32_t(data.size()));
        epb += data;
        pad4(epb);
        if (direction) {
            std::string flags;
            u32le(flags, direction);
            option(epb, 2, flags); // epb_flags
        }
        if (!comment.empty())
            option(epb, 1, comment);
        u32le(epb, 0);
        block(m_out, 6, epb);
    }

    // Bytes for a dissector ("data", or "data-text-lines" for words), as an exported PDU.
    static std::string exported(const std::string& bytes, const std::string& dissector = "data")
    {
        std::string pdu;
        const size_t padded = (dissector.size() + 3) & ~size_t(3);
        u16be(pdu, 12); // EXP_PDU_TAG_DISSECTOR_NAME, its name padded with NULs
        u16be(pdu, uint16_t(padded));
        pdu += dissector;
        pad4(pdu);
        u16be(pdu, 0);
        u16be(pdu, 0);
        return pdu + bytes;
    }

    std::string take() { return std::move(m_out); }

private:
    void interface(uint16_t link, const std::string& name)
    {
        std::string idb;
        u16le(idb, link);
        u16le(idb, 0);
        u32le(idb, 0);                     // no snap length
        option(idb, 2, name);              // if_name
        option(idb, 9, std::string(1, 9)); // if_tsresol: nanoseconds
        u32le(idb, 0);
        block(m_out, 1, idb);
    }

    std::string m_out;
    int64_t m_offset;
};

std::string address(const COMRT_LINE_ENDPOINT& e, bool local)
{
    return std::string(reinterpret_cast<const char*>(local ? e.local : e.peer), e.family == 6 ? 16 : 4);
}

} // namespace

std::string pcapng(const std::vector<line::Traffic>& tests, int64_t offset)
{
    Writer w(offset);
    uint32_t nextIsn = 1000;
    for (const line::Traffic& t : tests) {
        std::map<int, Connection> connections;
        std::map<int, int64_t> connecting;
        const auto rows = line::rows(t);
        for (size_t i = 0; i < t.events.size(); ++i) {
            const line::Event& e = t.events[i];
            const line::Row& r = rows[i];
            const std::string said = r.direction + (r.endpoint.empty() ? "" : " " + r.endpoint) +
                                     (r.text.empty() || e.bytes() ? "" : ": " + r.text);
            if (e.serial()) {
                if (e.bytes())
                    w.packet(1, e.ns, Writer::exported(e.data), e.kind == COMRT_LINE_SENT ? kOutbound : kInbound,
                             e.extra > 0 ? r.text.substr(r.text.rfind(" (")) : std::string());
                else
                    w.packet(2, e.ns, Writer::exported(said + "\n", "data-text-lines"), 0, said);
                continue;
            }
            auto found = connections.find(e.fd);
            if ((e.kind == COMRT_LINE_CONNECTED || e.kind == COMRT_LINE_SEEN) && e.endpoint && e.fd >= 0) {
                Connection c;
                c.v6 = e.endpoint->family == 6;
                c.local = {address(*e.endpoint, true), e.endpoint->localPort, nextIsn};
                c.peer = {address(*e.endpoint, false), e.endpoint->peerPort, nextIsn + 500000};
                nextIsn += 1000000;
                if (e.endpoint->protocol == 6) {
                    const int64_t began = connecting.count(e.fd) ? connecting[e.fd] : e.ns;
                    w.packet(0, began, segment(c, true, kSyn, {}), kOutbound, said);
                    ++c.local.seq;
                    if (e.value != 0) {
                        w.packet(0, e.ns, segment(c, false, kRst | kAck, {}), kInbound);
                        continue;
                    }
                    w.packet(0, e.ns, segment(c, false, kSyn | kAck, {}), kInbound);
                    ++c.peer.seq;
                    w.packet(0, e.ns, segment(c, true, kAck, {}), kOutbound);
                    c.open = true;
                    connections[e.fd] = c;
                }
                continue;
            }
            if (e.bytes() && found != connections.end() && found->second.open) {
                Connection& c = found->second;
                const bool out = e.kind == COMRT_LINE_SENT;
                for (size_t at = 0; at < e.data.size(); at += kMaxSegment) {
                    const std::string piece = e.data.substr(at, kMaxSegment);
                    w.packet(0, e.ns, segment(c, out, kPsh | kAck, piece), out ? kOutbound : kInbound,
                             at == 0 && e.extra > 0 ? r.text.substr(r.text.rfind(" (")) : std::string());
                    (out ? c.local : c.peer).seq += uint32_t(piece.size());
                }
                (out ? c.local : c.peer).seq += uint32_t(e.extra); // bytes not kept still take their place
                continue;
            }
            if ((e.kind == COMRT_LINE_HUNG_UP || e.kind == COMRT_LINE_CLOSED) && found != connections.end() &&
                found->second.open) {
                Connection& c = found->second;
                const bool out = e.kind == COMRT_LINE_CLOSED;
                w.packet(0, e.ns, segment(c, out, kFin | kAck, {}), out ? kOutbound : kInbound, said);
                ++(out ? c.local : c.peer).seq;
                if (out)
                    connections.erase(found);
                continue;
            }
            if (e.kind == COMRT_LINE_CONNECTING) {
                connecting[e.fd] = e.ns; // its end carries both endpoints
                continue;
            }
            if (r.quiet)
                continue;
            w.packet(2, e.ns, Writer::exported(said + "\n", "data-text-lines"), 0, said);
        }
    }
    return w.take();
}

} // namespace check
