// Start-up of TCP SYN probes (-k): the receive socket, the source port and
// address, and the run's sequence numbers.
#pragma once

// After the options: closes the raw TCP socket of a run without -k; with -k,
// ends with "hopscan: tcp socket" and status 5 when it could not be opened.
void settle_segment_socket();

// With -k, once the header's source and the source route are in place: writes
// this host's address for the first hop into an empty source field (the TCP
// checksum covers it), draws the random sequence base and readies the socket.
void prepare_syn_probes();
