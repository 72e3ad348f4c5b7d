// The IPv4 source address the kernel would choose for a datagram, found without
// sending anything, and the probes' source, learnt once at start-up so that matching
// can ask every quote for it.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

// A datagram socket connected toward target, routed as the probes are (SO_DONTROUTE
// with -r), bound first to source (network order) unless that is INADDR_ANY; -1 when
// the kernel refuses the bind or the connect. Connecting sends nothing.
int connect_datagram4(in_addr target, in_addr_t source);

// The address (network order) the kernel would write as source for a datagram to
// target, routed as the probes are (SO_DONTROUTE with -r); 0 when it knows no route.
uint32_t route_source(in_addr target);

// Writes the kernel's source for the probe's first hop (the header's destination
// field) into an empty source field of the probe header, and sets state.source4 to
// the header's source either way. The kernel would write the same address itself.
void settle_probe_source();
