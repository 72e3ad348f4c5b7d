// Start-up of TCP SYN probes (-k) over IPv6: the raw IPv6 TCP receive socket and
// the run's sequence numbers.
#pragma once

// For an IPv6 run with -k: ends with "hopscan: tcp6 socket" through the system
// error printer and status 5 when the raw IPv6 TCP socket could not be opened.
void require_segment_socket6();

// With -k, once the IPv6 source is known: draws the random sequence base and
// readies the raw TCP socket (its filter, the destination address of each segment).
void prepare_syn_probes6();
