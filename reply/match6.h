// Deciding whether a received ICMPv6 message answers the IPv6 probe being waited for.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <span>

// The ReplyCodes of IPv6 answers beside -1 (time exceeded) and unreachable code + 1.
inline constexpr int reply6_packet_too_big = 1000;
inline constexpr int reply6_parameter_problem = 1001;  // code 1, unrecognised next header
inline constexpr int reply6_echo_reply = 1002;

// Where a quoted probe lies in an ICMPv6 error: behind its 8-byte header.
inline constexpr int quoted6_offset = 8;

// The ReplyCode of the ICMPv6 message in packet of length bytes (-1 after a failed
// receive): 0 no answer, -1 time exceeded, unreachable code + 1, or one of the above;
// with -k, of a segment from the raw TCP socket: reply_tcp_open, reply_tcp_closed or 0.
int match_reply6(const uint8_t* packet, int length, const sockaddr_in6* from, int seq, int protocol);

// Whether the ICMPv6 error in area quotes a probe of this run: an IPv6 header from
// our source to our destination with protocol as next header, a hop limit above 0,
// for UDP and ICMPv6 our identifier, for TCP SYN probes (-k) our ports and one of
// our sequence numbers, for a bare header of another protocol our flow label and
// zeros behind it. l is the message length.
bool quotes_own_probe6(std::span<const uint8_t> area, int l, int protocol);

// The name of an ICMPv6 type for the dump, "OUT-OF-RANGE" for the others.
const char* icmp6_type_name(int type);
