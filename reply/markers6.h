// The TOS note and the marker behind an accepted ICMPv6 reply, and the per-hop counters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

// Prints the traffic-class note and the marker for the IPv6 ReplyCode code (never 0),
// counts reached and unreachable replies, and runs the Packet Too Big branch with -M.
void print_markers6(const uint8_t* packet, int code);

// With -M, a Packet Too Big reply in area: " !M>" or " !M=%d" from its MTU, never
// taken below 1280, and pending_mtu for the hop loop to trace the hop again.
void print_packet_too_big(std::span<const uint8_t> area);

// The marker piece of an ICMPv6 unreachable ReplyCode (code + 1) that stops a trace,
// written into room: " !N", " !A", " !H", or " !<code>" in decimal for every code the
// table does not name. Null for port unreachable, which comes from the destination.
const char* unreachable_marker6(int code, char* room, size_t size);
