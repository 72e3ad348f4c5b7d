#include "probe_view.h"

#include "cli/wire.h"

namespace netsim {

std::optional<ProbeView> view_probe6(std::span<const uint8_t> d) {
    if (read_u8(d, 0) >> 4 != 6) return std::nullopt;
    if (d.size() < 40) return std::nullopt;
    ProbeView p;
    p.v6 = true;
    p.header_len = 40;
    p.total_len = 40 + static_cast<size_t>(read_be16(d, 4));
    if (p.total_len > d.size()) p.total_len = d.size();
    p.tos = static_cast<uint8_t>((read_u8(d, 0) & 0x0f) << 4 | read_u8(d, 1) >> 4);
    p.protocol = read_u8(d, 6);
    p.ttl = read_u8(d, 7);
    p.dont_fragment = true;  // IPv6 routers never fragment (RFC 8200 section 5)
    for (size_t i = 0; i < 16; ++i) {
        p.source6[i] = read_u8(d, 8 + i);
        p.destination6[i] = read_u8(d, 24 + i);
    }
    p.transport_off = 40;
    bool icmp = p.protocol == 58 && p.total_len >= 48;
    uint8_t type = read_u8(d, 40);
    p.is_echo_request = icmp && type == 128;
    // The stack's own chatter is no probe either: multicast listener reports (to a
    // multicast group, behind a hop-by-hop header) and anything else sent to a group.
    p.is_icmp_error = (icmp && type != 128) || p.destination6[0] == 0xff || p.protocol == 0;
    // A TCP segment as over IPv4; a bare protocol-6 header (data offset 0) stays none.
    size_t doff = 4u * (read_u8(d, 40 + 12) >> 4);
    if (p.protocol == 6 && doff >= 20 && p.total_len >= 40 + doff) {
        uint8_t flags = read_u8(d, 40 + 13);
        p.is_tcp_syn = (flags & 0x12) == 0x02;
        p.is_tcp_reset = (flags & 0x04) != 0;
        p.tcp_sequence = read_be32(d, 40 + 4);
        p.tcp_payload = p.total_len - 40 - doff;
    }
    return p;
}

std::optional<ProbeView> view_probe(std::span<const uint8_t> d) {
    uint8_t vihl = read_u8(d, 0);
    if (d.size() < 20 || vihl >> 4 != 4) return std::nullopt;
    ProbeView p;
    p.header_len = 4u * (vihl & 15);
    if (p.header_len < 20 || p.header_len > d.size()) return std::nullopt;
    p.total_len = read_be16(d, 2);
    if (p.total_len > d.size() || p.total_len < p.header_len) p.total_len = d.size();
    p.tos = read_u8(d, 1);
    uint16_t frag = read_be16(d, 6);
    p.dont_fragment = frag & 0x4000;
    p.more_fragments = frag & 0x2000;
    p.fragment_offset = frag & 0x1fff;
    p.ttl = read_u8(d, 8);
    p.protocol = read_u8(d, 9);
    p.source = read_be32(d, 12);
    p.destination = read_be32(d, 16);
    p.transport_off = p.header_len;
    bool icmp = p.protocol == 1 && p.fragment_offset == 0 && p.total_len >= p.header_len + 8;
    uint8_t type = read_u8(d, p.header_len);
    p.is_echo_request = icmp && type == 8;
    p.is_icmp_error = icmp && (type == 3 || type == 4 || type == 5 || type == 11 || type == 12);
    // A bare protocol-6 header (zeros behind the IP header) has data offset 0: it is
    // no TCP segment, and stays a probe of "another protocol".
    size_t doff = 4u * (read_u8(d, p.header_len + 12) >> 4);
    if (p.protocol == 6 && p.fragment_offset == 0 && doff >= 20 && p.total_len >= p.header_len + doff) {
        uint8_t flags = read_u8(d, p.header_len + 13);
        p.is_tcp_syn = (flags & 0x12) == 0x02;
        p.is_tcp_reset = (flags & 0x04) != 0;
        p.tcp_sequence = read_be32(d, p.header_len + 4);
        p.tcp_payload = p.total_len - p.header_len - doff;
    }
    return p;
}

}  // namespace netsim
