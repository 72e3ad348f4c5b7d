// MPLS label stacks in ICMP extensions (RFC 4884, RFC 4950).
#pragma once

#include <stdint.h>

#include <span>

// Prints the first label and Exp of a label stack object at offset 156 when it
// differs from the last printed pair, and " More labels" for long objects.
void print_mpls_label(const uint8_t* packet, int length);

// The same for an extension structure at offset e of area, in a datagram of length bytes.
void print_label_stack(std::span<const uint8_t> area, int length, int e);

// For an ICMPv6 time exceeded: the structure lies behind the quote, whose length
// byte (offset 4) counts 64-bit words (RFC 4884); a message without that length
// is looked at behind 128 bytes of quote, as for IPv4.
void print_mpls_label6(const uint8_t* packet, int length);
