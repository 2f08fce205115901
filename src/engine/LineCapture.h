// The line traffic as a pcapng capture (pinpad-check --pcap) that Wireshark
// and tshark read: a TCP connection as IPv4 or IPv6 packets with its real
// addresses and ports, a handshake and sequence numbers that follow the bytes
// (so that "Follow TCP stream" shows the dialogue); a serial line's bytes as
// exported PDUs for the "data" dissector, the direction in each packet's
// flags; what else the host saw (settings, errors, time-outs) and the test's
// calls as packet comments.
#pragma once

#include "LineTraffic.h"

#include <string>
#include <vector>

namespace line {

// The capture of every test's traffic, in order; `realtimeLessMonotonicNs` turns
// the record's clock into the wall clock.
std::string pcapng(const std::vector<Traffic>& tests, int64_t realtimeLessMonotonicNs);

} // namespace line
