#include "probe/flow_probe6.h"

#include <netinet/in.h>
#include <string.h>

#include <algorithm>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "probe/flow_checksum.h"
#include "probe/multipath_flow.h"
#include "probe/probe_packet.h"

static const int udp_compensation = 8 + 2;
static const int echo_compensation = 8;

uint32_t flow_label_of_run() { return state.ident; }

// The one checksum of the run's echo requests. The pseudo header holds the length,
// so unlike IPv4 no request has it by itself: it is the sum of the type and the
// identifier, as an IPv4 request of sequence 0 would have it, a value of the run alone.
static uint16_t echo6_checksum() {
    uint8_t ident[2];
    memcpy(ident, &state.ident, 2);  // in host byte order, as the probe holds it
    return static_cast<uint16_t>(~fold_sum(0x8000 + (static_cast<uint32_t>(ident[0]) << 8 | ident[1])));
}

static std::span<uint8_t> message_at(std::span<uint8_t> probe, int off) {
    if (state.packet_size <= off || probe.size() <= static_cast<size_t>(off)) return {};
    return probe.subspan(off, std::min<size_t>(state.packet_size - off, probe.size() - off));
}

void make_udp6_flow_stable(std::span<uint8_t> probe, int off, int seq) {
    std::span<uint8_t> udp = message_at(probe, off);
    if (udp.size() < 12) return;
    write_be16(udp, 2, flow_port(settings.port, flow_of_probe(seq)));
    uint32_t pseudo = ipv6_pseudo_sum(probe.data() + 8, probe.data() + 24, udp.size(), IPPROTO_UDP);
    steer_checksum(udp, 6, udp_compensation, flow_udp_checksum(seq), pseudo);
}

void make_echo6_flow_stable(std::span<uint8_t> probe, int off, int seq) {
    std::span<uint8_t> echo = message_at(probe, off);
    if (echo.size() < 10) return;
    uint32_t pseudo = ipv6_pseudo_sum(probe.data() + 8, probe.data() + 24, echo.size(), IPPROTO_ICMPV6);
    steer_checksum(echo, 2, echo_compensation, flow_echo_checksum(echo6_checksum(), flow_of_probe(seq)), pseudo);
}

bool flow_quote_names_probe6(std::span<const uint8_t> area, int t, int l, int seq, int protocol) {
    if (protocol == IPPROTO_UDP)
        return l >= t + 8 && read_be16(area, t) == state.ident &&
               read_be16(area, t + 2) == flow_port(settings.port, flow_of_probe(seq)) &&
               read_be16(area, t + 6) == flow_udp_checksum(seq);
    return l >= t + 8 && read_be16(area, t + 2) == flow_echo_checksum(echo6_checksum(), flow_of_probe(seq)) &&
           read_host16(area, t + 4) == state.ident && read_host16(area, t + 6) == echo_sequence_field(seq);
}
