#include "probe/probe_packet6.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "cli/fail.h"
#include "cli/mtu_plateaus.h"
#include "cli/run_records.h"
#include "cli/syn_setup.h"
#include "cli/wire.h"
#include "probe/flow_probe6.h"
#include "probe/multipath_flow.h"
#include "probe/probe_packet.h"
#include "probe/tcp_syn_probe6.h"
#include "reply/stamps.h"

// No IPv6 link is narrower (RFC 8200 section 5).
static const int ipv6_minimum_mtu = 1280;

void prefill_probe6() {
    std::span<uint8_t> probe(state.ProbePacket, state.probe_buffer_length);
    memset(state.ProbePacket, 0, ipv6_header_length);
    write_u8(probe, 0, 0x60);
    write_bytes(probe, 8, &state.source6, 16);
    write_bytes(probe, 24, &state.destination6.sin6_addr, 16);
}

uint16_t upper_layer_checksum6(std::span<const uint8_t> packet, int length, uint8_t next_header) {
    uint32_t sum = 0;
    for (int i = 8; i < 40; i += 2) sum += read_be16(packet, i);  // source and destination
    sum += static_cast<uint32_t>(length) >> 16;
    sum += static_cast<uint32_t>(length) & 0xffff;
    sum += next_header;
    // An odd length takes in the zero byte behind the message (the buffer has it).
    for (int i = 0; i < length; i += 2) sum += read_be16(packet, 40 + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

static void write_udp6(std::span<uint8_t> probe, int seq, int ttl) {
    const int off = ipv6_header_length;
    int length = state.packet_size - off;
    write_be16(probe, off, state.ident);
    write_be16(probe, off + 2, static_cast<uint16_t>(settings.port + seq));
    write_be16(probe, off + 4, static_cast<uint16_t>(length));
    write_be16(probe, off + 6, 0);
    write_u8(probe, off + 8, static_cast<uint8_t>(seq));
    write_u8(probe, off + 9, static_cast<uint8_t>(ttl));  // 255 in the interface-MTU search
    timeval now;
    gettimeofday(&now, nullptr);
    int64_t seconds = now.tv_sec, micros = now.tv_usec;
    write_bytes(probe, off + 16, &seconds, 8);
    write_bytes(probe, off + 24, &micros, 8);
    if (state.spray_mode && seq > 0 && seq < static_cast<int>(sizeof state.spray / sizeof state.spray[0])) {
        state.spray[seq].ttl = static_cast<uint8_t>(ttl);
        state.spray[seq].sent = now;
    }
    // Over IPv6 the UDP checksum is mandatory (RFC 8200 section 8.1): a receiver
    // drops a datagram whose checksum is 0, and the destination would never answer.
    // A sum that comes out 0 is sent as all ones.
    uint16_t check = upper_layer_checksum6(probe, length, IPPROTO_UDP);
    write_be16(probe, off + 6, check == 0 ? 0xffff : check);
    if (state.flow_stable) make_udp6_flow_stable(probe, off, seq);
}

static void write_icmp6_echo(std::span<uint8_t> probe, int seq) {
    const int off = ipv6_header_length;
    int length = state.packet_size - off;
    write_u8(probe, off, 128);  // echo request (RFC 4443)
    write_be16(probe, off + 2, 0);
    // Identifier and sequence in host byte order, as the IPv4 echo probe has them.
    write_host16(probe, off + 4, state.ident);
    write_host16(probe, off + 6, echo_sequence_field(seq));
    write_be16(probe, off + 2, upper_layer_checksum6(probe, length, IPPROTO_ICMPV6));
    if (state.flow_stable) make_echo6_flow_stable(probe, off, seq);
}

bool bare_probe6(int protocol) {
    return protocol != IPPROTO_UDP && protocol != IPPROTO_ICMPV6 && !(protocol == IPPROTO_TCP && state.syn_port);
}

void choose_flow_label6(int protocol) {
    if (!bare_probe6(protocol)) return;
    uint32_t label = random_sequence_base() & 0xfffff;
    state.flow_label = label != 0 ? label : 1;
}

void build_probe6(int seq, int ttl, int protocol) {
    std::span<uint8_t> probe(state.ProbePacket, state.probe_buffer_length);
    // Version, traffic class and the flow label, which is written here and nowhere else.
    // Under -D each flow has a label of its own, as balancers hash the label too.
    uint32_t label = state.multipath ? flow_label_of(state.flow_label, flow_of_probe(seq)) : state.flow_label;
    uint32_t first = 6u << 28 | static_cast<uint32_t>(state.traffic_class) << 20 | (label & 0xfffff);
    write_be32(probe, 0, first);
    write_be16(probe, 4, static_cast<uint16_t>(state.packet_size - ipv6_header_length));
    write_u8(probe, 6, static_cast<uint8_t>(protocol));
    write_u8(probe, 7, static_cast<uint8_t>(ttl < 0 ? 0 : ttl));
    if (protocol == IPPROTO_UDP)
        write_udp6(probe, seq, ttl);
    else if (protocol == IPPROTO_ICMPV6)
        write_icmp6_echo(probe, seq);
    else if (protocol == IPPROTO_TCP && state.syn_port)
        write_tcp_syn6(probe, seq);
}

bool refused_off_link6() {
    if (!state.off_link6) return false;
    // The kernel routes an IPv6 send whatever SO_DONTROUTE says: -r refuses what is
    // not on a local link here, as the IPv4 stack does itself.
    errno = ENETUNREACH;
    return true;
}

ssize_t transmit_probe6(int seq, int ttl, int protocol) {
    build_probe6(seq, ttl, protocol);
    stamp_before_send(seq);
    if (refused_off_link6()) return -1;
    ssize_t sent = sendto(state.send_socket, state.ProbePacket, state.packet_size, 0,
                          reinterpret_cast<const sockaddr*>(&state.destination6), sizeof state.destination6);
    if (sent >= 0) stamp_after_send(seq);
    return sent;
}

int next_lower_size6(int size) {
    if (size <= ipv6_minimum_mtu) fail(1, " No valid MTU!!!%s", state.LineTerminator);
    int plateau = next_lower_plateau(size);
    return plateau < ipv6_minimum_mtu ? ipv6_minimum_mtu : plateau;
}

void send_probe6(int seq, int ttl, int protocol) {
    send_stepping_down(seq, ttl, protocol, transmit_probe6, next_lower_size6);
}
