#include "probe/flow_probe.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "probe/flow_checksum.h"
#include "probe/flow_probe6.h"
#include "probe/multipath_flow.h"
#include "probe/probe_packet.h"
#include "probe/probe_packet6.h"

// Where the compensation lies: UDP payload bytes 2 and 3 (zero in every probe),
// the first two data bytes of an echo request. Both sit at even offsets.
static const int udp_compensation = 8 + 2;
static const int echo_compensation = 8;

void prepare_flow_stable(int protocol) {
    // Over IPv6 the source is known already (the IPv6 start-up learns it the same way).
    // A bare probe has its random label already, as steady as this one.
    if (state.ipv6 && !bare_probe6(protocol)) state.flow_label = flow_label_of_run();
    if (protocol != IPPROTO_UDP || state.ipv6) return;
    std::span<uint8_t> probe(state.ProbePacket, state.probe_buffer_length);
    if (read_be32(probe, 12) != 0) return;  // -s wrote it
    // The kernel fills a zero source from the route to where the datagram is sent:
    // the destination, or the first gateway of a source route, whose address the
    // header's destination field holds. A connected datagram socket learns the same
    // route's source without sending anything.
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(settings.port);
    memcpy(&target.sin_addr, state.ProbePacket + 16, 4);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET)
        write_bytes(probe, 12, &local.sin_addr, 4);
    close(s);
}

int flow_stable_floor(int protocol) {
    return protocol == (state.ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}) ? 2 : 0;
}

// The checksum of every flow-stable echo request of this run: that of the request
// with sequence field 0 and zero data, the word the compensation restores.
static uint16_t echo_checksum() {
    uint8_t ident[2];
    memcpy(ident, &state.ident, 2);  // in host byte order, as the probe holds it
    uint32_t sum = 0x0800 + (static_cast<uint32_t>(ident[0]) << 8 | ident[1]);
    return static_cast<uint16_t>(~fold_sum(sum));
}

void make_udp_flow_stable(std::span<uint8_t> probe, int off, int seq) {
    if (state.packet_size <= off) return;
    std::span<uint8_t> udp = probe.subspan(off, std::min<size_t>(state.packet_size - off, probe.size() - off));
    write_be16(udp, 2, flow_port(settings.port, flow_of_probe(seq)));
    // The pseudo header names the final destination, also under a source route,
    // whose first gateway the IP header's destination field holds.
    uint8_t destination[4];
    memcpy(destination, &state.destination.sin_addr, 4);
    uint32_t pseudo = udp_pseudo_sum(probe.data() + 12, destination, static_cast<uint16_t>(udp.size()));
    steer_checksum(udp, 6, udp_compensation, flow_udp_checksum(seq), pseudo);
}

void make_echo_flow_stable(std::span<uint8_t> probe, int off, int seq) {
    if (state.packet_size <= off) return;
    std::span<uint8_t> echo = probe.subspan(off, std::min<size_t>(state.packet_size - off, probe.size() - off));
    steer_checksum(echo, 2, echo_compensation, flow_echo_checksum(echo_checksum(), flow_of_probe(seq)));
}

bool flow_stable_kind(int protocol) { return protocol == IPPROTO_UDP || protocol == IPPROTO_ICMP; }

bool flow_quote_names_probe(std::span<const uint8_t> area, int t, int seq, int protocol) {
    if (protocol == IPPROTO_UDP)
        return read_be16(area, t) == state.ident && read_be16(area, t + 2) == flow_port(settings.port, flow_of_probe(seq)) &&
               read_be16(area, t + 6) == flow_udp_checksum(seq);
    return read_be16(area, t + 2) == flow_echo_checksum(echo_checksum(), flow_of_probe(seq)) &&
           read_host16(area, t + 4) == state.ident && read_host16(area, t + 6) == echo_sequence_field(seq);
}

int flow_quote_beyond_header(int protocol) { return protocol == IPPROTO_UDP ? 8 + 8 : 12; }

int flow_quoted_sequence(std::span<const uint8_t> area, int t, int q, int l) {
    if (q + flow_quote_beyond_header(IPPROTO_UDP) > l) return -1;
    if (read_be16(area, t) != state.ident || read_be16(area, t + 2) != settings.port) return -1;
    // Parallel mode numbers at most 511 probes, which their checksums name as they are.
    return read_be16(area, t + 6);
}
