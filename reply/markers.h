// The TOS note and the marker behind an accepted reply, and the per-hop counters.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Prints the TOS note and the marker for ReplyCode code (never 0); counts reached
// and unreachable replies; runs the path-MTU branch for code 5 with -M.
void print_markers(const uint8_t* packet, int code);

// The marker piece of an unreachable ReplyCode (code + 1) as a hop line shows it, written
// into room when it holds the code: " !N", " !H", " !P", " !F", " !S", " !A", or
// " !<code>" in decimal for every code the table does not name. Null for port
// unreachable, which has none of its own.
const char* unreachable_marker(int code, char* room, size_t size);
