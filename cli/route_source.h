// The IPv4 source address of a run's probes: the one the kernel picks for the route,
// learnt once at start-up so that matching can ask every quote for it.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

// The address the kernel would write as source for a datagram to target (honouring
// -r); 0 when no route leads there.
uint32_t route_source(in_addr target);

// Writes the kernel's source for the probe's first hop (the header's destination
// field) into an empty source field of the probe header, and sets state.source to
// the header's source either way. The kernel would write the same address itself.
void settle_probe_source();
