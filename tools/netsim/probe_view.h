// The fields of an arriving probe datagram that decide its answer, read with
// bounds: IP options are honoured, so the transport header lies at 4 * IHL.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <stddef.h>
#include <stdint.h>

namespace netsim {

struct ProbeView {
    size_t header_len = 0;     // 4 * IHL
    size_t total_len = 0;      // the IP total length, cut to the bytes actually read
    uint8_t tos = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    bool dont_fragment = false;
    bool more_fragments = false;
    uint16_t fragment_offset = 0;  // in 8-byte units
    uint32_t source = 0;           // host byte order
    uint32_t destination = 0;      // host byte order
    size_t transport_off = 0;      // == header_len
    bool is_echo_request = false;  // ICMP type 8 with its 8-byte header present
    bool is_icmp_error = false;    // ICMP 3, 4, 5, 11 or 12: sent by the prober's stack, never a probe
    // IPv6 (RFC 8200): no options, no fragments; tos is the traffic class, ttl the
    // hop limit, protocol the next header; the addresses are source6 and destination6.
    bool v6 = false;
    std::array<uint8_t, 16> source6{};
    std::array<uint8_t, 16> destination6{};
    bool is_tcp_syn = false;       // a TCP header (data offset 5 or more) with SYN and without ACK
    bool is_tcp_reset = false;     // a TCP header with RST: the prober's stack resetting a SYN-ACK, never a probe
    uint32_t tcp_sequence = 0;     // the TCP sequence number, when a TCP header is present
    size_t tcp_payload = 0;        // bytes behind the TCP header, when a TCP header is present
};

// Reads datagram as an IPv4 probe; nullopt when it is not IPv4 or its header does not fit.
std::optional<ProbeView> view_probe(std::span<const uint8_t> datagram);

// Reads datagram as an IPv6 probe; nullopt when it is not IPv6 or its header does not
// fit. ICMPv6 other than an echo request (neighbour discovery, errors), datagrams to a
// multicast group and those behind a hop-by-hop header (listener reports) count as
// is_icmp_error: never a probe.
std::optional<ProbeView> view_probe6(std::span<const uint8_t> datagram);

}  // namespace netsim
