// Reading what answers a probe on an ordinary socket: the entries of its error
// queue, echo replies on an ICMP datagram socket, a TCP probe's connection outcome.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include "net/queue_answer.h"

// How long a TCP probe's socket is kept: the kernel would send the SYN again when
// its first retransmission timer (1 s) fires, and a second SYN would be a second probe.
inline constexpr long tcp_probe_life_us = 950000;

// Waits up to deadline for the next answer on the run's socket (a TCP probe's up to
// the end of its life, when it is closed) and stores it in *answer. Returns 1 for an
// answer, 0 when the deadline passed, a signal broke the wait or the TCP probe's
// socket is gone; a receive that fails takes nothing, and the wait goes on. Transmit
// stamps and datagrams sent to the socket's port are taken on the way and never
// returned.
int await_queue_answer(QueueAnswer* answer, const timeval& deadline);

// Decodes one error-queue entry (msg as recvmsg returned it with MSG_ERRQUEUE, length
// bytes of data) into *answer; false for an entry that is no ICMP error from the
// network (a local error, a transmit stamp) or that the socket's family cannot hold.
bool decode_queue_entry(const msghdr& msg, int length, QueueAnswer* answer);

// Closes the TCP probe's socket without a trace on the wire (SO_LINGER 0: a reset only
// where the connection was accepted); nothing when none is open.
void close_tcp_probe();
