// Flow-stable probes over IPv6: the flow label one non-zero value for the run, the UDP
// checksum the probe's number and the echo checksum one value at every size, both
// verifying over the pseudo header; and which quotes of them matching takes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <span>
#include <vector>

#include "cli/wire.h"
#include "probe/flow_checksum.h"
#include "probe/probe_packet6.h"
#include "reply/match6.h"
#include "records_fixture.h"

namespace {

// Checks flow-stable probes over IPv6, first as they are built and then as ICMPv6 errors quote
// them. The fixture fills in addresses, identifier and flow label, calls prefill_probe6, and the
// tests then call transmit_probe6 and read the packet in place. Unlike IPv4, the echo compensation
// has to absorb the packet length as well as the sequence number, because the ICMPv6 checksum
// covers a pseudo header. The matching test first builds an echo request to learn the checksum of
// the run, then writes quotes into state.ReplyPacket for match_reply6.
const uint16_t probe_ident = 0x8123;

class FlowProbe6 : public RecordsTest {
  protected:
    // To be called again for each packet size, after reset_records when a loop builds several
    // probes.
    void prepare(int packet_size) {
        allocate_probe_buffer(packet_size);
        inet_pton(AF_INET6, "2001:db8::7", &state.source6);
        state.destination6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8:1:2::1", &state.destination6.sin6_addr);
        state.send_socket = -1;
        state.ident = probe_ident;
        state.ipv6 = 1;
        state.flow_stable = 1;
        state.flow_label = probe_ident;  // what start-up sets for -F
        // Runs last, when the addresses, the identifier and the flow label are in place.
        prefill_probe6();
    }
    // A view of the live buffer, not a copy: the next prepare or transmit changes what it shows,
    // so a value to be compared later has to be read out first.
    std::span<const uint8_t> probe() const { return {state.ProbePacket, state.probe_buffer_length}; }
    // An independent RFC 8200 check over pseudo header and message.
    bool verifies(int next_header) const {
        // Length of the upper-layer message without the 40-byte IPv6 header. 32 bits are enough
        // for the sum: the 730 words of a 1500-byte packet stay below 48 million.
        uint32_t length = static_cast<uint32_t>(state.packet_size - 40), sum = 0;
        // Offsets 8 to 39 of the IPv6 header are the source and destination addresses, the same 32
        // bytes that open the pseudo header.
        for (int i = 8; i < 40; i += 2) sum += read_be16(probe(), i);
        // The pseudo header holds the length and the next header value as 32-bit numbers. Both are
        // below 65536 here, so their upper halves are zero and adding the values is enough.
        sum += length + static_cast<uint32_t>(next_header);
        for (uint32_t i = 0; i < length; i += 2)
            sum += static_cast<uint32_t>(read_u8(probe(), 40 + i)) << 8 | (i + 1 < length ? read_u8(probe(), 41 + i) : 0);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return sum == 0xffff;
    }
};

const int sequences[] = {0, 1, 2, 255, 511, 65535, 65536, 65537};
// 73 and 1499 leave a message of odd length, which makes the padding of the last byte matter.
const int sizes[] = {72, 73, 1280, 1499, 1500};

TEST_F(FlowProbe6, UdpProbesKeepTheFlowAndCarryTheirNumberInTheChecksum) {
    for (int size : sizes) {
        for (int seq : sequences) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", seq " << seq);
            reset_records();
            prepare(size);
            // The hop limit stays within 1 to 64: sequence 255 gives 64 and 65536 gives 1.
            // Sequence 0 goes out with -1.
            transmit_probe6(seq, seq == 0 ? -1 : 1 + seq % 64, IPPROTO_UDP);
            // The mask drops the version and traffic class and leaves the 20 bits of the flow
            // label, which a 16-bit identifier fits into.
            EXPECT_EQ(read_be32(probe(), 0) & 0xfffff, probe_ident) << "the flow label";
            EXPECT_EQ(read_be16(probe(), 40), probe_ident);
            EXPECT_EQ(read_be16(probe(), 42), 33434) << "the base port for every probe";
            EXPECT_EQ(read_be16(probe(), 46), flow_udp_checksum(seq));
            // One byte holds the low 8 bits of the number: 511 reads as 255 and 65536 as 0.
            EXPECT_EQ(read_u8(probe(), 48), static_cast<uint8_t>(seq)) << "payload byte 0 stays the number";
            EXPECT_TRUE(verifies(IPPROTO_UDP));
        }
    }
}

// The message length in the pseudo header goes from 10 bytes at size 50 to 1460 at size 1500, so
// equal checksums show that the compensation makes up for the length too.
TEST_F(FlowProbe6, EchoRequestsHaveOneChecksumAtEverySize) {
    prepare(50);
    transmit_probe6(1, 1, IPPROTO_ICMPV6);
    // Copied out before the loop, since prepare sets the buffer up again for each probe.
    const uint16_t run_checksum = read_be16(probe(), 42);
    for (int size : {50, 51, 1280, 1500}) {
        for (int seq : sequences) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", seq " << seq);
            reset_records();
            prepare(size);
            transmit_probe6(seq, 3, IPPROTO_ICMPV6);
            EXPECT_EQ(read_be16(probe(), 42), run_checksum);
            EXPECT_EQ(read_host16(probe(), 44), probe_ident);
            EXPECT_EQ(read_host16(probe(), 46), static_cast<uint16_t>(seq));
            EXPECT_TRUE(verifies(IPPROTO_ICMPV6));
            // The two bytes at 48 hold the compensation and differ from probe to probe; the data
            // behind them stay zero. At size 50 there are none.
            for (size_t i = 50; i < state.probe_buffer_length; i++) ASSERT_EQ(state.ProbePacket[i], 0) << "byte " << i;
        }
    }
}

TEST_F(FlowProbe6, QuotesNameTheProbeByChecksumAndFlow) {
    prepare(72);
    transmit_probe6(1, 1, IPPROTO_ICMPV6);
    // Taken from sequence 1 but used below for quotes of sequence 7, which works because the run
    // has one echo checksum.
    const uint16_t echo_checksum = read_be16(probe(), 42);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8:1:1::1", &from.sin6_addr);
    // A time exceeded quoting the probe's IPv6 header and 8 bytes behind it.
    auto put = [&](int protocol, uint16_t word0, uint16_t word1, uint16_t word3, int length) {
        // The reply starts at the ICMPv6 header, with no outer IP header, so the quoted IPv6
        // header begins at 8 and the transport header at 8 + 40 = 48.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        std::span<uint8_t> a(state.ReplyPacket, sizeof state.ReplyPacket);
        write_u8(a, 0, 3);
        write_be32(a, 8, 6u << 28);
        // Offset 6 of the quoted header is the next header field and offset 7 the hop limit; the
        // addresses follow at 8 and 24, here 16 and 32.
        write_u8(a, 14, static_cast<uint8_t>(protocol));
        write_u8(a, 15, 1);
        write_bytes(a, 16, &state.source6, 16);
        write_bytes(a, 32, &state.destination6.sin6_addr, 16);
        // The word parameters number the 16-bit words of the transport header. For UDP, word 3 is
        // the checksum; for echo, word 1 is the identifier and word 3 the sequence number, both in
        // host order.
        if (protocol == IPPROTO_UDP) {
            write_be16(a, 48, word0);
            write_be16(a, 50, word1);
            write_be16(a, 54, word3);
        } else {
            write_u8(a, 48, 128);
            write_be16(a, 50, word0);
            write_host16(a, 52, word1);
            write_host16(a, 54, word3);
        }
        // The whole quote is written whatever the length, so a short length alone makes it a
        // truncated one: 55 ends in the middle of the word at 54.
        return length;
    };
    const struct {
        const char* what;
        int protocol;
        uint16_t word0, word1, word3;
        int length, seq, expected;
    } cases[] = {
        {"the UDP probe's flow and checksum", IPPROTO_UDP, probe_ident, 33434, 7, 56, 7, -1},
        {"the checksum of another probe", IPPROTO_UDP, probe_ident, 33434, 6, 56, 7, 0},
        {"another flow: the classic port of probe 7", IPPROTO_UDP, probe_ident, 33441, 7, 56, 7, 0},
        {"a quote that ends before the checksum", IPPROTO_UDP, probe_ident, 33434, 7, 55, 7, 0},
        {"the echo request with the run's checksum", IPPROTO_ICMPV6, echo_checksum, probe_ident, 7, 56, 7, -1},
        {"an echo request of another flow", IPPROTO_ICMPV6, static_cast<uint16_t>(echo_checksum ^ 1), probe_ident, 7,
         56, 7, 0},
        {"an echo request of another run", IPPROTO_ICMPV6, echo_checksum, 0x8124, 7, 56, 7, 0},
        {"an echo quote that ends before the sequence number", IPPROTO_ICMPV6, echo_checksum, probe_ident, 7, 55, 7,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int length = put(c.protocol, c.word0, c.word1, c.word3, c.length);
        // As over IPv4, -1 means that the quote names probe c.seq and 0 that it does not.
        EXPECT_EQ(match_reply6(state.ReplyPacket, length, &from, c.seq, c.protocol), c.expected);
    }
}

}  // namespace
