/*
 * Sums big-endian 16-bit words, folds the carries back in and inverts the result; the stored field
 * is zeroed first because the sum covers it.
 */
#include "checksum.h"

#include "cli/wire.h"

namespace netsim {

uint16_t internet_checksum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    // Comparing i + 1 avoids size() - 1, which would wrap on an empty span.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += read_be16(bytes, i);
    if (bytes.size() % 2 != 0) sum += static_cast<uint32_t>(bytes.back()) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void store_checksum(std::span<uint8_t> area, size_t field_off) {
    write_be16(area, field_off, 0);
    write_be16(area, field_off, internet_checksum(area));
}

}  // namespace netsim
