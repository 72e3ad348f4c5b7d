// The sequential trace: one hop line per TTL.
#pragma once

#include "cli/address.h"
#include "report/answer_facts.h"

// The pieces of one answer on its hop line, in the order a hop line has them: the
// answer (seq, from responder text, t ms after its send, arrived as facts), the
// hop address pieces, an MPLS label of a time-exceeded answer (a datagram of length
// bytes in state.ReplyPacket), the time under -e, and the marker of code.
void report_answer_pieces(int seq, const char* responder, const Address& from, float t, const ReplyFacts& facts,
                          int code, int length);

// Traces start_ttl to max_ttl with protocol, and ends the trace: after the last TTL
// or the -a stop (0), through the stop rules (0) and in check mode (23).
[[noreturn]] void trace_hops(int protocol);
