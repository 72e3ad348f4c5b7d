// Multipath discovery (-D): hop by hop, flow-stable probes of many flows until the
// stopping rule says no next hop of any interface was missed; then the hop lines and
// the links where the paths branch or join.
#pragma once

// Traces start_ttl to max_ttl with protocol through every branch, reports the graph,
// and ends the trace with status 0: at the hop where every path ended, or at the last
// TTL. An interrupt gives up the rest of a hop, as in the hop loop.
[[noreturn]] void multipath_trace(int protocol);
