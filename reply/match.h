// Deciding whether a received datagram answers the probe being waited for.
#pragma once

#include <netinet/in.h>

// Returns the ReplyCode of the datagram in state.ReplyPacket of length (-1 after a
// failed receive): 0 no answer, -1 time exceeded, unreachable code + 1, 4 echo reply.
int match_reply(const uint8_t* packet, int length, const sockaddr_in* from, int seq, int protocol);

// The name of ICMP type, "OUT-OF-RANGE" above 16.
const char* icmp_type_name(int type);
