// Tests of the small parts around the simulation: the reply queue's order, the
// flood's pacing and datagrams, probe parsing and the record line.
#include <gtest/gtest.h>

#include "flood.h"
#include "hex.h"
#include "packets.h"
#include "recorder.h"
#include "timer_queue.h"

using namespace netsim_test;

// Checks the parts that the serving loop leans on, each on its own and with fixed inputs: the
// queue that holds replies until they fall due, the pacer and generator of foreign traffic, the
// IPv4 probe parser, and the text form of a record. Times are plain integers passed in by the
// tests, so results do not depend on a clock. The queue and the pacer change with each call, so
// their expectations must be read in sequence.
TEST(ReplyQueue, LeavesInDueOrderAndTiesInScheduleOrder) {
    netsim::ReplyQueue q;
    EXPECT_EQ(q.next_due(), -1);
    // The one-byte payloads number the replies in the order of scheduling. Replies 1 and 4 share
    // the due time 100, with another scheduled between them.
    q.schedule(300, {3});
    q.schedule(100, {1});
    q.schedule(200, {2});
    q.schedule(100, {4});
    EXPECT_EQ(q.next_due(), 100);
    EXPECT_TRUE(q.take_due(99).empty());
    // The limit is inclusive: the reply due at exactly 200 leaves now, and the one due at 300
    // stays behind.
    EXPECT_EQ(q.take_due(200), (std::vector<std::vector<uint8_t>>{{1}, {4}, {2}}));
    EXPECT_EQ(q.next_due(), 300);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.take_due(1000), (std::vector<std::vector<uint8_t>>{{3}}));
    EXPECT_EQ(q.next_due(), -1);
}

// The pacer is asked at uneven intervals: 1 ms at 20000 a second gives 20, the next half
// millisecond gives 10, and asking twice at the same instant gives 0.
TEST(FloodPacer, KeepsTheRateWithoutBurstingAfterAStall) {
    netsim::FloodPacer pacer(20000, 1000000000);
    EXPECT_EQ(pacer.due(1000000000), 0u);
    EXPECT_EQ(pacer.due(1001000000), 20u);
    EXPECT_EQ(pacer.due(1001500000), 10u);
    EXPECT_EQ(pacer.due(1001500000), 0u);
    // The backlog is cut to about 1000 instead of the 20000 that a full second accrues, and what
    // was cut must not show up in the following call.
    uint64_t after_stall = pacer.due(2001500000);  // one second late
    EXPECT_LE(after_stall, 1001u);
    EXPECT_GE(after_stall, 1000u);
    EXPECT_EQ(pacer.due(2002500000), 20u);
    // A rate of zero means no foreign traffic, however much time has passed.
    netsim::FloodPacer off(0, 0);
    EXPECT_EQ(off.due(5000000000), 0u);
}

TEST(Flood, ForeignDatagramsAnswerNoProbe) {
    size_t kinds = static_cast<size_t>(netsim::ForeignKind::Count);
    std::vector<int> seen(kinds, 0);
    for (uint64_t n = 0; n < 4 * kinds; ++n) {
        std::vector<uint8_t> d = netsim::foreign_datagram(n, kProber);
        netsim::ForeignKind kind = netsim::foreign_kind(n);
        ++seen[static_cast<size_t>(kind)];
        EXPECT_TRUE(netsim::is_flood_address(read_be32(d, 12))) << n;
        EXPECT_EQ(read_be32(d, 16), kProber) << n;
        EXPECT_EQ(read_be16(d, 2), d.size()) << n;
        // The two malformed IP headers end their checks early, because the offsets used further
        // down assume a 20-byte IPv4 header.
        if (kind == netsim::ForeignKind::WrongVersion) {
            EXPECT_EQ(d[0] >> 4, 6) << n;
            continue;
        }
        if (kind == netsim::ForeignKind::HeaderBeyondEnd) {
            EXPECT_GT(4u * (d[0] & 15), d.size()) << n;
            continue;
        }
        EXPECT_EQ(d[0], 0x45) << n;
        EXPECT_TRUE(sum_verifies(std::span(d).first(20))) << n;
        std::span<const uint8_t> icmp = std::span(d).subspan(20);
        EXPECT_TRUE(sum_verifies(icmp)) << n;
        uint8_t type = icmp[0];
        // Four ICMP bytes end right behind the checksum, before any identifier or quote that the
        // other branches read.
        if (kind == netsim::ForeignKind::Truncated) {
            EXPECT_EQ(icmp.size(), 4u) << n;
        } else if (type == 0 || type == 8) {
            EXPECT_FALSE(read_host16(icmp, 4) & 0x8000) << n << ": never a prober's identifier";
        } else {
            std::span<const uint8_t> q = icmp.subspan(8);
            if (kind == netsim::ForeignKind::QuoteBeyondEnd) {
                EXPECT_GT(4u * (q[0] & 15), q.size()) << n;
            } else if (q[9] == 17) {
                // Byte 20 of the quote is the source port behind a 20-byte header. The prober puts
                // its identifier there, with bit 15 set.
                EXPECT_FALSE(read_be16(q, 20) & 0x8000) << n << ": never a prober's source port";
            } else {
                EXPECT_FALSE(read_host16(q, 24) & 0x8000) << n << ": never a prober's identifier";
            }
        }
    }
    for (size_t k = 0; k < kinds; ++k) EXPECT_EQ(seen[k], 4) << "kind " << k;
    EXPECT_FALSE(netsim::is_flood_address(kTarget));
}

TEST(ProbeView, ReadsHeaderFieldsAndRejectsNonIpv4) {
    // One no-op byte and a 7-byte loose source route holding a single address make 8 bytes of
    // options, so the transport header starts at 20 + 8 = 28.
    std::vector<uint8_t> lsrr = {0x01, 0x83, 0x07, 0x04, 198, 19, 9, 1};
    netsim::ProbeView v = view(udp_probe(3, 7, 80, true, lsrr));
    EXPECT_EQ(v.header_len, 28u);
    EXPECT_EQ(v.transport_off, 28u);
    EXPECT_EQ(v.total_len, 80u);
    EXPECT_EQ(v.ttl, 7);
    EXPECT_EQ(v.protocol, 17);
    EXPECT_TRUE(v.dont_fragment);
    EXPECT_EQ(v.source, kProber);
    EXPECT_EQ(v.destination, kTarget);
    EXPECT_TRUE(view(echo_probe(1, 1)).is_echo_request);
    EXPECT_FALSE(view(echo_probe(1, 1)).is_icmp_error);
    EXPECT_FALSE(view(udp_probe(1, 1)).is_icmp_error);
    for (uint8_t type : {3, 4, 5, 11, 12}) {
        // Only the type byte is changed and the ICMP checksum is left stale, so the classification
        // must rest on the type alone.
        std::vector<uint8_t> error = echo_probe(1, 1);
        write_u8(error, 20, type);
        EXPECT_TRUE(view(error).is_icmp_error) << int(type);
        EXPECT_FALSE(view(error).is_echo_request) << int(type);
    }

    // Besides the wrong version these are length errors: 19 bytes is one short of a header, 0x44
    // claims 16 bytes, and 0x4f claims 60 in a 40-byte datagram.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"IPv6", *netsim::parse_hex("6000000000083a40fe800000000000000000000000000001ff0200000000000000000000000000028500")},
        {"shorter than a header", [] { auto d = udp_probe(1, 1); d.resize(19); return d; }()},
        {"header length below 5", [] { auto d = udp_probe(1, 1); d[0] = 0x44; return d; }()},
        {"header longer than the datagram", [] { auto d = udp_probe(1, 1, 40); d[0] = 0x4f; return d; }()},
    };
    for (const Case& c : bad) EXPECT_FALSE(netsim::view_probe(c.bytes)) << c.what;

    // The header claims 9999 bytes but 60 were read. The view must report the smaller figure, so
    // that code relying on total_len stays inside the buffer.
    std::vector<uint8_t> lying = udp_probe(1, 1);
    write_be16(lying, 2, 9999);  // total length beyond what was read
    EXPECT_EQ(view(lying).total_len, 60u);
}

TEST(Recorder, LineIsMicrosecondsBlankLowercaseHex) {
    std::vector<uint8_t> bytes = {0x45, 0x00, 0xab, 0xcd};
    // The time is given in nanoseconds and cut, not rounded: 1234567999 becomes 1234567.
    EXPECT_EQ(netsim::record_line(1234567999, bytes), "1234567 4500abcd\n");
}

// Upper-case digits are accepted but written back in lower case; an odd number of digits and a
// non-hex letter each give no value.
TEST(Hex, RoundTripAndRejects) {
    EXPECT_EQ(netsim::to_hex(*netsim::parse_hex("00FFa5")), "00ffa5");
    EXPECT_FALSE(netsim::parse_hex("abc"));
    EXPECT_FALSE(netsim::parse_hex("zz"));
}
