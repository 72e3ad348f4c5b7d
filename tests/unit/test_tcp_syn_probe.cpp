// TCP SYN probes: the segment's layout at every size and offset, its sequence
// numbers, and a checksum that verifies over the pseudo-header.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <span>

#include "cli/wire.h"
#include "probe/tcp_syn_probe.h"
#include "records_fixture.h"

namespace {

const uint32_t source = 0xc6120001;       // 198.18.0.1
const uint32_t destination = 0xc6130201;  // 198.19.2.1

class TcpSynProbe : public RecordsTest {
  protected:
    // A probe buffer for packet_size with the addresses and option length start-up leaves.
    std::span<uint8_t> probe(int packet_size, int option_length = 0) {
        allocate_probe_buffer(packet_size);
        state.ip_option_length = option_length;
        state.ident = 0x8123;
        state.syn_port = 443;
        state.syn_sequence_base = 0x01020300;
        state.destination.sin_addr.s_addr = htonl(destination);
        std::span<uint8_t> p(state.ProbePacket, state.probe_buffer_length);
        write_be32(p, 12, source);
        write_be32(p, 16, destination);
        return p;
    }
};

// The ones'-complement sum of the pseudo-header and the segment, summed here byte
// by byte: 0xffff when the stored checksum is right.
uint16_t verify(std::span<const uint8_t> p, int off, int length) {
    uint32_t sum = (source >> 16) + (source & 0xffff) + (destination >> 16) + (destination & 0xffff) + 6 + length;
    for (int i = 0; i < length; i++) sum += static_cast<uint32_t>(p[off + i]) << (i % 2 ? 0 : 8);
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
    return static_cast<uint16_t>(sum);
}

TEST_F(TcpSynProbe, HeaderWithTheMssOptionCarriesPortsAndNumber) {
    auto p = probe(44);
    write_tcp_syn(p, 5);
    // Ports 0x8123 and 443, sequence base + 5, no acknowledgment, data offset 6 and SYN,
    // window 64240, the checksum, no urgent pointer, MSS 1460.
    EXPECT_EQ(hex_text(state.ProbePacket + 20, 16), "81 23 01 bb 01 02 03 05 00 00 00 00 60 02 fa f0");
    EXPECT_EQ(hex_text(state.ProbePacket + 38, 6), "00 00 02 04 05 b4");
    EXPECT_EQ(verify(p, 20, 24), 0xffff);
    EXPECT_EQ(syn_payload_length(), 0);
}

struct SizeCase {
    const char* what;
    int packet_size;
    int option_length;
};

TEST_F(TcpSynProbe, ChecksumVerifiesAtEverySizeAndPayloadStaysZero) {
    const SizeCase cases[] = {
        {"the smallest probe", 44, 0},
        {"an odd segment length: the last byte is the high half of a word", 45, 0},
        {"payload up to a larger size", 1000, 0},
        {"an odd large size", 1501, 0},
        {"behind a source-route option in the header", 56, 12},
        {"the largest size of -M", 65535, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = probe(c.packet_size, c.option_length);
        int off = 20 + c.option_length;
        write_tcp_syn(p, 7);
        EXPECT_EQ(read_be16(p, off), 0x8123);
        EXPECT_EQ(read_be32(p, off + 4), 0x01020307u);
        EXPECT_EQ(read_u8(p, off + 13), 0x02);
        int length = c.packet_size - off;
        EXPECT_EQ(verify(p, off, length), 0xffff);
        EXPECT_EQ(syn_payload_length(), length - 24);
        bool zero = true;
        for (int i = off + 24; i < c.packet_size; i++) zero = zero && p[i] == 0;
        EXPECT_TRUE(zero);
    }
}

TEST_F(TcpSynProbe, ChecksumCoversAnOddLastByteAsTheHighHalf) {
    // The probes' payload is zero; a segment with a non-zero odd last byte shows the rule.
    const uint8_t segment[3] = {0x12, 0x34, 0x56};
    uint32_t sum = (source >> 16) + (source & 0xffff) + (destination >> 16) + (destination & 0xffff) + 6 + 3;
    sum += 0x1234 + 0x5600;
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
    EXPECT_EQ(tcp_checksum(segment, 0, 3, source, destination), static_cast<uint16_t>(~sum));
}

TEST_F(TcpSynProbe, SequenceNumbersFollowTheBaseAndWrap) {
    probe(44);
    state.syn_sequence_base = 0xfffffffe;
    EXPECT_EQ(syn_sequence(0), 0xfffffffeu);
    EXPECT_EQ(syn_sequence(1), 0xffffffffu);
    EXPECT_EQ(syn_sequence(3), 1u);
    EXPECT_EQ(syn_sequence(70000), 70000u - 2);
}

TEST_F(TcpSynProbe, NewNumberNewChecksum) {
    auto p = probe(60);
    write_tcp_syn(p, 1);
    uint16_t first = read_be16(p, 36);
    write_tcp_syn(p, 2);
    EXPECT_NE(read_be16(p, 36), first);
    EXPECT_EQ(verify(p, 20, 40), 0xffff);
}

}  // namespace
