// MPLS label stacks in ICMP extensions (RFC 4884, RFC 4950).
#pragma once

#include <stdint.h>

// Prints the first label and Exp of a label stack object at offset 156 when it
// differs from the last printed pair, and " More labels" for long objects.
void print_mpls_label(const uint8_t* packet, int length);
