// The sequential trace: one hop line per TTL.
#pragma once

// Traces start_ttl to max_ttl with protocol. Returns after the last TTL or the -a
// stop; ends the process through the stop rules (0) and in check mode (23).
void trace_hops(int protocol);
