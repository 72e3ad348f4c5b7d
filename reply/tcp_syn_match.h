// Answers to TCP SYN probes (-k): ICMP errors that quote one, and the
// destination's own SYN-ACK or reset from the raw TCP receive socket.
#pragma once

#include <netinet/in.h>
#include <span>
#include <stdint.h>

// ReplyCodes of the destination's segments, beyond every unreachable code + 1.
inline constexpr int reply_tcp_open = 0x101;    // SYN-ACK: a listener took the probe
inline constexpr int reply_tcp_closed = 0x102;  // reset: the port is closed

// Whether the TCP header quoted at t in area names SYN probe seq: this run's
// ports, and the sequence number of that probe.
bool quotes_syn_probe(std::span<const uint8_t> area, int t, int seq);

// Whether the TCP header quoted at t names any SYN probe this run has sent (for
// the verbose dump of a caller who is not root).
bool quotes_own_syn_probe(std::span<const uint8_t> area, int t);

// The ReplyCode of the TCP segment of length bytes (from its IPv4 header on) in
// area: reply_tcp_open or reply_tcp_closed when the destination answers probe seq
// with a SYN-ACK or a reset, else 0.
int match_tcp_segment(std::span<const uint8_t> area, int length, int seq);

// The ReplyCode of the TCP header at t in area, from the -k port to the port ident,
// for probe seq of payload bytes behind its header: reply_tcp_open or
// reply_tcp_closed when it acknowledges that SYN, else 0. The caller checks the addresses.
int syn_answer_code(std::span<const uint8_t> area, int t, int seq, int payload);

// For reply_tcp_open and reply_tcp_closed: prints " [open]" or " [closed]", counts
// the reply as reached and returns true. False for every other code.
bool print_tcp_marker(int code);
