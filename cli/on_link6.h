// Whether an IPv6 destination is on a local link: what -r needs over IPv6, where the
// kernel does not honour SO_DONTROUTE for raw sends.
#pragma once

#include <netinet/in.h>

// Whether destination lies in the prefix of address under mask (both 16 bytes).
bool within_prefix6(const in6_addr& destination, const in6_addr& address, const in6_addr& mask);

// Whether destination is link-local (fe80::/10) or within the prefix of an IPv6
// address configured on one of this host's interfaces.
bool on_local_link6(const in6_addr& destination);
