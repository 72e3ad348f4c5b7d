// Answers to TCP SYN probes (-k) over IPv6 from the raw IPv6 TCP socket: the
// destination's SYN-ACK or reset, which arrives without its IPv6 header.
#pragma once

#include <netinet/in.h>
#include <span>

// The ReplyCode of the TCP segment of length bytes at the start of area, sent by
// from to the destination state.reply_destination6 names: reply_tcp_open or
// reply_tcp_closed when the destination answers probe seq, else 0.
int match_tcp_segment6(std::span<const uint8_t> area, int length, const sockaddr_in6* from, int seq);
