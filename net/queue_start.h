// Start-up of a run on ordinary sockets: what such a run cannot do is refused
// before any probe, and the family table's send and wait entries become the
// error-queue ones, so the hop loop and parallel probing never ask which they use.
#pragma once

#include "cli/options.h"

// Ends with one line naming the option and the remedy, status 5, when the run asks
// for what only raw sockets give: another protocol than UDP, ICMP echo and TCP SYN
// (-k), -g, -d, ICMP echo where net.ipv4.ping_group_range closes ICMP datagram sockets
// to the caller, and with -k -M or a packet length (the kernel builds the SYN).
// length_given: the command line names a packet length.
void refuse_raw_only(const StartupValues& values, bool length_given);

// Opens the run's ordinary sockets (the identifier from first on) and makes the
// family table's send, transmit, wait and match entries the error-queue ones.
void start_queue_run(int protocol, unsigned short first);
