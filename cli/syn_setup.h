// Start-up of TCP SYN probes (-k): the receive socket, the source port and
// address, and the run's sequence numbers.
#pragma once

#include <stdint.h>

// After the options: closes the raw TCP sockets of both families for a run
// without -k; with -k, ends with "hopscan: tcp socket" and status 5 when the
// IPv4 one could not be opened.
void settle_segment_socket();

// With -k, once the header's source and the source route are in place: writes
// this host's address for the first hop into an empty source field (the TCP
// checksum covers it), draws the random sequence base and readies the socket.
void prepare_syn_probes();

// The sequence number of probe 0 of a run: random, from the kernel when it has
// the bytes at once, else from the clock and the process ID.
uint32_t random_sequence_base();
