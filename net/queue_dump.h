// The verbose dump (-v) of a run on ordinary sockets: each error-queue entry as the
// kernel gave it, marked as coming from the error queue.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

// Describes the error-queue entry msg with length returned bytes at data on standard
// error: the origin, type, code and info of the error, the offender, the errored
// datagram's destination, and at most the first 8 returned bytes (RFC 792's part of
// a quote behind the header), which the kernel gives only to this socket.
void dump_queue_entry(const msghdr& msg, int length, const uint8_t* data);
