// Multipath discovery (-D): hop by hop, flow-stable probes of many flows until the
// stopping rule says no next hop of any interface was missed; then the hop lines and
// the links where the paths branch or join.
#pragma once

// Traces start_ttl to max_ttl with protocol through every branch, reports the graph,
// and ends the trace with status 0: at the hop where every path ended, or at the last
// TTL. An interrupt gives up the rest of a hop, as in the hop loop.
[[noreturn]] void multipath_trace(int protocol);

// The refusals of -D: -P, -M, -Q, -g (gateways) and bare-header probes (neither UDP,
// ICMP echo nor -k) end the process with one line and status 1 before any probe;
// otherwise -D takes the flow-stable form of -F and, without -q, one probe per flow and hop.
void settle_multipath(int protocol, unsigned gateways);
