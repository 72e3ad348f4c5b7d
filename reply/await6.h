// Waiting for the next datagram on the ICMPv6 socket (and with -k the raw TCP
// socket), up to an absolute deadline.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

// As await_datagram, on an ICMPv6 socket: the ICMPv6 message (the kernel keeps the
// IPv6 header) goes to state.ReplyPacket from offset 0, its hop limit to
// state.reply_hop_limit and its destination to state.reply_destination6. With -k
// a TCP segment of the raw TCP socket may come instead, from its TCP header on
// (state.reply_on_segment_socket says which).
int await_datagram6(int socket, sockaddr_in6* from, const timeval* deadline);
