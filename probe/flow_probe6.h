// Flow-stable probes over IPv6: as over IPv4, and the flow label one value for the run.
// The checksums cover the IPv6 pseudo header, the payload length among it.
#pragma once

#include <span>
#include <stdint.h>

// The flow label of every probe of a flow-stable run: the run's identifier, which is
// never 0 (its bit 15 is set), so the label is set and another run has another one.
uint32_t flow_label_of_run();

// The UDP probe seq built at off behind the IPv6 header in its flow-stable form: the
// base port (under -D that of the probe's flow), the checksum flow_udp_checksum(seq), the compensation in payload bytes 2-3.
void make_udp6_flow_stable(std::span<uint8_t> probe, int off, int seq);

// The ICMPv6 echo request seq built at off in its flow-stable form: its first two data bytes
// compensate the sequence number and the size, so every request of a flow has its checksum
// (the run's one, but for the flows of -D).
void make_echo6_flow_stable(std::span<uint8_t> probe, int off, int seq);

// Whether the transport header quoted at t of an ICMPv6 message of l bytes names the
// flow-stable probe seq of protocol, UDP or ICMPv6 (the caller checks the quoted addresses).
bool flow_quote_names_probe6(std::span<const uint8_t> area, int t, int l, int seq, int protocol);
