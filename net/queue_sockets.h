// The ordinary sockets of a run without raw sockets: the UDP or ICMP datagram
// socket that sends every probe and receives what answers it, bound to the probe
// identifier, or for TCP probes one socket per probe; and their options.
#pragma once

#include <stdint.h>

// Opens the run's datagram socket for protocol, bound to the probes' source (-s or
// any) and to the identifier from first on, as reserve_ident holds it; stores the
// identifier in state.ident and the socket in state.send_socket and icmp_socket. For
// TCP probes only a socket that holds the identifier as the probes' source port: each
// probe opens its own. Ends with status 6 when an option is refused, as the raw
// sockets' options do, and with status 1 as reserve_ident does.
void open_queue_sockets(int protocol, unsigned short first);

// The flow label every IPv6 probe's destination names (sin6_flowinfo): the run's
// under -F where the kernel lent it, else 0.
uint32_t probe_flow_info();

// The socket of one TCP probe with its TTL (-1: the lowest), its options, and bound to
// the source (-s or any) and the identifier as its port; -1 with errno when it cannot
// be made.
int open_tcp_probe_socket(int ttl);

// The TTL the interface-MTU search sends with: IPv4 datagram sockets take none below 1.
int lowest_search_ttl();

// Whether an ICMP datagram socket of the run's family may be opened by this caller
// (net.ipv4.ping_group_range covers ICMPv6 too).
bool echo_sockets_open();
