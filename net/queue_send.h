// Sending probes on ordinary sockets: the probe's payload on the UDP or ICMP
// datagram socket with its TTL as a control message, or a TCP probe's connect().
#pragma once

#include <sys/types.h>

// As transmit_probe over the run's family: builds probe seq and hands it to the
// kernel once; returns the probe's whole size when the kernel took it, else -1 with
// errno. ttl -1 (the interface-MTU search) sends with the lowest TTL the kernel takes.
ssize_t queue_transmit_probe(int seq, int ttl, int protocol);

// As send_probe over the run's family, with queue_transmit_probe.
void queue_send_probe(int seq, int ttl, int protocol);
