// Probe datagrams and checks shared by the netsim unit tests.
#pragma once

#include <stdint.h>
#include <vector>

#include "checksum.h"
#include "cli/wire.h"
#include "probe_view.h"

namespace netsim_test {

constexpr uint32_t kProber = 0xc6120001;  // 198.18.0.1
constexpr uint32_t kTarget = 0xc6130901;  // 198.19.9.1
constexpr uint16_t kIdent = 0x8123;

// A UDP probe laid out as the prober sends it: ident as source port, 33434 + seq as
// destination port, sequence and TTL in the first payload bytes; options go after the 20-byte header.
inline std::vector<uint8_t> udp_probe(int seq, int ttl, size_t size = 60, bool df = false,
                                      std::vector<uint8_t> options = {}) {
    size_t hl = 20 + options.size();
    std::vector<uint8_t> d(size, 0);
    write_u8(d, 0, static_cast<uint8_t>(0x40 | hl / 4));
    write_be16(d, 2, static_cast<uint16_t>(size));
    write_be16(d, 4, 0x1234);
    write_be16(d, 6, df ? 0x4000 : 0);
    write_u8(d, 8, static_cast<uint8_t>(ttl));
    write_u8(d, 9, 17);
    write_be32(d, 12, kProber);
    write_be32(d, 16, kTarget);
    if (!options.empty()) write_bytes(d, 20, options.data(), options.size());
    netsim::store_checksum(std::span(d).first(hl), 10);
    write_be16(d, hl, kIdent);
    write_be16(d, hl + 2, static_cast<uint16_t>(33434 + seq));
    write_be16(d, hl + 4, static_cast<uint16_t>(size - hl));
    write_u8(d, hl + 8, static_cast<uint8_t>(seq));
    write_u8(d, hl + 9, static_cast<uint8_t>(ttl));
    return d;
}

// An ICMP echo probe with identifier and sequence in host byte order, as the prober writes them.
inline std::vector<uint8_t> echo_probe(int seq, int ttl, size_t size = 48) {
    std::vector<uint8_t> d = udp_probe(0, ttl, size);
    write_u8(d, 9, 1);
    netsim::store_checksum(std::span(d).first(20), 10);
    for (size_t i = 20; i < size; ++i) write_u8(d, i, static_cast<uint8_t>(i));
    write_u8(d, 20, 8);
    write_u8(d, 21, 0);
    write_host16(d, 24, kIdent);
    write_host16(d, 26, static_cast<uint16_t>(seq));
    netsim::store_checksum(std::span(d).subspan(20), 2);
    return d;
}

// A TCP SYN probe as the prober sends it with -k: ident as source port, port 443, the
// sequence number given, data offset 6 with an MSS option, zero payload up to size.
inline std::vector<uint8_t> syn_probe(uint32_t sequence, int ttl, size_t size = 44) {
    std::vector<uint8_t> d = udp_probe(0, ttl, size);
    write_u8(d, 9, 6);
    netsim::store_checksum(std::span(d).first(20), 10);
    for (size_t i = 20; i < size; ++i) write_u8(d, i, 0);
    write_be16(d, 20, kIdent);
    write_be16(d, 22, 443);
    write_be32(d, 24, sequence);
    write_u8(d, 32, 0x60);
    write_u8(d, 33, 0x02);
    write_be16(d, 34, 64240);
    write_u8(d, 40, 2);
    write_u8(d, 41, 4);
    write_be16(d, 42, 1460);
    return d;
}

inline netsim::ProbeView view(const std::vector<uint8_t>& d) { return *netsim::view_probe(d); }

// True when the RFC 1071 sum over area (checksum field included) comes out right.
inline bool sum_verifies(std::span<const uint8_t> area) { return netsim::internet_checksum(area) == 0; }

}  // namespace netsim_test
