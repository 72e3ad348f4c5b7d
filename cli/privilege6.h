// The IPv6 raw sockets: opened with the IPv4 ones while the privilege is held,
// and what a caller who is not root may ask of them.
#pragma once

#include <netinet/in.h>

// Opens the raw ICMPv6 receive socket and the raw IPv6 send socket (its filter
// and options are set once the run is known to be IPv6). A failure (a host without
// IPv6, say) is only recorded: it matters only when IPv6 is asked for.
void open_sockets6();

// For an IPv6 run: ends with the recorded failure through the system error printer
// ("hopscan: icmp6 socket" or "hopscan: raw6 socket") and status 5.
void require_sockets6();

// For a caller who is not root: ends with status 1 and "Cannot assign requested
// address" unless the kernel would itself send from source toward the destination.
// Root may write any source.
void check_source_address6(const in6_addr& source, const char* text);
