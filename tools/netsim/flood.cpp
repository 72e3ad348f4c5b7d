/*
 * Builds datagrams and TCP segments that answer no probe, and works out how many are due. The
 * running number n picks the kind by modulo and also varies addresses, identifiers and ports, so
 * the same arguments give the same bytes. Each builder sizes a zeroed buffer, fills in the fields
 * and computes a checksum once the bytes it covers are in place. Only FloodPacer keeps state
 * between calls.
 */
#include "flood.h"

#include <algorithm>

#include "checksum.h"
#include "cli/wire.h"

namespace netsim {

namespace {

constexpr uint32_t kFloodNet = 0xc613ff00;  // 198.19.255.0/24

// d must already have its final size, since the total length is taken from it, and be zeroed,
// since the fields not written here stay as they are. The checksum comes last because it covers
// the other header fields.
void ip_header(std::vector<uint8_t>& d, uint64_t n, uint32_t to) {
    write_u8(d, 0, 0x45);
    write_be16(d, 2, static_cast<uint16_t>(d.size()));
    write_be16(d, 4, static_cast<uint16_t>(n));
    write_u8(d, 8, 64);
    write_u8(d, 9, 1);
    // The last byte runs from 1 to 250, so .0 and .255 are never used: n = 7 gives 198.19.255.8.
    write_be32(d, 12, kFloodNet | static_cast<uint32_t>(1 + n % 250));
    write_be32(d, 16, to);
    store_checksum(std::span(d).first(20), 10);
}

// An ICMP error at offset 20 quoting a datagram of protocol proto sent by the prober.
void error_quote(std::vector<uint8_t>& d, uint8_t type, uint8_t code, uint8_t proto, uint64_t n, uint32_t to) {
    write_u8(d, 20, type);
    write_u8(d, 21, code);
    // The quoted IPv4 header starts at 28, after 20 bytes of outer header and 8 of ICMP header;
    // its transport header follows at 48.
    write_u8(d, 28, 0x45);
    // The quoted datagram claims 60 bytes although only its first 28 are present, as in an error
    // that quotes the header and 8 bytes more.
    write_be16(d, 30, 60);
    write_u8(d, 36, 1);
    write_u8(d, 37, proto);
    write_be32(d, 40, to);
    // The low 16 bits of n become the last two bytes of the quoted destination: n = 300 gives
    // 198.19.1.44.
    write_be32(d, 44, 0xc6130000 | static_cast<uint32_t>(n & 0xffff));
    // Identifiers without bit 15: the prober's own identifier always has it set.
    uint16_t foreign = static_cast<uint16_t>(1 + n % 0x7ffe);
    // Parallel probing files an error whose quoted source port is its identifier under
    // the probe its quoted destination port names, reading bytes 0-3 of any quoted
    // transport header as those ports: the identifiers lack bit 15, the ports lie below
    // the default base port 33434, and a quoted echo keeps a zero checksum there.
    if (proto == 17) {
        write_be16(d, 48, foreign);
        write_be16(d, 50, static_cast<uint16_t>(33433 - n % 64));
        // The UDP length matches the quoted total length: 60 - 20 = 40.
        write_be16(d, 52, 40);
    } else {
        write_u8(d, 48, 8);
        write_host16(d, 52, foreign);
        write_host16(d, 54, static_cast<uint16_t>(1 + n % 64));
    }
}

}  // namespace

bool is_flood_address(uint32_t address) { return (address & 0xffffff00) == kFloodNet; }

ForeignKind foreign_kind(uint64_t n) {
    // Count must stay the last enumerator: the remainder is always below it, so it is never
    // returned. With nine kinds, n = 11 gives 2, TimeExceededUdp.
    return static_cast<ForeignKind>(n % static_cast<uint64_t>(ForeignKind::Count));
}

std::vector<uint8_t> foreign_datagram(uint64_t n, uint32_t to) {
    std::vector<uint8_t> d;
    uint16_t foreign = static_cast<uint16_t>(1 + n % 0x7ffe);
    switch (foreign_kind(n)) {
    case ForeignKind::EchoRequest:
    case ForeignKind::EchoReply:
        d.assign(20 + 16, 0);
        write_u8(d, 20, foreign_kind(n) == ForeignKind::EchoRequest ? 8 : 0);
        write_host16(d, 24, foreign);
        write_host16(d, 26, static_cast<uint16_t>(n));
        break;
    case ForeignKind::TimeExceededUdp:
        d.assign(20 + 8 + 28, 0);
        error_quote(d, 11, 0, 17, n, to);
        break;
    case ForeignKind::UnreachableUdp:
        d.assign(20 + 8 + 28, 0);
        error_quote(d, 3, 3, 17, n, to);
        break;
    case ForeignKind::TimeExceededIcmp:
        d.assign(20 + 8 + 28, 0);
        error_quote(d, 11, 0, 1, n, to);
        break;
    case ForeignKind::Truncated:
        d.assign(20 + 4, 0);
        write_u8(d, 20, 11);
        break;
    case ForeignKind::QuoteBeyondEnd:
        d.assign(20 + 8 + 28, 0);
        error_quote(d, 11, 0, 17, n, to);
        // 0x4f claims 15 words, 60 bytes, of quoted header where 28 bytes follow. It is written
        // before the ICMP checksum is taken, so the message still verifies.
        write_u8(d, 28, 0x4f);
        break;
    case ForeignKind::WrongVersion:
    case ForeignKind::HeaderBeyondEnd:
        d.assign(20 + 16, 0);
        write_u8(d, 20, 0);
        break;
    case ForeignKind::Count:
        break;
    }
    // The ICMP checksum runs from offset 20 to the end, so the message must be complete by now.
    store_checksum(std::span(d).subspan(20), 2);
    ip_header(d, n, to);
    // Damage the outer header last, so that only the one field is wrong.
    if (foreign_kind(n) == ForeignKind::WrongVersion) write_u8(d, 0, 0x65);
    if (foreign_kind(n) == ForeignKind::HeaderBeyondEnd) write_u8(d, 0, 0x4f);
    return d;
}

bool is_flood_address6(const std::array<uint8_t, 16>& a) {
    static const uint8_t net[8] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0xff};
    // Only the /64 prefix counts; the interface half of the address is ignored.
    for (int i = 0; i < 8; ++i)
        if (a[i] != net[i]) return false;
    return true;
}

std::vector<uint8_t> foreign_datagram6(uint64_t n, const std::array<uint8_t, 16>& to) {
    ForeignKind6 kind = static_cast<ForeignKind6>(n % static_cast<uint64_t>(ForeignKind6::Count));
    uint16_t foreign = static_cast<uint16_t>(1 + n % 0x7ffe);
    std::array<uint8_t, 16> from = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0xff};
    from[15] = static_cast<uint8_t>(1 + n % 250);
    std::vector<uint8_t> msg;
    // Fills msg with an ICMPv6 error: 8 bytes of its own header, the quoted 40-byte IPv6 header at
    // 8 and 8 transport bytes at 48. It replaces whatever msg held, so changes to the quote must
    // come after the call.
    auto quote = [&](uint8_t type, uint8_t code, uint8_t proto, const std::array<uint8_t, 16>& quoted_source) {
        msg.assign(8 + 48, 0);
        write_u8(msg, 0, type);
        write_u8(msg, 1, code);
        write_be32(msg, 8, 6u << 28);
        write_be16(msg, 12, 8);
        write_u8(msg, 14, proto);
        write_u8(msg, 15, 1);
        write_bytes(msg, 16, quoted_source.data(), 16);
        std::array<uint8_t, 16> target = from;
        // Turns the prefix 2001:db8:1:ff into 2001:db8:1:fe, so the quoted destination lies
        // outside the flood net.
        target[7] = 0xfe;
        write_bytes(msg, 32, target.data(), 16);
        if (proto == 17) {
            // A source port without bit 15 (the prober's identifier always has it),
            // a destination port just below the default base port.
            write_be16(msg, 48, foreign);
            write_be16(msg, 50, static_cast<uint16_t>(33433 - n % 64));
        } else {
            write_u8(msg, 48, 128);
            write_host16(msg, 52, foreign);
            write_host16(msg, 54, static_cast<uint16_t>(1 + n % 64));
        }
    };
    switch (kind) {
    case ForeignKind6::EchoRequest:
    case ForeignKind6::EchoReply:
        msg.assign(16, 0);
        write_u8(msg, 0, kind == ForeignKind6::EchoRequest ? 128 : 129);
        write_host16(msg, 4, foreign);
        write_host16(msg, 6, static_cast<uint16_t>(n));
        break;
    case ForeignKind6::TimeExceededUdp: quote(3, 0, 17, to); break;
    case ForeignKind6::UnreachableUdp: quote(1, 4, 17, to); break;
    case ForeignKind6::TimeExceededIcmp: quote(3, 0, 58, to); break;
    case ForeignKind6::OtherSource: {
        quote(3, 0, 17, from);
        // Overwrites the ports quote() chose, so the ports alone no longer give the datagram away:
        // n = 5 has foreign = 6 and gets source port 0x8006.
        write_be16(msg, 48, 0x8000 | foreign);  // a port that could be a prober's identifier
        write_be16(msg, 50, 33435);
        break;
    }
    case ForeignKind6::Count: break;
    }
    std::vector<uint8_t> d(40 + msg.size(), 0);
    write_be32(d, 0, 6u << 28);
    write_be16(d, 4, static_cast<uint16_t>(msg.size()));
    write_u8(d, 6, 58);
    write_u8(d, 7, 64);
    write_bytes(d, 8, from.data(), 16);
    write_bytes(d, 24, to.data(), 16);
    // The ICMPv6 checksum also covers a 40-byte pseudo-header: both addresses, the 32-bit length
    // and next header 58. The checksum field in msg is still zero here, and msg is copied into d
    // only after it is filled in.
    std::vector<uint8_t> pseudo(40 + msg.size(), 0);
    write_bytes(pseudo, 0, from.data(), 16);
    write_bytes(pseudo, 16, to.data(), 16);
    write_be32(pseudo, 32, static_cast<uint32_t>(msg.size()));
    write_u8(pseudo, 39, 58);
    write_bytes(pseudo, 40, msg.data(), msg.size());
    write_be16(msg, 2, internet_checksum(pseudo));
    write_bytes(d, 40, msg.data(), msg.size());
    return d;
}

std::vector<uint8_t> foreign_segment(uint64_t n, const SynFlow& flow, uint32_t to) {
    auto kind = flow.seen ? static_cast<ForeignSegmentKind>(n % static_cast<uint64_t>(ForeignSegmentKind::Count))
                          : ForeignSegmentKind::ForeignSource;
    // The defaults describe a reply from the probed destination, which is why ForgedReset changes
    // nothing below. Before a SYN was seen, the kind is ForeignSource, which replaces from.
    uint32_t from = flow.destination, prober = flow.seen ? flow.prober : to;
    uint16_t source_port = flow.seen ? flow.port : 443;
    uint16_t port = flow.seen ? flow.prober_port : static_cast<uint16_t>(0x8000 | (n & 0x7fff));
    switch (kind) {
    case ForeignSegmentKind::ForeignSource: from = kFloodNet | static_cast<uint32_t>(1 + n % 250); break;
    case ForeignSegmentKind::OtherPort: source_port = static_cast<uint16_t>(source_port + 1); break;
    // Flipping the lowest bit always gives a neighbouring port: 0x8123 becomes 0x8122.
    case ForeignSegmentKind::OtherProberPort: port = static_cast<uint16_t>(port ^ 1); break;
    case ForeignSegmentKind::ForgedReset:
    case ForeignSegmentKind::Count: break;
    }
    std::vector<uint8_t> d(40, 0);
    write_u8(d, 0, 0x45);
    write_be16(d, 2, 40);
    write_be16(d, 4, static_cast<uint16_t>(n));
    write_u8(d, 8, 64);
    write_u8(d, 9, 6);
    write_be32(d, 12, from);
    write_be32(d, 16, prober);
    store_checksum(std::span(d).first(20), 10);
    write_be16(d, 20, source_port);
    write_be16(d, 22, port);
    // A quarter of the number space away from the latest probe: the acknowledgment
    // of no probe the run has sent or will send.
    write_be32(d, 28, flow.sequence + 0x40000000u);
    // Data offset 5: a 20-byte header without options.
    write_u8(d, 32, 0x50);
    write_u8(d, 33, 0x14);  // RST, ACK
    // The 12-byte IPv4 pseudo-header, then the segment with its checksum field still zero.
    std::vector<uint8_t> sum(12 + 20, 0);
    write_be32(sum, 0, from);
    write_be32(sum, 4, prober);
    write_u8(sum, 9, 6);
    write_be16(sum, 10, 20);
    std::copy(d.begin() + 20, d.end(), sum.begin() + 12);
    write_be16(d, 36, internet_checksum(sum));
    return d;
}

uint64_t FloodPacer::due(int64_t now_ns) {
    if (rate_ <= 0 || now_ns <= start_ns_) return 0;
    double elapsed = static_cast<double>(now_ns - start_ns_) / 1e9;
    // The target is counted from the start rather than from the last call, so fractions of a
    // datagram are not lost between calls.
    uint64_t target = static_cast<uint64_t>(elapsed * rate_);
    // Without the + 1, a rate below 20 would have a cap of zero and never send anything.
    uint64_t burst_cap = static_cast<uint64_t>(rate_ / 20) + 1;  // at most 50 ms worth at once
    // Moves the count forward past what a stall missed. At 1000 per second the cap is 51: a first
    // call after 100 ms has target 100, sets sent_ to 49 and returns 51, and the 49 are dropped
    // for good.
    if (target > sent_ + burst_cap) sent_ = target - burst_cap;
    // The comparison keeps the unsigned subtraction from wrapping if now_ns is earlier than in the
    // previous call.
    uint64_t n = target > sent_ ? target - sent_ : 0;
    sent_ += n;
    return n;
}

}  // namespace netsim
