// The flow identifiers of multipath discovery (-D): what per-flow load balancers hash,
// one value per flow number, while every probe of a flow stays flow-stable as under -F.
#pragma once

#include <stdint.h>

// Flow numbers of one run: 0 to multipath_flow_limit - 1.
inline constexpr int multipath_flow_limit = 1024;

// TCP SYN probes (-k) carry their flow in the source port: the run holds a block of
// syn_flow_limit ports from the identifier on, which is a multiple of syn_flow_limit,
// so a port belongs to the run when its bits under identifier_mask() name the identifier.
inline constexpr int syn_flow_limit = 64;

// The bits of a source port that name the run: all of them, but under -D -k the
// block's (0xffc0).
uint16_t identifier_mask();

// The source port of a SYN probe of flow: the identifier plus the flow number.
uint16_t flow_source_port(uint16_t ident, int flow);

// The UDP destination port of flow: the base port plus the flow number, over 1 to
// 65535 with 0 left out (no UDP datagram goes to port 0), wrapping back to 1.
uint16_t flow_port(uint16_t base, int flow);

// The checksum every echo request of flow carries: the run's one (flow 0) plus the
// flow number, modulo 2^16. Balancers that hash ICMP read its first four bytes, and
// of those only the checksum can move: type and code are fixed for a request.
uint16_t flow_echo_checksum(uint16_t run_checksum, int flow);

// The IPv6 flow label of flow: the run's label plus the flow number over the 20 bits,
// 0 (no label) left out, so every flow of the run has a label of its own.
uint32_t flow_label_of(uint32_t run_label, int flow);

// Files flow as the flow of probe seq, which is about to be sent (seq modulo 512,
// as the send stamps are kept).
void set_probe_flow(int seq, int flow);

// The flow of probe seq: the one filed under -D, 0 (the flow of -F) without it.
int flow_of_probe(int seq);
