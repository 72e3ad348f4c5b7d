// An independent RFC 1071 sum for the checksum tests, written apart from the code
// under test so that both cannot share one mistake.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// The one's complement sum of bytes as big-endian words, an odd last byte padded with
// zero; 0xffff over a datagram whose checksum field is right.
inline uint16_t sum_of(const std::vector<uint8_t>& bytes) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) sum += bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}
