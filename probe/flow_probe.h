// Flow-stable probes (-F): every probe of a run keeps what load balancers hash
// (addresses, protocol, the first four bytes of the transport header), and the
// probe's number moves to where matching can still find it in a router's quote.
#pragma once

#include <span>
#include <stdint.h>

// Start-up, after the source address: a UDP probe's checksum covers the source,
// so one left for the kernel to fill in is learnt now, the way the kernel will
// choose it, and written into the header. Leaves it 0 when no route leads there.
void prepare_flow_stable(int protocol);

// The bytes a flow-stable probe of protocol needs beyond the size floor of its
// kind: the echo request takes its compensation in two data bytes behind its header.
int flow_stable_floor(int protocol);

// Turns the UDP probe seq built at off into its flow-stable form: destination port
// the base port (under -D that of the probe's flow), the checksum flow_udp_checksum(seq), payload bytes 2 and 3 the
// compensation. Everything else the probe holds stays as built.
void make_udp_flow_stable(std::span<uint8_t> probe, int off, int seq);

// Turns the echo request seq built at off into its flow-stable form: the first two
// data bytes compensate the sequence number, so the checksum is that of its flow
// (the run's one, but for the flows of -D).
void make_echo_flow_stable(std::span<uint8_t> probe, int off, int seq);

// Whether probes of protocol have a flow-stable form of their own (UDP and ICMP echo);
// the others keep what they hash anyway, and are built and matched as without -F.
bool flow_stable_kind(int protocol);

// Whether the transport header quoted at t of area names the flow-stable probe
// seq of protocol, a flow_stable_kind.
bool flow_quote_names_probe(std::span<const uint8_t> area, int t, int seq, int protocol);

// The bytes of an ICMP message that must follow a quoted IP header for the fields
// flow_quote_names_probe compares: the UDP checksum ends 8 bytes into the quote.
int flow_quote_beyond_header(int protocol);

// Parallel mode: the sequence number a quoted flow-stable UDP header at t names,
// or -1 when it is no probe of this run's flow or the quote (q bytes of header in
// an ICMP message of l bytes) does not reach its checksum.
int flow_quoted_sequence(std::span<const uint8_t> area, int t, int q, int l);
