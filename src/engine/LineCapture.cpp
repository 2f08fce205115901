#include "LineCapture.h"

#include <pincapture/ExportedPdu.h>
#include <pincapture/LinkTypes.h>
#include <pincapture/Pcapng.h>
#include <pincapture/TcpIp.h>

#include <map>

namespace line {

namespace {

constexpr size_t kMaxSegment = 65000;

struct Connection {
    capture::TcpConnection tcp;
    bool open = false;
};

std::string address(const COMRT_LINE_ENDPOINT& e, bool local)
{
    return std::string(reinterpret_cast<const char*>(local ? e.local : e.peer), e.family == 6 ? 16 : 4);
}

} // namespace

std::string pcapng(const std::vector<Traffic>& tests, int64_t offset)
{
    using capture::Direction;
    using capture::exportedPdu;
    using capture::tcpSegment;
    capture::PcapngWriter w("pinpad-check", "line traffic recorded by the connector's host", offset);
    const uint32_t tcp = w.addInterface(capture::kLinkRaw, "tcp");
    const uint32_t serial = w.addInterface(capture::kLinkUpperPdu, "serial");
    const uint32_t events = w.addInterface(capture::kLinkUpperPdu, "events");
    uint32_t nextIsn = 1000;
    for (const Traffic& t : tests) {
        std::map<int, Connection> connections;
        std::map<int, int64_t> connecting;
        const auto rowsOf = rows(t);
        for (size_t i = 0; i < t.events.size(); ++i) {
            const Event& e = t.events[i];
            const Row& r = rowsOf[i];
            const std::string said = r.direction + (r.endpoint.empty() ? "" : " " + r.endpoint) +
                                     (r.text.empty() || e.bytes() ? "" : ": " + r.text);
            if (e.serial()) {
                if (e.bytes())
                    w.packet(serial, e.ns, exportedPdu(e.data),
                             e.kind == COMRT_LINE_SENT ? Direction::Outbound : Direction::Inbound,
                             e.extra > 0 ? r.text.substr(r.text.rfind(" (")) : std::string());
                else
                    w.packet(events, e.ns, exportedPdu(said + "\n", "data-text-lines"), Direction::Unknown, said);
                continue;
            }
            auto found = connections.find(e.fd);
            if ((e.kind == COMRT_LINE_CONNECTED || e.kind == COMRT_LINE_SEEN) && e.endpoint && e.fd >= 0) {
                Connection c;
                capture::TcpConnection& s = c.tcp;
                s.v6 = e.endpoint->family == 6;
                s.local = {address(*e.endpoint, true), e.endpoint->localPort, nextIsn};
                s.peer = {address(*e.endpoint, false), e.endpoint->peerPort, nextIsn + 500000};
                nextIsn += 1000000;
                if (e.endpoint->protocol == 6) {
                    const int64_t began = connecting.count(e.fd) ? connecting[e.fd] : e.ns;
                    w.packet(tcp, began, tcpSegment(s, true, capture::kSyn, {}), Direction::Outbound, said);
                    ++s.local.seq;
                    if (e.value != 0) {
                        w.packet(tcp, e.ns, tcpSegment(s, false, capture::kRst | capture::kAck, {}),
                                 Direction::Inbound);
                        continue;
                    }
                    w.packet(tcp, e.ns, tcpSegment(s, false, capture::kSyn | capture::kAck, {}), Direction::Inbound);
                    ++s.peer.seq;
                    w.packet(tcp, e.ns, tcpSegment(s, true, capture::kAck, {}), Direction::Outbound);
                    c.open = true;
                    connections[e.fd] = c;
                }
                continue;
            }
            if (e.bytes() && found != connections.end() && found->second.open) {
                capture::TcpConnection& s = found->second.tcp;
                const bool out = e.kind == COMRT_LINE_SENT;
                for (size_t at = 0; at < e.data.size(); at += kMaxSegment) {
                    const std::string piece = e.data.substr(at, kMaxSegment);
                    w.packet(tcp, e.ns, tcpSegment(s, out, capture::kPsh | capture::kAck, piece),
                             out ? Direction::Outbound : Direction::Inbound,
                             at == 0 && e.extra > 0 ? r.text.substr(r.text.rfind(" (")) : std::string());
                    (out ? s.local : s.peer).seq += uint32_t(piece.size());
                }
                (out ? s.local : s.peer).seq += uint32_t(e.extra); // bytes not kept still take their place
                continue;
            }
            if ((e.kind == COMRT_LINE_HUNG_UP || e.kind == COMRT_LINE_CLOSED) && found != connections.end() &&
                found->second.open) {
                capture::TcpConnection& s = found->second.tcp;
                const bool out = e.kind == COMRT_LINE_CLOSED;
                w.packet(tcp, e.ns, tcpSegment(s, out, capture::kFin | capture::kAck, {}),
                         out ? Direction::Outbound : Direction::Inbound, said);
                ++(out ? s.local : s.peer).seq;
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
            w.packet(events, e.ns, exportedPdu(said + "\n", "data-text-lines"), Direction::Unknown, said);
        }
    }
    return w.take();
}

} // namespace line
