// Deciding whether a received datagram answers the probe being waited for.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <span>

// Returns the ReplyCode of the datagram in state.ReplyPacket of length (-1 after a
// failed receive): 0 no answer, -1 time exceeded, unreachable code + 1, 4 echo reply.
int match_reply(const uint8_t* packet, int length, const sockaddr_in* from, int seq, int protocol);

// Whether address is where this run's probes go: the destination, or a gateway of
// the source route (-g), whose addresses the probes' header carries in turn.
bool is_run_target(in_addr address);

// Whether the IPv4 header quoted at quoted in area is from this run's probes' source
// (when known) to one of its targets: every local user's datagrams of the same kind
// and identifier that go elsewhere, or come from another address, are not ours.
bool quotes_own_addresses(std::span<const uint8_t> area, int quoted);

// The name of ICMP type, "OUT-OF-RANGE" above 16.
const char* icmp_type_name(int type);
