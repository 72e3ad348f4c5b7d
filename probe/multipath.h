// Multipath discovery (-D): hop by hop, flow-stable probes of many flows until the
// stopping rule says no next hop of any interface was missed; then the hop lines and
// the links where the paths branch or join.
#pragma once

// Traces start_ttl to max_ttl with protocol through every branch, reports the graph,
// and ends the trace with status 0: at the hop where every path ended, at the last
// TTL, or at the -a stop (counted as the hop loop counts it). An interrupt gives up the rest of a hop, as in the hop loop; a signal that ends
// the run (-j) reports what was found and ends it as interrupted. When no probe of the
// first hop could leave, the run ends on its line as a fatal error (status 1).
[[noreturn]] void multipath_trace(int protocol);
