// The kernel-side filter of the ICMP socket: foreign ICMP traffic is dropped
// before it reaches the process, so a flood costs the tool nothing.
#pragma once

#include <linux/filter.h>
#include <stddef.h>
#include <stdint.h>

// Room for the longest filter program.
inline constexpr size_t reply_filter_room = 32;

// Writes into program the classic BPF program that passes what reply matching
// could accept for probes of protocol with identifier ident, and in parallel
// mode also what its bookkeeping could record; returns its length in instructions.
size_t reply_filter_program(int protocol, uint16_t ident, sock_filter (&program)[reply_filter_room], bool parallel);

// Attaches that program to socket; false when the kernel refuses it (matching
// then sees everything, as before).
bool attach_reply_filter(int socket, int protocol, uint16_t ident, bool parallel);
