#include "probe/flow_checksum.h"

#include "cli/wire.h"

uint32_t ones_complement_add(std::span<const uint8_t> bytes, uint32_t sum) {
    for (size_t i = 0; i < bytes.size(); i += 2) {
        sum += static_cast<uint32_t>(bytes[i]) << 8 | read_u8(bytes, i + 1);
        sum = (sum & 0xffff) + (sum >> 16);  // folded as it goes, so no length can overflow it
    }
    return sum;
}

uint16_t fold_sum(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint32_t udp_pseudo_sum(const uint8_t source[4], const uint8_t destination[4], uint16_t udp_length) {
    uint32_t sum = ones_complement_add(std::span<const uint8_t>(source, 4));
    sum = ones_complement_add(std::span<const uint8_t>(destination, 4), sum);
    return sum + 17 + udp_length;
}

void steer_checksum(std::span<uint8_t> message, size_t field_off, size_t word_off, uint16_t checksum,
                    uint32_t pseudo) {
    // A message verifies when all its words, the checksum among them, sum to 0xffff
    // (RFC 1071, "negative zero"). With the compensation word at 0 the others sum to
    // rest, so the word must be the complement of rest: rest + ~rest = 0xffff,
    // exactly, with no carry. When rest is 0xffff the word is 0, the other zero of
    // one's-complement arithmetic, and the sum stays 0xffff.
    write_be16(message, field_off, checksum);
    write_be16(message, word_off, 0);
    uint16_t rest = fold_sum(ones_complement_add(message, pseudo));
    write_be16(message, word_off, static_cast<uint16_t>(~rest));
}

uint16_t flow_udp_checksum(int seq) {
    // 0 stays out: to a receiver a UDP checksum of 0 means none was computed, and a
    // computed one that comes out 0 goes on the wire as 0xffff (RFC 768). So the
    // numbers run 1 to 0xffff and wrap to 1; seq 0 (the interface-MTU search) is 0xffff.
    int64_t r = (static_cast<int64_t>(seq) - 1) % 0xffff;
    if (r < 0) r += 0xffff;
    return static_cast<uint16_t>(r + 1);
}

uint32_t ipv6_pseudo_sum(const uint8_t source[16], const uint8_t destination[16], uint32_t length,
                         uint8_t next_header) {
    uint32_t sum = ones_complement_add(std::span<const uint8_t>(source, 16));
    sum = ones_complement_add(std::span<const uint8_t>(destination, 16), sum);
    return sum + (length >> 16) + (length & 0xffff) + next_header;
}
