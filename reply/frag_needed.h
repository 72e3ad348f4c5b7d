// The fragmentation-needed reply under path-MTU discovery (RFC 1191).
#pragma once

#include <span>
#include <stdint.h>

// Prints " !M>", " !M?%d" or " !M=%d" from the next-hop MTU of the reply in area,
// and sets pending_mtu for the hop loop to trace the hop again.
void print_fragmentation_needed(std::span<const uint8_t> area);
