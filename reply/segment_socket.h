// The raw TCP receive socket of TCP SYN probes (-k): the destination answers a
// SYN with a SYN-ACK or a reset, not with ICMP, so its segments come in here.
#pragma once

#include <linux/filter.h>
#include <stddef.h>
#include <stdint.h>

// Room for the segment filter program.
inline constexpr size_t segment_filter_room = 12;

// Opens the raw TCP socket into state.segment_socket. A failure is kept in
// state.segment_socket_error, for the run to report only when it asks for TCP
// SYN probes.
void open_segment_socket();

// Writes the classic BPF program that passes only TCP segments from source
// (network byte order) and source_port to destination_port (compared under
// destination_mask: the held block of -D -k), and returns its length.
size_t segment_filter_program(uint32_t source, uint16_t source_port, uint16_t destination_port,
                              sock_filter (&program)[segment_filter_room], uint16_t destination_mask = 0xffff);

// Puts the run's filter on the socket (from the destination's address and the
// -k port to the port ident), throws away what queued before it, and asks for
// arrival stamps as the ICMP socket has them. Ends with status 6 when the
// kernel refuses the filter: without it the socket would see every user's TCP.
void prepare_segment_socket();
