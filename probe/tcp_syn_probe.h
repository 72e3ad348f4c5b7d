// TCP SYN probes (-k): a connection attempt to one port, numbered by its TCP
// sequence number, so that middleboxes that pass only TCP let it through.
#pragma once

#include <span>
#include <stddef.h>
#include <stdint.h>

// The TCP header of a SYN probe: 20 bytes and a 4-byte MSS option.
inline constexpr int syn_header_length = 24;

// The TCP sequence number that probe seq carries.
uint32_t syn_sequence(int seq);

// Bytes of the SYN probe behind its TCP header at the current packet size.
int syn_payload_length();

// Writes the 24-byte SYN header of probe seq at off of probe, its checksum 0:
// the ports (under -D the source port that of the probe's flow), the number, the
// flags, the window and the MSS option of either family.
void write_syn_segment(std::span<uint8_t> probe, int off, int seq);

// Writes the TCP SYN of probe seq at the transport offset of probe, payload
// zero up to the packet size, and its checksum over the pseudo-header of the
// source address in the probe's header and the destination.
void write_tcp_syn(std::span<uint8_t> probe, int seq);

// RFC 793 checksum of the segment of length bytes at offset off of area, with the
// pseudo-header of source, destination (network byte order) and protocol 6.
uint16_t tcp_checksum(std::span<const uint8_t> area, size_t off, size_t length, uint32_t source,
                      uint32_t destination);
