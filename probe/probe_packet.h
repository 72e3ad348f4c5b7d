// Building and sending probe datagrams: UDP, ICMP echo, or a bare IPv4 header.
#pragma once

#include <stdint.h>

// Offset of the transport header in the probe buffer (behind any source-route option).
int transport_offset();

// Builds the probe with sequence number seq and TTL ttl (-1: interface-MTU search)
// for protocol and sends it; reports failed and short sends, never ends the process
// except through path-MTU failures.
void send_probe(int seq, int ttl, int protocol);

// RFC 1071 checksum of word_count 16-bit words at start, stored at result (which
// may lie inside the summed words) in memory order.
void internet_checksum(const uint8_t* start, int word_count, uint8_t* result);
