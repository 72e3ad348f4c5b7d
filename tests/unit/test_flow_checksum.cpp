// The flow-stable checksum construction: the checksum each sequence number maps to, and
// two bytes chosen so that a message verifies with a checksum given in advance.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "cli/wire.h"
#include "probe/flow_checksum.h"
#include "internet_sum.h"

namespace {

TEST(FlowUdpChecksum, MapsSequenceNumbersToNonZeroValues) {
    const struct {
        int seq;
        uint16_t checksum;
    } cases[] = {{1, 1}, {2, 2}, {511, 511}, {65534, 65534}, {65535, 0xffff}, {65536, 1}, {65537, 2}, {0, 0xffff},
                 {131070, 0xffff}, {131071, 1}};
    for (const auto& c : cases) EXPECT_EQ(flow_udp_checksum(c.seq), c.checksum) << "seq " << c.seq;
    std::set<uint16_t> seen;
    for (int seq = 1; seq <= 65535; seq++) {
        uint16_t checksum = flow_udp_checksum(seq);
        ASSERT_NE(checksum, 0) << "seq " << seq << ": 0 means no checksum";
        seen.insert(checksum);
    }
    EXPECT_EQ(seen.size(), 65535u) << "65535 consecutive numbers, 65535 distinct checksums";
}

TEST(SteerChecksum, ReachesTheChecksumWhateverTheRestSumsTo) {
    // Messages whose other words sum to 0xffff, to 0, and to anything: the
    // compensation comes out 0, 0xffff or in between, and the sum always verifies.
    const struct {
        const char* what;
        std::vector<uint8_t> message;
        uint16_t checksum;
        uint16_t compensation;
    } cases[] = {
        {"the rest sums to 0xffff: compensation 0", {0xff, 0xfe, 0, 0, 0, 0}, 0x0001, 0x0000},
        {"the rest sums to zero: compensation 0xffff", {0, 0, 0, 0, 0, 0}, 0xffff, 0x0000},
        {"a checksum of 0 with an empty rest", {0, 0, 0, 0, 0, 0}, 0x0000, 0xffff},
        {"an odd message pads its last byte", {0x12, 0x34, 0, 0, 0, 0, 0x56}, 0x0100, 0x96cb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> m = c.message;
        steer_checksum(m, 4, 2, c.checksum);
        EXPECT_EQ(read_be16(m, 4), c.checksum);
        EXPECT_EQ(read_be16(m, 2), c.compensation);
        EXPECT_EQ(sum_of(m), 0xffff);
        EXPECT_EQ(read_be16(m, 0), read_be16(c.message, 0)) << "the other bytes stay";
    }
}

TEST(SteerChecksum, EverySequenceNumberOfARunGivesItsChecksumAndKeepsTheData) {
    // A UDP datagram of odd length behind a pseudo header, with payload bytes of its own:
    // for every number the checksum field reads the number's checksum, the whole verifies,
    // and no byte but the checksum and the compensation (UDP bytes 10 and 11) changes.
    std::vector<uint8_t> pseudo = {198, 18, 0, 1, 198, 19, 2, 1, 0, 17, 0, 45};
    std::vector<uint8_t> udp(45);
    for (size_t i = 0; i < udp.size(); i++) udp[i] = static_cast<uint8_t>(i * 37 + 11);
    uint32_t pseudo_sum = udp_pseudo_sum(pseudo.data(), pseudo.data() + 4, 45);
    for (int seq = 0; seq <= 131072; seq++) {
        std::vector<uint8_t> m = udp;
        steer_checksum(m, 6, 10, flow_udp_checksum(seq), pseudo_sum);
        ASSERT_EQ(read_be16(m, 6), flow_udp_checksum(seq)) << "seq " << seq;
        std::vector<uint8_t> whole = pseudo;
        whole.insert(whole.end(), m.begin(), m.end());
        ASSERT_EQ(sum_of(whole), 0xffff) << "seq " << seq;
        for (size_t i = 0; i < m.size(); i++) {
            if (i == 6 || i == 7 || i == 10 || i == 11) continue;
            ASSERT_EQ(m[i], udp[i]) << "seq " << seq << ", byte " << i;
        }
    }
}

}  // namespace
