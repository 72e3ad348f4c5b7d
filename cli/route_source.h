// The IPv4 source address the kernel would choose for a datagram, found without
// sending anything.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

// The address (network order) the kernel would write as source for a datagram to
// target, routed as the probes are (SO_DONTROUTE with -r); 0 when it knows no route.
uint32_t route_source(in_addr target);
