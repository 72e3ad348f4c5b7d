// Waiting for the next datagram on the ICMP socket, up to an absolute deadline.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

// Reads one datagram into state.ReplyPacket, zeros behind it, and its arrival
// time into state.reply_arrival; returns its length (at most 512), -1 for a
// failed receive (the area then keeps what it held), or 0 when the deadline
// passed or a signal broke the wait.
int await_datagram(int socket, sockaddr_in* from, const timeval* deadline);

// Zeroes state.ReplyPacket from length to its end, after a datagram of length bytes
// was stored at its start (the area past the previous one's end, state.reply_extent,
// holds zeros already); a length of -1 (a failed receive) changes nothing.
void clear_past_datagram(int length);

// The wait's time-out that remains from now to deadline; false when deadline has passed.
bool remaining_time(const timeval& now, const timeval& deadline, timeval* left);

// Gives socket a receive buffer for a whole parallel burst of answers; silent when refused.
void size_receive_buffer(int socket);
