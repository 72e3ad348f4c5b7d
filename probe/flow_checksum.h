// The flow-stable checksum construction: two bytes of a message are chosen so
// that its RFC 1071 checksum comes out as a value given in advance. UDP probes
// carry their sequence number that way, echo probes keep one checksum for a run.
#pragma once

#include <span>
#include <stddef.h>
#include <stdint.h>

// The one's-complement sum (RFC 1071) of bytes read as big-endian words, added to
// sum; an odd last byte counts as a word with a zero low byte. Not folded.
uint32_t ones_complement_add(std::span<const uint8_t> bytes, uint32_t sum = 0);

// sum folded to 16 bits with the end-around carry.
uint16_t fold_sum(uint32_t sum);

// The partial sum of the UDP pseudo header (RFC 768): source, destination, protocol
// 17 and the UDP length; addresses as they lie on the wire.
uint32_t udp_pseudo_sum(const uint8_t source[4], const uint8_t destination[4], uint16_t udp_length);

// Writes checksum big-endian at field_off of message and chooses the 16-bit word at
// word_off (its compensation, two bytes that must carry nothing else) so that the
// message, with a pseudo header of partial sum pseudo, verifies under RFC 1071 with
// that checksum. Both offsets are even, so the two words are words of the sum; a
// write outside message is dropped.
void steer_checksum(std::span<uint8_t> message, size_t field_off, size_t word_off, uint16_t checksum,
                    uint32_t pseudo = 0);

// The UDP checksum that carries sequence number seq: 1 to 65535, so never 0, which
// means "no checksum" in UDP; consecutive numbers give distinct values, 65535 apart
// they repeat (as the classic destination port repeats 65536 apart).
uint16_t flow_udp_checksum(int seq);

// The partial sum of the IPv6 pseudo header (RFC 8200 section 8.1): source,
// destination, the upper-layer length and the next header; addresses as on the wire.
uint32_t ipv6_pseudo_sum(const uint8_t source[16], const uint8_t destination[16], uint32_t length,
                         uint8_t next_header);
