#include "probe/tcp_syn_probe.h"

#include <netinet/in.h>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "probe/multipath_flow.h"
#include "probe/probe_packet.h"

uint32_t syn_sequence(int seq) { return state.syn_sequence_base + static_cast<uint32_t>(seq); }

int syn_payload_length() { return state.packet_size - transport_offset() - syn_header_length; }

uint16_t tcp_checksum(std::span<const uint8_t> area, size_t off, size_t length, uint32_t source,
                      uint32_t destination) {
    // Summed as big-endian words and stored big-endian: right on the wire for
    // either byte order. An odd last byte is the high half of a word (RFC 1071).
    uint32_t sum = (source >> 16) + (source & 0xffff) + (destination >> 16) + (destination & 0xffff);
    sum += IPPROTO_TCP + static_cast<uint32_t>(length);
    for (size_t i = 0; i + 1 < length; i += 2) sum += read_be16(area, off + i);
    if (length % 2) sum += static_cast<uint32_t>(read_u8(area, off + length - 1)) << 8;
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
    return static_cast<uint16_t>(~sum);
}

void write_syn_segment(std::span<uint8_t> probe, int off, int seq) {
    write_be16(probe, off, flow_source_port(state.ident, flow_of_probe(seq)));
    write_be16(probe, off + 2, static_cast<uint16_t>(state.syn_port));
    // The number sits in the first 8 bytes with the ports, so the shortest quote
    // an ICMP error may hold (RFC 792) still names the probe.
    write_be32(probe, off + 4, syn_sequence(seq));
    write_be32(probe, off + 8, 0);                      // no acknowledgment
    write_u8(probe, off + 12, syn_header_length / 4 << 4);  // data offset
    write_u8(probe, off + 13, 0x02);                    // SYN
    write_be16(probe, off + 14, 64240);                 // the window a Linux client offers
    write_be16(probe, off + 16, 0);
    write_be16(probe, off + 18, 0);
    // MSS: what an ordinary connection attempt over Ethernet announces.
    write_u8(probe, off + 20, 2);
    write_u8(probe, off + 21, 4);
    write_be16(probe, off + 22, 1460);
}

void write_tcp_syn(std::span<uint8_t> probe, int seq) {
    int off = transport_offset();
    write_syn_segment(probe, off, seq);

    // The pseudo-header names the final destination, also behind a source route:
    // the destination field holds it when the segment arrives there. The source
    // is the one the header holds: start-up writes this host's address there,
    // because the kernel would fill it in only after the checksum was made.
    uint32_t source = read_be32(probe, 12);
    uint32_t destination = ntohl(state.destination.sin_addr.s_addr);
    size_t length = static_cast<size_t>(state.packet_size - off);
    write_be16(probe, off + 16, tcp_checksum(probe, off, length, source, destination));
}
