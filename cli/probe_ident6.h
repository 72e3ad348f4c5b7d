// The probe identifier of an IPv6 run, held for the whole run as over IPv4.
#pragma once

#include <stdint.h>

// As reserve_ident, over IPv6: for UDP an IPv6 datagram socket bound to the
// identifier as its port, for ICMPv6 echo an ICMPv6 datagram socket with it as its
// echo identifier (where the host lets this caller open one), for TCP SYN probes
// (-k) an IPv6 TCP socket bound to it as its port, held until the
// process ends. Ends with status 1 when every identifier is taken or no socket can
// be made.
uint16_t reserve_ident6(int protocol, uint16_t first);
