// Building and sending IPv6 probes: UDP, ICMPv6 echo, a TCP SYN (-k) or a bare IPv6 header,
// each behind the 40-byte header the tool writes itself (RFC 8200).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <span>

// Length of the IPv6 header, which every probe carries without extension headers.
inline constexpr int ipv6_header_length = 40;

// Writes the parts of the probe header that never change in a run: version,
// traffic class, source and destination (from state).
void prefill_probe6();

// Whether IPv6 probes of protocol carry nothing of their own behind the header (no
// port, echo identifier or SYN numbers): every protocol but UDP, ICMPv6 and -k's TCP.
bool bare_probe6(int protocol);

// For bare probes: draws the run's flow label, random and never 0, which every quote
// must carry back; an ordinary user has no other field to tell our probes from those
// of another run of this tool. Other probes keep the label they have.
void choose_flow_label6(int protocol);

// As send_probe, over IPv6: the too-big branch never steps below 1280.
void send_probe6(int seq, int ttl, int protocol);

// As build_probe, over IPv6: the probe behind its IPv6 header, sent nowhere.
void build_probe6(int seq, int ttl, int protocol);

// -r over IPv6 toward a destination on no local link: true, with errno ENETUNREACH,
// for a send that must fail as the IPv4 stack fails it; false otherwise.
bool refused_off_link6();

// As transmit_probe, over IPv6; ttl -1 writes hop limit 0.
ssize_t transmit_probe6(int seq, int ttl, int protocol);

// The RFC 8200 upper-layer checksum of the length bytes from offset 40 of packet
// under the pseudo-header of its source, destination and next_header.
uint16_t upper_layer_checksum6(std::span<const uint8_t> packet, int length, uint8_t next_header);

// The plateau below size for IPv6: as next_lower_plateau, but 1280 where that
// would go below it; ends with " No valid MTU!!!" and status 1 at 1280 or less.
int next_lower_size6(int size);
