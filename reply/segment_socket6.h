// The raw IPv6 TCP receive socket of TCP SYN probes (-k) over IPv6: the
// destination's SYN-ACK or reset comes in here, without its IPv6 header.
#pragma once

#include <linux/filter.h>
#include <stddef.h>
#include <stdint.h>

// Room for the segment filter program.
inline constexpr size_t segment_filter6_room = 8;

// Opens the raw IPv6 TCP socket into state.segment6_socket. A failure is kept in
// state.segment6_error, for a run over IPv6 with -k to report.
void open_segment_socket6();

// Writes the classic BPF program that passes only TCP segments from source_port
// to destination_port (compared under destination_mask: the held block of -D -k),
// and returns its length. A filter on a raw IPv6 socket sees
// the segment from its TCP header on: the addresses are matching's to check.
size_t segment_filter6_program(uint16_t source_port, uint16_t destination_port,
                               sock_filter (&program)[segment_filter6_room], uint16_t destination_mask = 0xffff);

// Puts the run's filter on state.segment_socket (from the -k port to the port
// ident), throws away what queued before it, asks for the address each segment
// was sent to and for arrival stamps as the ICMPv6 socket has them. Ends with
// status 6 when the kernel refuses the filter or the option.
void prepare_segment_socket6();
