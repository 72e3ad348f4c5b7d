// The kernel-side filter of the ICMP socket: foreign ICMP traffic is dropped
// before it reaches the process, so a flood costs the tool nothing.
#pragma once

#include <linux/filter.h>
#include <stddef.h>
#include <stdint.h>

// Room for the longest filter program.
inline constexpr size_t reply_filter_room = 48;

// Writes into program the classic BPF program that passes what reply matching
// could accept for probes of protocol with identifier ident (TCP SYN probes when
// protocol is 6 and state.syn_port is set) from state.source4 (unless 0) to
// state.destination; returns its length in instructions. Parallel mode's bookkeeping
// files only what matching's quote tests accept too, so the program serves it as well.
// With dumped_errors it also passes every ICMP error that quotes such a probe:
// what the verbose dump of a caller who is not root may show.
size_t reply_filter_program(int protocol, uint16_t ident, sock_filter (&program)[reply_filter_room],
                            bool dumped_errors = false);

// Attaches that program to socket and drops, unread, the datagrams the socket
// queued before it; false when the kernel refuses it (matching then sees
// everything, as before). Called before the first probe is sent.
bool attach_reply_filter(int socket, int protocol, uint16_t ident, bool dumped_errors = false);
