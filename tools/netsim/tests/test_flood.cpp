// Tests of the foreign traffic: its pacing, and that no datagram of it answers a probe.
#include <gtest/gtest.h>

#include "flood.h"
#include "packets.h"

using namespace netsim_test;

// Drives the pacer and the two forged-traffic generators directly, with made-up clock values and
// counters, so no device or waiting is involved. The pacer is stateful: each call to due hands out
// what has accrued since the last one, so the order of the calls matters. The generators take a
// running number n that picks the kind, and the checks then read raw header offsets to show that a
// prober matching on identifier, port or acknowledgment would find nothing of its own.
TEST(FloodPacer, KeepsTheRateWithoutBurstingAfterAStall) {
    netsim::FloodPacer pacer(20000, 1000000000);
    EXPECT_EQ(pacer.due(1000000000), 0u);
    EXPECT_EQ(pacer.due(1001000000), 20u);
    EXPECT_EQ(pacer.due(1001500000), 10u);
    EXPECT_EQ(pacer.due(1001500000), 0u);
    // At 20000 a second the stall accrues 20000 datagrams, but only 1000 or 1001 may come out. The
    // next millisecond must yield the plain 20 again, so the excess is dropped and not carried
    // over.
    uint64_t after_stall = pacer.due(2001500000);  // one second late
    EXPECT_LE(after_stall, 1001u);
    EXPECT_GE(after_stall, 1000u);
    EXPECT_EQ(pacer.due(2002500000), 20u);
    netsim::FloodPacer off(0, 0);
    EXPECT_EQ(off.due(5000000000), 0u);
}

TEST(Flood, ForeignDatagramsAnswerNoProbe) {
    size_t kinds = static_cast<size_t>(netsim::ForeignKind::Count);
    std::vector<int> seen(kinds, 0);
    // Four full rounds, so the tally at the end can demand exactly four of each kind.
    for (uint64_t n = 0; n < 4 * kinds; ++n) {
        std::vector<uint8_t> d = netsim::foreign_datagram(n, kProber);
        netsim::ForeignKind kind = netsim::foreign_kind(n);
        ++seen[static_cast<size_t>(kind)];
        EXPECT_TRUE(netsim::is_flood_address(read_be32(d, 12))) << n;
        EXPECT_EQ(read_be32(d, 16), kProber) << n;
        EXPECT_EQ(read_be16(d, 2), d.size()) << n;
        if (kind == netsim::ForeignKind::WrongVersion) {
            EXPECT_EQ(d[0] >> 4, 6) << n;
            continue;
        }
        // The low nibble counts 32-bit words. A header claimed to run past the datagram leaves no
        // ICMP part to look at, hence the early continue.
        if (kind == netsim::ForeignKind::HeaderBeyondEnd) {
            EXPECT_GT(4u * (d[0] & 15), d.size()) << n;
            continue;
        }
        EXPECT_EQ(d[0], 0x45) << n;
        EXPECT_TRUE(sum_verifies(std::span(d).first(20))) << n;
        std::span<const uint8_t> icmp = std::span(d).subspan(20);
        EXPECT_TRUE(sum_verifies(icmp)) << n;
        uint8_t type = icmp[0];
        if (kind == netsim::ForeignKind::Truncated) {
            EXPECT_EQ(icmp.size(), 4u) << n;
        } else if (type == 0 || type == 8) {
            // The prober's identifiers have bit 15 set, as in 0x8123, so a clear bit is enough to
            // rule out a match.
            EXPECT_FALSE(read_host16(icmp, 4) & 0x8000) << n << ": never a prober's identifier";
        } else {
            std::span<const uint8_t> q = icmp.subspan(8);
            if (kind == netsim::ForeignKind::QuoteBeyondEnd) {
                EXPECT_GT(4u * (q[0] & 15), q.size()) << n;
            } else if (q[9] == 17) {
                EXPECT_FALSE(read_be16(q, 20) & 0x8000) << n << ": never a prober's source port";
                EXPECT_LT(read_be16(q, 22), 33434) << n << ": below the default base port";
            } else {
                // In a quoted ICMP message bytes 22-23 are the checksum, where a UDP quote has its
                // destination port.
                EXPECT_EQ(read_be16(q, 22), 0) << n << ": nothing that reads as a port";
                EXPECT_FALSE(read_host16(q, 24) & 0x8000) << n << ": never a prober's identifier";
            }
        }
    }
    for (size_t k = 0; k < kinds; ++k) EXPECT_EQ(seen[k], 4) << "kind " << k;
    EXPECT_FALSE(netsim::is_flood_address(kTarget));
}

TEST(Flood, ForeignSegmentsAreResetsThatAnswerNoProbe) {
    netsim::SynFlow flow{true, kProber, kTarget, kIdent, 443, 0x01020304};
    size_t kinds = static_cast<size_t>(netsim::ForeignSegmentKind::Count);
    for (uint64_t n = 0; n < 2 * kinds; ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> d = netsim::foreign_segment(n, flow, kProber);
        ASSERT_EQ(d.size(), 40u);
        EXPECT_TRUE(sum_verifies(std::span(d).first(20)));
        EXPECT_EQ(d[9], 6);
        EXPECT_EQ(read_be32(d, 16), kProber);
        EXPECT_EQ(d[33], 0x14) << "RST, ACK: no stack answers it";
        // This is the probe's sequence 0x01020304 plus 0x40000000, far from the sequence plus one
        // that a genuine answer to a bare SYN acknowledges.
        EXPECT_EQ(read_be32(d, 28), 0x41020304u) << "acknowledges no probe";
        uint32_t from = read_be32(d, 12);
        uint16_t sport = read_be16(d, 20), dport = read_be16(d, 22);
        switch (static_cast<netsim::ForeignSegmentKind>(n % kinds)) {
        case netsim::ForeignSegmentKind::ForeignSource:
            EXPECT_TRUE(netsim::is_flood_address(from));
            EXPECT_EQ(dport, kIdent);
            break;
        // Addresses and ports all match the probe here, so the acknowledgment number alone gives
        // the segment away.
        case netsim::ForeignSegmentKind::ForgedReset:
            EXPECT_EQ(from, kTarget);
            EXPECT_EQ(sport, 443);
            EXPECT_EQ(dport, kIdent);
            break;
        case netsim::ForeignSegmentKind::OtherPort:
            EXPECT_EQ(from, kTarget);
            EXPECT_EQ(sport, 444);
            break;
        case netsim::ForeignSegmentKind::OtherProberPort:
            // Flipping the lowest bit turns 0x8123 into 0x8122, a neighbouring port that still has
            // bit 15 set.
            EXPECT_EQ(dport, kIdent ^ 1);
            break;
        case netsim::ForeignSegmentKind::Count: break;
        }
    }
    // Before any SYN probe: from the foreign net only, to ports with bit 15 set.
    std::vector<uint8_t> early = netsim::foreign_segment(1, netsim::SynFlow{}, kProber);
    EXPECT_TRUE(netsim::is_flood_address(read_be32(early, 12)));
    EXPECT_EQ(read_be32(early, 16), kProber);
    EXPECT_TRUE(read_be16(early, 22) & 0x8000);
}
