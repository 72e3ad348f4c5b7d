// The sequential trace: one hop line per TTL.
#pragma once

// Traces start_ttl to max_ttl with protocol, and ends the trace: after the last TTL
// or the -a stop (0), through the stop rules (0) and in check mode (23).
[[noreturn]] void trace_hops(int protocol);
