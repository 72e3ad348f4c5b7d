// The TOS note and the marker behind an accepted reply, and the per-hop counters.
#pragma once

#include <stdint.h>

// Prints the TOS note and the marker for ReplyCode code (never 0); counts reached
// and unreachable replies; runs the path-MTU branch for code 5 with -M.
void print_markers(const uint8_t* packet, int code);
