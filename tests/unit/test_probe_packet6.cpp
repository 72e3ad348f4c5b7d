// IPv6 probes: the header the tool writes, the UDP and ICMPv6 checksums over the
// pseudo-header, the bare header of another protocol, and the plateau step that
// never goes below 1280.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "cli/wire.h"
#include "probe/probe_packet6.h"
#include "records_fixture.h"

namespace {

// Checks IPv6 probes built in state.ProbePacket, mostly against literal bytes. The fixture's
// prepare sets the buffer, both addresses and the identifier and calls prefill_probe6 last; a test
// then changes single fields of the state and calls transmit_probe6, whose send fails on
// descriptor -1 and leaves the packet to be read. Checksums are not compared with fixed values but
// summed again by checksum_verifies, which uses none of the tool's checksum code. The plateau step
// is tested directly, without a packet.
class ProbePacket6 : public RecordsTest {
  protected:
    void prepare(int packet_size) {
        allocate_probe_buffer(packet_size);
        inet_pton(AF_INET6, "2001:db8::7", &state.source6);
        state.destination6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8:1:2::1", &state.destination6.sin6_addr);
        state.send_socket = -1;
        state.ident = 0x8123;
        prefill_probe6();
    }
    std::string bytes(size_t from, size_t to) const { return hex_text(state.ProbePacket + from, to - from); }
    // An independent RFC 8200 check: the sum over pseudo-header and message, the
    // checksum included, folds to all ones.
    bool checksum_verifies(int next_header) const {
        std::span<const uint8_t> p(state.ProbePacket, state.probe_buffer_length);
        uint32_t length = static_cast<uint32_t>(state.packet_size - 40), sum = 0;
        for (int i = 8; i < 40; i += 2) sum += read_be16(p, i);
        // The pseudo-header's length and next header are added as whole numbers; the fold below
        // brings any carry back in.
        sum += length + static_cast<uint32_t>(next_header);
        for (uint32_t i = 0; i < length; i += 2)
            sum += static_cast<uint32_t>(read_u8(p, 40 + i)) << 8 | (i + 1 < length ? read_u8(p, 41 + i) : 0);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return sum == 0xffff;
    }
};

// Offsets 8 to 39 of the header, source address first; the space that ends the first literal keeps
// the joined text in the form hex_text gives.
const char* const addresses = "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 07 "
                              "20 01 0d b8 00 01 00 02 00 00 00 00 00 00 00 01";

TEST_F(ProbePacket6, UdpProbeCarriesAVerifyingChecksum) {
    struct Case {
        const char* what;
        int size, seq, ttl, tos;
        const char* header;  // the first 8 bytes of the IPv6 header
        const char* udp;     // source and destination port, length, payload bytes 0 and 1
    } cases[] = {
        {"sequence 1, hop limit 1, size 72", 72, 1, 1, 0, "60 00 00 00 00 20 11 01", "81 23 82 9b 00 20"},
        {"traffic class 16 from -t, hop limit 64", 72, 2, 64, 16, "61 00 00 00 00 20 11 40", "81 23 82 9c 00 20"},
        {"the interface search: hop limit 0, payload TTL 255", 1500, 0, -1, 0, "60 00 00 00 05 b4 11 00",
         "81 23 82 9a 05 b4"},
        {"an odd size", 73, 300, 5, 0, "60 00 00 00 00 21 11 05", "81 23 83 c6 00 21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        prepare(c.size);
        // Set after prepare, so the probe has to pick it up at send time. Class 16 is hex 10,
        // split over two bytes behind the version: 61 00.
        state.traffic_class = static_cast<uint8_t>(c.tos);
        EXPECT_EQ(transmit_probe6(c.seq, c.ttl, IPPROTO_UDP), -1);
        EXPECT_EQ(bytes(0, 8), c.header);
        EXPECT_EQ(bytes(8, 40), addresses);
        EXPECT_EQ(bytes(40, 46), c.udp);
        EXPECT_EQ(state.ProbePacket[48], static_cast<uint8_t>(c.seq));
        EXPECT_EQ(state.ProbePacket[49], static_cast<uint8_t>(c.ttl));
        // Needs its own check because checksum_verifies cannot tell 0000 from ffff: both stand for
        // zero in a one's-complement sum. UDP over IPv6 takes zero to mean no checksum, so a
        // computed zero is sent as ffff.
        EXPECT_NE(read_be16(std::span<const uint8_t>(state.ProbePacket, 48), 46), 0) << "never the zero checksum";
        EXPECT_TRUE(checksum_verifies(IPPROTO_UDP));
    }
}

TEST_F(ProbePacket6, EchoProbeKeepsIdentifierAndSequenceInHostOrder) {
    // 48 is the 40-byte header with a bare 8-byte echo header; 61 leaves a message of 21 bytes,
    // whose last byte is summed with a zero behind it.
    for (int size : {48, 61}) {
        SCOPED_TRACE(size);
        reset_records();
        prepare(size);
        transmit_probe6(65537, 3, IPPROTO_ICMPV6);
        EXPECT_EQ(bytes(6, 8), "3a 03");
        EXPECT_EQ(state.ProbePacket[40], 128);
        EXPECT_EQ(state.ProbePacket[41], 0);
        uint16_t ident, seq;
        memcpy(&ident, state.ProbePacket + 44, 2);
        memcpy(&seq, state.ProbePacket + 46, 2);
        EXPECT_EQ(ident, 0x8123);
        EXPECT_EQ(seq, 1) << "the low 16 bits of 65537";
        EXPECT_TRUE(checksum_verifies(IPPROTO_ICMPV6));
    }
}

// The payload length is 60 - 40 = 20, hex 14. The IPv6 header has no ID field, so unlike the IPv4
// probe this one does not carry the identifier.
TEST_F(ProbePacket6, OtherProtocolIsTheHeaderAndZeros) {
    prepare(60);
    transmit_probe6(1, 9, 47);
    EXPECT_EQ(bytes(0, 8), "60 00 00 00 00 14 2f 09");
    for (size_t i = 40; i < state.probe_buffer_length; i++) EXPECT_EQ(state.ProbePacket[i], 0) << i;
}

TEST_F(ProbePacket6, FlowLabelIsWrittenFromItsOneField) {
    prepare(72);
    state.flow_label = 0x12345;
    transmit_probe6(1, 1, IPPROTO_UDP);
    // The 20-bit label fills the low half of the second byte and the two after it: 12345 becomes
    // 01 23 45 behind the 60.
    EXPECT_EQ(bytes(0, 4), "60 01 23 45");
}

TEST_F(ProbePacket6, PlateauStepStopsAt1280) {
    EXPECT_EQ(next_lower_size6(65535), 32000);
    EXPECT_EQ(next_lower_size6(1500), 1492);
    EXPECT_EQ(next_lower_size6(1492), 1280) << "1006 lies below the IPv6 minimum";
    // At 1280 nothing smaller is allowed, so the call ends the program with status 1 instead of
    // returning a size; run_captured turns that into a value to compare.
    Outcome o = run_captured([] { next_lower_size6(1280); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, " No valid MTU!!!\n");
}

}  // namespace
