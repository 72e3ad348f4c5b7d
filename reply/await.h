// Waiting for the next datagram on the ICMP socket, up to an absolute deadline.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

// Reads one datagram into state.ReplyPacket and returns its length (at most 512),
// -1 for a failed receive, or 0 when the deadline passed or a signal broke the wait.
int await_datagram(int socket, sockaddr_in* from, const timeval* deadline);

// The select time-out that remains from now to deadline; false when deadline has passed.
bool remaining_time(const timeval& now, const timeval& deadline, timeval* left);
