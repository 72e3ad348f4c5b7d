// Parallel probing: every probe at once, one deadline, then all hop lines.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "cli/address.h"

// Sends every probe, collects replies until the deadline or the early stop, prints,
// and ends the trace with status 0.
[[noreturn]] void spray_trace();

// Bookkeeping for one ICMP error while parallel mode is on. quoted_off is the
// position of the quoted IP header in the datagram, q its length, l the ICMP
// message length. Returns true when matching must return 0 at once.
bool record_spray_reply(int protocol, int icmp_type, int quoted_off, int q, int l, in_addr sender);

// The same for an ICMPv6 error (icmp_type given as its ICMP counterpart, 3 or 11),
// which files only replies that quote this run's source, destination and identifier.
bool record_spray_reply6(int protocol, int icmp_type, int quoted_off, int q, int l, const in6_addr& sender);

// Files the answer to parallel probe s (of ICMP type 3 or 11, reply_code the unreachable
// code + 1, or -1) from sender, arrived at state.reply_arrival with state.reply_facts;
// nothing for a number that names no probe sent, or an answer that came before its
// probe left.
void file_spray_answer(int s, int icmp_type, int reply_code, const Address& sender);

// The early-stop test: bits 1 to n-1 of answered_ttls set and bit 0 clear, n = min(L, 31);
// of those bits only the ones from first_ttl on (the TTLs probed) count.
bool spray_collection_done(uint32_t answered_ttls, int lowest_unreach_ttl, uint32_t first_ttl = 1);
