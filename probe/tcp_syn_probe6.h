// TCP SYN probes (-k) over IPv6: the segment of the IPv4 probe behind the 40-byte
// IPv6 header, its checksum over the RFC 8200 pseudo-header.
#pragma once

#include <span>
#include <stdint.h>

// Bytes of the IPv6 SYN probe behind its TCP header at the current packet size.
int syn_payload_length6();

// Writes the TCP SYN of probe seq behind the IPv6 header of probe, payload zero up
// to the packet size, and its checksum over the source and destination the header
// holds (start-up writes both, the kernel fills in neither).
void write_tcp_syn6(std::span<uint8_t> probe, int seq);
