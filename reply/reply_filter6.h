// The kernel-side filter of the ICMPv6 socket: foreign ICMPv6 traffic is dropped
// before it reaches the process, as the IPv4 filter does for ICMP.
#pragma once

#include <linux/filter.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// Room for the longest filter program.
inline constexpr size_t reply_filter6_room = 48;

// Writes into program the classic BPF program that passes what IPv6 reply
// matching could accept for probes of protocol from source to state.destination6 with
// identifier ident (TCP SYN probes when protocol is 6 and state.syn_port is set), and returns its length in instructions. The program sees the ICMPv6
// message from its first byte: the kernel keeps the IPv6 header.
// With dumped_errors it also passes every ICMPv6 error (any type 1 to 4, any code)
// that quotes such a probe: what the dump of a caller who is not root shows.
size_t reply_filter6_program(int protocol, uint16_t ident, const in6_addr& source,
                             sock_filter (&program)[reply_filter6_room], bool dumped_errors = false);

// Attaches that program to socket and drops, unread, the datagrams the socket
// queued before it; false when the kernel refuses it.
bool attach_reply_filter6(int socket, int protocol, uint16_t ident, const in6_addr& source,
                          bool dumped_errors = false);
