// What an answer says beyond its printed pieces, handed to the reporter as data: how the
// reply datagram arrived, and the origin numbers a lookup found for its responder.
#pragma once

#include <stdint.h>

// The reply datagram of one answer as it arrived.
struct ReplyFacts {
    int ttl;        // its TTL (IPv4) or hop limit (IPv6); -1 when the kernel gave none
    int icmp_type;  // the ICMP (IPv4) or ICMPv6 type; -1 for a TCP segment of the destination
    int icmp_code;  // the code beside it; -1 for a TCP segment
};

// Origin numbers kept per lookup: more than the printed list (111 characters) can show.
inline constexpr int origin_number_limit = 64;

// The origin AS numbers of the most specific routes a registry gave for one address,
// each once, in the order found; none when it had none or the lookup failed.
struct OriginNumbers {
    int count;
    uint32_t numbers[origin_number_limit];
};
