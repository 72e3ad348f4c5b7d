// TCP SYN probes over IPv6: the segment behind the 40-byte header at every size,
// and a checksum that verifies over the RFC 8200 pseudo-header.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <span>

#include "cli/wire.h"
#include "probe/probe_packet6.h"
#include "probe/tcp_syn_probe6.h"
#include "records_fixture.h"

namespace {

class TcpSynProbe6 : public RecordsTest {
  protected:
    // A probe buffer for packet_size with the header start-up leaves for an IPv6 run.
    std::span<uint8_t> probe(int packet_size) {
        allocate_probe_buffer(packet_size);
        state.ident = 0x8123;
        state.syn_port = 443;
        state.syn_sequence_base = 0xfffffffe;  // the numbers wrap past zero at probe 2
        inet_pton(AF_INET6, "2001:db8::7", &state.source6);
        inet_pton(AF_INET6, "2001:db8:1:2::1", &state.destination6.sin6_addr);
        prefill_probe6();
        return std::span<uint8_t>(state.ProbePacket, state.probe_buffer_length);
    }
};

// The ones'-complement sum of the pseudo-header (both addresses, the 32-bit upper-layer
// length, next header 6) and the segment, summed here byte by byte: 0xffff when the
// stored checksum is right.
uint16_t verify6(std::span<const uint8_t> p, int length) {
    uint32_t sum = 0;
    for (int i = 8; i < 40; i++) sum += static_cast<uint32_t>(p[i]) << (i % 2 ? 0 : 8);
    sum += static_cast<uint32_t>(length) >> 16;
    sum += static_cast<uint32_t>(length) & 0xffff;
    sum += 6;
    for (int i = 0; i < length; i++) sum += static_cast<uint32_t>(p[40 + i]) << (i % 2 ? 0 : 8);
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xffff);
    return static_cast<uint16_t>(sum);
}

TEST_F(TcpSynProbe6, HeaderBehindTheIpv6HeaderCarriesPortsNumberAndMss) {
    auto p = probe(64);
    write_tcp_syn6(p, 5);
    // Ports 0x8123 and 443, sequence base + 5 (wrapped), no acknowledgment, data offset 6
    // and SYN, window 64240, the checksum, no urgent pointer, MSS 1460.
    EXPECT_EQ(hex_text(state.ProbePacket + 40, 16), "81 23 01 bb 00 00 00 03 00 00 00 00 60 02 fa f0");
    EXPECT_EQ(hex_text(state.ProbePacket + 58, 6), "00 00 02 04 05 b4");
    EXPECT_EQ(verify6(p, 24), 0xffff);
    EXPECT_EQ(syn_payload_length6(), 0);
}

TEST_F(TcpSynProbe6, ChecksumVerifiesAtEverySizeAndPayloadStaysZero) {
    const struct {
        const char* what;
        int packet_size;
    } cases[] = {
        {"the floor: header and option alone", 64},
        {"an odd segment length: the last byte is the high half of a word", 65},
        {"a payload of 36 bytes", 100},
        {"a full Ethernet frame", 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = probe(c.packet_size);
        write_tcp_syn6(p, 7);
        int length = c.packet_size - 40;
        EXPECT_EQ(verify6(p, length), 0xffff);
        EXPECT_EQ(syn_payload_length6(), length - 24);
        for (int i = 40 + 24; i < c.packet_size; i++) ASSERT_EQ(p[i], 0) << "payload byte " << i;
    }
}

TEST_F(TcpSynProbe6, ChecksumCoversBothAddressesOfTheHeader) {
    auto p = probe(64);
    write_tcp_syn6(p, 1);
    uint16_t first = read_be16(p, 56);
    // Another source (the host's other address, or -s): another checksum, which verifies.
    write_u8(p, 23, 8);
    write_tcp_syn6(p, 1);
    EXPECT_NE(read_be16(p, 56), first);
    EXPECT_EQ(verify6(p, 24), 0xffff);
}

TEST_F(TcpSynProbe6, TransmitWritesTheIpv6HeaderForTcpAndTheHopLimit) {
    auto p = probe(64);
    state.send_socket = -1;  // the send fails; the bytes are built before it
    transmit_probe6(3, 9, IPPROTO_TCP);
    EXPECT_EQ(hex_text(state.ProbePacket, 8), "60 00 00 00 00 18 06 09");  // length 24, next header 6, hop limit 9
    EXPECT_EQ(read_be32(p, 44), 0xfffffffeu + 3);
    EXPECT_EQ(verify6(p, 24), 0xffff);
}

}  // namespace
