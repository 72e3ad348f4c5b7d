// The verbose dump (-v) of a run on ordinary sockets: an error-queue entry that
// answers no probe, as the kernel gave it, marked as coming from the error queue.
#pragma once

#include "net/queue_answer.h"

// Describes answer (an ICMP error from the error queue) on standard error: the
// responder, the errored datagram's destination and port, the type, code and info
// of the error, how many bytes of the datagram the kernel returned, and at most the
// first 8 of them (RFC 792's part of a quote behind the header). The kernel gives
// the socket only errors about its own datagrams.
void dump_queue_answer(const QueueAnswer& answer);
