// The RFC 1071 Internet checksum, as the IPv4 header, ICMP messages and the
// RFC 4884 extension structure carry it.
#pragma once

#include <span>
#include <stddef.h>
#include <stdint.h>

namespace netsim {

// Returns the checksum of bytes (an odd last byte is summed as if followed by a zero byte),
// as the big-endian value to store in the checksum field.
uint16_t internet_checksum(std::span<const uint8_t> bytes);

// Zeroes the 16-bit field at field_off inside area, then stores the checksum of area there.
void store_checksum(std::span<uint8_t> area, size_t field_off);

}  // namespace netsim
