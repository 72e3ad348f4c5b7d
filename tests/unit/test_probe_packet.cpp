// Probe datagrams byte by byte, the RFC 1071 checksum, and what a send hands over.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <bit>
#include <string>
#include <vector>

#include "probe/probe_packet.h"
#include "records_fixture.h"

namespace {

// Builds probes through the tool's own send functions and compares the bytes they leave in
// state.ProbePacket with literal values. The fixture's prepare fills the shared state first, then
// transmit_probe or send_probe writes the packet in place. On descriptor -1 the send fails but the
// finished packet stays readable; a test that needs a real send puts a LoopbackSink's tx into
// state.send_socket after prepare, which would otherwise overwrite it. Table rows that build
// packets call reset_records first, so nothing carries over from the row before. The checksum
// table needs none of that state and works on its own byte areas.
const uint8_t destination_bytes[4] = {192, 0, 2, 1};

// The one's-complement sum of the bytes as big-endian words (RFC 1071); a
// message whose checksum is right sums to 0xffff.
uint16_t ones_complement_sum(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    // With an odd n the last byte becomes the high half of a word whose low half is zero, so a
    // final ab counts as ab00 and nothing past the buffer is read.
    for (size_t i = 0; i < n; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < n ? bytes[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// A UDP socket pair on loopback: the tool sends on tx as if it were its raw
// socket, and rx receives exactly the bytes handed to sendto.
struct LoopbackSink {
    int rx = -1, tx = -1;
    uint16_t port = 0;
    LoopbackSink() {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in local is still 0, so the kernel picks a free one; getsockname then reads it
        // back, which lets tests run side by side without a fixed port.
        bind(rx, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(rx, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        int big = 1 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~LoopbackSink() {
        close(rx);
        close(tx);
    }
    // The next datagram, or nothing after two seconds.
    std::vector<uint8_t> receive() {
        // A datagram that never comes ends as an empty vector after the timeout, so a test fails
        // on the size instead of hanging in recv.
        pollfd p{rx, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return {};
        // Larger than the 65507 bytes a UDP datagram over IPv4 can carry, so recv never cuts one
        // short and the size the tests compare is the size sent.
        std::vector<uint8_t> data(70000);
        ssize_t n = recv(rx, data.data(), data.size(), 0);
        data.resize(n < 0 ? 0 : n);
        return data;
    }
};

class ProbePacket : public RecordsTest {
  protected:
    // Start-up's part of the buffer: the destination written once; the send fails
    // harmlessly on descriptor -1.
    void prepare(int packet_size) {
        // Comes before the writes into the packet, since it sets up the buffer for this packet
        // size.
        allocate_probe_buffer(packet_size);
        memcpy(state.ProbePacket + 16, destination_bytes, 4);
        state.destination.sin_family = AF_INET;
        memcpy(&state.destination.sin_addr, destination_bytes, 4);
        state.send_socket = -1;
        state.ident = 0x8123;
    }
    // Both helpers take a half-open range: bytes(6, 8) is the two bytes at offsets 6 and 7, the
    // flags and fragment offset of an IPv4 header.
    std::string bytes(size_t from, size_t to) const { return hex_text(state.ProbePacket + from, to - from); }
    bool zero(size_t from, size_t to) const {
        for (size_t i = from; i < to; i++)
            if (state.ProbePacket[i] != 0) return false;
        return true;
    }
};

struct UdpCase {
    const char* what;
    int packet_size;
    uint16_t port;
    int seq;
    int ttl;
    int mtu_discovery;
    const char* first_30_bytes;  // IPv4 header, UDP header, payload bytes 0 and 1
};

// The destination port is the base port plus the sequence, kept to 16 bits: 33434 + 300 = 33734 is
// 83 c6, and 65535 + 2 wraps to 00 01. The payload starts with the low byte of the sequence and
// then of the TTL, so 300 gives 2c and -1 gives ff, though the header's TTL for -1 is 0. The UDP
// length is the packet size less 20, so 60 gives 00 28.
TEST_F(ProbePacket, UdpProbeLayout) {
    const UdpCase cases[] = {
        {"port 33434, sequence 1, TTL 1, size 60", 60, 33434, 1, 1, 0,
         "45 00 00 3c 00 00 00 00 01 11 00 00 00 00 00 00 c0 00 02 01 81 23 82 9b 00 28 00 00 01 01"},
        {"sequence 300 keeps its low 8 bits in the payload and adds 300 to the port", 60, 33434, 300, 7, 0,
         "45 00 00 3c 00 00 00 00 07 11 00 00 00 00 00 00 c0 00 02 01 81 23 83 c6 00 28 00 00 2c 07"},
        {"base port 65535 and sequence 2 give port 1", 60, 65535, 2, 3, 0,
         "45 00 00 3c 00 00 00 00 03 11 00 00 00 00 00 00 c0 00 02 01 81 23 00 01 00 28 00 00 02 03"},
        {"-M sets Don't Fragment", 60, 33434, 1, 1, 1,
         "45 00 00 3c 00 00 40 00 01 11 00 00 00 00 00 00 c0 00 02 01 81 23 82 9b 00 28 00 00 01 01"},
        {"the interface-MTU search: time to live 0, the base port, payload TTL 255", 60, 33434, 0, -1, 1,
         "45 00 00 3c 00 00 40 00 00 11 00 00 00 00 00 00 c0 00 02 01 81 23 82 9a 00 28 00 00 00 ff"},
        {"TTL 255 at the floor size 52", 52, 33434, 4, 255, 0,
         "45 00 00 34 00 00 00 00 ff 11 00 00 00 00 00 00 c0 00 02 01 81 23 82 9e 00 20 00 00 04 ff"},
        {"a 1500-byte probe", 1500, 33434, 9, 2, 0,
         "45 00 05 dc 00 00 00 00 02 11 00 00 00 00 00 00 c0 00 02 01 81 23 82 a3 05 c8 00 00 09 02"},
    };
    for (const UdpCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        prepare(c.packet_size);
        settings.port = c.port;
        state.mtu_discovery = c.mtu_discovery;
        EXPECT_EQ(transmit_probe(c.seq, c.ttl, 17), -1);
        EXPECT_EQ(bytes(0, 30), c.first_30_bytes);
        // Offsets 30 to 35 lie between the TTL byte and the send time, which takes two 8-byte
        // integers at 36 and 44; the payload must be zero again from 52 on. At the floor size of
        // 52 the packet ends right behind the time.
        EXPECT_TRUE(zero(30, 36)) << bytes(30, 36);
        EXPECT_TRUE(zero(52, state.probe_buffer_length)) << "payload beyond the header";
    }
}

// Both probes use the same buffer, so the second one shows that the flag is written afresh and a
// bit left by the first does not survive.
TEST_F(ProbePacket, DontFragmentFollowsTheSettingOnEveryProbe) {
    prepare(60);
    state.mtu_discovery = 1;
    transmit_probe(1, 1, 17);
    EXPECT_EQ(bytes(6, 8), "40 00");
    state.mtu_discovery = 0;
    transmit_probe(2, 1, 17);
    EXPECT_EQ(bytes(6, 8), "00 00");
}

TEST_F(ProbePacket, UdpPayloadHoldsTheSendTimeInHostOrder) {
    prepare(60);
    timeval before, after;
    gettimeofday(&before, nullptr);
    // The two clock readings around the call bound the stored time from both sides, so no
    // tolerance has to be chosen.
    transmit_probe(1, 1, 17);
    gettimeofday(&after, nullptr);
    int64_t seconds, micros;
    memcpy(&seconds, state.ProbePacket + 36, 8);
    memcpy(&micros, state.ProbePacket + 44, 8);
    int64_t sent = seconds * 1000000 + micros;
    EXPECT_GE(micros, 0);
    EXPECT_LT(micros, 1000000);
    EXPECT_GE(sent, static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_usec);
    EXPECT_LE(sent, static_cast<int64_t>(after.tv_sec) * 1000000 + after.tv_usec);
}

// The sequence is the index into state.spray. The recorded time must equal the one in the payload
// to the microsecond, so both have to come from a single clock reading, and the untouched
// neighbours 4 and 6 rule out an index that is off by one.
TEST_F(ProbePacket, ParallelModeRecordsTtlAndSendTime) {
    prepare(60);
    state.spray_mode = 1;
    transmit_probe(5, 2, 17);
    EXPECT_EQ(state.spray[5].ttl, 2);
    int64_t seconds, micros;
    memcpy(&seconds, state.ProbePacket + 36, 8);
    memcpy(&micros, state.ProbePacket + 44, 8);
    EXPECT_EQ(state.spray[5].sent.tv_sec, seconds);
    EXPECT_EQ(state.spray[5].sent.tv_usec, micros);
    EXPECT_EQ(state.spray[4].ttl, 0);
    EXPECT_EQ(state.spray[6].ttl, 0);
}

TEST_F(ProbePacket, SequentialModeLeavesTheParallelRecordsAlone) {
    prepare(60);
    transmit_probe(5, 2, 17);
    EXPECT_EQ(state.spray[5].ttl, 0);
    EXPECT_EQ(state.spray[5].sent.tv_sec, 0);
}

TEST_F(ProbePacket, IcmpEchoLayoutOnThisHost) {
    prepare(60);
    transmit_probe(1, 1, 1);
    EXPECT_EQ(bytes(0, 12), "45 00 00 3c 00 00 00 00 01 01 00 00");
    uint16_t ident = 0x8123, seq = 1;
    uint8_t host_order[4];
    // Copying the integers with memcpy gives their bytes in this machine's order, so the
    // expectation holds on either kind of host.
    memcpy(host_order, &ident, 2);
    memcpy(host_order + 2, &seq, 2);
    EXPECT_EQ(bytes(20, 22), "08 00");
    EXPECT_EQ(bytes(24, 28), hex_text(host_order, 4)) << "identifier and sequence stay in host byte order";
    if constexpr (std::endian::native == std::endian::little) {
        // On a little-endian host the big-endian words are 0800, 2381 and 0100; they sum to 2c81,
        // whose complement is the checksum d3 7e. The rest of the message is zero and adds
        // nothing.
        EXPECT_EQ(bytes(20, 28), "08 00 d3 7e 23 81 01 00");
    }
    EXPECT_TRUE(zero(28, state.probe_buffer_length)) << "no send time in an echo probe";
}

struct IcmpCase {
    const char* what;
    int packet_size;
    int seq;
    // Read back in host order, so it is simply the sequence modulo 65536.
    uint16_t expected_sequence_field;
};

TEST_F(ProbePacket, IcmpChecksumVerifiesOverTheWholeMessage) {
    const IcmpCase cases[] = {
        {"the smallest echo probe, 28 bytes", 28, 1, 1},
        {"60 bytes, sequence 1", 60, 1, 1},
        {"sequence 65537 stores sequence field 1", 60, 65537, 1},
        {"sequence 65535", 60, 65535, 65535},
        {"1500 bytes, sequence 40000", 1500, 40000, 40000},
    };
    for (const IcmpCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        prepare(c.packet_size);
        transmit_probe(c.seq, 9, 1);
        uint16_t field;
        memcpy(&field, state.ProbePacket + 26, 2);
        EXPECT_EQ(field, c.expected_sequence_field);
        // The sum runs from the ICMP type to the end of the packet with the stored checksum
        // included, so a checksum that left out the tail or was taken before a field was written
        // would miss 0xffff.
        EXPECT_EQ(ones_complement_sum(state.ProbePacket + 20, c.packet_size - 20), 0xffff);
    }
}

TEST_F(ProbePacket, OddLengthIcmpMessageSumsItsLastByteWithAZeroByte) {
    // 41 bytes of message: 21 words, the last one its final byte and the zero behind it.
    prepare(61);
    // Set after prepare and before the send. Offset 60 is byte 40 of the message, the high half of
    // its last word.
    state.ProbePacket[60] = 0xab;  // a last message byte that the checksum must cover
    transmit_probe(1, 1, 1);
    // The word holding the last byte also takes in this one, which lies outside the packet. It has
    // to be zero for the stored checksum to agree with the padding in ones_complement_sum.
    EXPECT_EQ(state.ProbePacket[61], 0);
    EXPECT_EQ(ones_complement_sum(state.ProbePacket + 20, 41), 0xffff);
}

// With no transport header to carry it, the identifier goes into the IPv4 ID field at offsets 4
// and 5, in network order. The UDP rows leave that field zero.
TEST_F(ProbePacket, OtherProtocolIsABareHeaderWithTheIdentifierAsItsId) {
    prepare(40);
    transmit_probe(3, 6, 47);
    EXPECT_EQ(bytes(0, 20), "45 00 00 28 81 23 00 00 06 2f 00 00 00 00 00 00 c0 00 02 01");
    EXPECT_TRUE(zero(20, state.probe_buffer_length)) << bytes(20, 40);
}

struct ChecksumCase {
    const char* what;
    const char* area;
    // Counts 16-bit words, while result_offset counts bytes; the result may lie inside the summed
    // words.
    int word_count;
    size_t result_offset;
    const char* expected_area;
};

// In the first row 0001 + f203 + f4f5 + f6f7 = 2ddf0, which folds to ddf2 and is complemented to
// 220d. The two rows with ffff ffff and a lone 01 byte belong together: only a sum such as 1ffff
// folds to 10000 and needs a second fold, and which of the two rows reaches it depends on the byte
// order the words are loaded in.
TEST(InternetChecksum, Rfc1071Sums) {
    const ChecksumCase cases[] = {
        {"the RFC 1071 example, result behind the words", "00 01 f2 03 f4 f5 f6 f7 ee ee", 4, 8,
         "00 01 f2 03 f4 f5 f6 f7 22 0d"},
        {"the result field inside the summed words is cleared first", "00 01 f2 03 aa bb f4 f5 f6 f7", 5, 4,
         "00 01 f2 03 22 0d f4 f5 f6 f7"},
        {"all zeros give all ones", "00 00 00 00 99 99", 2, 4, "00 00 00 00 ff ff"},
        {"carries fold back: ffff + ffff", "ff ff ff ff 12 34", 2, 4, "ff ff ff ff 00 00"},
        {"a carry out of the fold is added again", "80 00 80 00 80 00 00 00", 3, 6, "80 00 80 00 80 00 7f fe"},
        {"a carry out of the first fold is folded again", "ff ff ff ff 01 00 00 00", 3, 6, "ff ff ff ff 01 00 fe ff"},
        {"the same carry with the other byte order", "ff ff ff ff 00 01 00 00", 3, 6, "ff ff ff ff 00 01 ff fe"},
        {"no words give all ones", "55 55", 0, 0, "ff ff"},
        {"only the counted words are summed", "12 34 56 78 00 00", 1, 4, "12 34 56 78 ed cb"},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> area = hex_bytes(c.area);
        internet_checksum(area.data(), c.word_count, area.data() + c.result_offset);
        // Comparing the whole area also catches a write outside the two result bytes.
        EXPECT_EQ(hex_text(area.data(), area.size()), c.expected_area);
    }
}

TEST_F(ProbePacket, TheWholePacketIsHandedToSendto) {
    LoopbackSink sink;
    prepare(60);
    state.send_socket = sink.tx;
    // Only the socket address moves to loopback; the packet header still names 192.0.2.1. As tx is
    // a UDP socket, the kernel puts its own headers in front and the probe arrives whole as
    // payload.
    state.destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    state.destination.sin_port = htons(sink.port);
    EXPECT_EQ(transmit_probe(1, 1, 17), 60);
    std::vector<uint8_t> got = sink.receive();
    ASSERT_EQ(got.size(), 60u);
    EXPECT_EQ(hex_text(got.data(), 60), bytes(0, 60));
}

TEST_F(ProbePacket, SourceRouteTravelsInTheProbeHeader) {
    // Start-up's work for gateways 127.0.0.1 and 10.0.0.2 to 192.0.2.1: the first
    // gateway in the destination field, the rest of the route in the header option.
    LoopbackSink sink;
    prepare(80);
    state.send_socket = sink.tx;
    state.destination.sin_port = htons(sink.port);
    state.ip_option_length = 16;
    // The option length is 3 + 4 for each address, so three addresses give 15 and one zero pads it
    // to 16. The copy in the header lacks the first gateway, hence 11, and is padded to the same
    // 16 bytes so that the header length stays 36.
    const uint8_t option[16] = {131, 15, 4, 127, 0, 0, 1, 10, 0, 0, 2, 192, 0, 2, 1, 0};
    memcpy(state.lsrr_option, option, sizeof option);
    const uint8_t first_gateway[4] = {127, 0, 0, 1};
    memcpy(state.ProbePacket + 16, first_gateway, 4);
    const uint8_t in_header[16] = {131, 11, 4, 10, 0, 0, 2, 192, 0, 2, 1, 0, 0, 0, 0, 0};
    memcpy(state.ProbePacket + 20, in_header, 16);

    EXPECT_EQ(transmit_probe(1, 1, 17), 80);
    // The first byte 49 is version 4 with a header of 9 words: (20 + 16) / 4.
    EXPECT_EQ(bytes(0, 20), "49 00 00 50 00 00 00 00 01 11 00 00 00 00 00 00 7f 00 00 01");
    EXPECT_EQ(bytes(20, 36), hex_text(in_header, 16)) << "the option bytes stay as start-up wrote them";
    EXPECT_EQ(transport_offset(), 36);
    EXPECT_EQ(bytes(36, 46), "81 23 82 9b 00 2c 00 00 01 01") << "UDP length = 80 - 20 - 16";
    std::vector<uint8_t> got = sink.receive();
    ASSERT_EQ(got.size(), 80u) << "sent to the first gateway, the whole packet";
    EXPECT_EQ(hex_text(got.data(), 80), bytes(0, 80));
}

TEST_F(ProbePacket, FailedSendPrintsTheSystemErrorAndGoesOn) {
    prepare(60);
    Outcome o = run_captured([] { send_probe(1, 1, 17); });
    EXPECT_FALSE(o.status.has_value());
    EXPECT_EQ(o.err, "sendto: Bad file descriptor\n");
    EXPECT_EQ(o.out, "");
    // An error other than a too-big packet must leave the probe size alone.
    EXPECT_EQ(state.packet_size, 60);
}

TEST_F(ProbePacket, ShortWriteMessage) {
    prepare(60);
    state.destination_name = "10.1.2.3";
    // A terminator other than a newline shows that the message ends with this field and not with a
    // fixed character.
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "|");
    bool failed = false;
    // The argument is the count the send returned, measured against state.packet_size: 10 of 60 is
    // a failure, all 60 is not and prints nothing.
    Outcome o = run_captured([&] { failed = report_send_failure(10); });
    EXPECT_TRUE(failed);
    EXPECT_EQ(o.err, "hopscan: wrote 10.1.2.3 60 chars, ret=10|");
    Outcome whole = run_captured([&] { failed = report_send_failure(60); });
    EXPECT_FALSE(failed);
    EXPECT_EQ(whole.err, "");
}

TEST_F(ProbePacket, TooBigSendStepsDownAPlateauAndResends) {
    // A UDP socket refuses more than 65507 bytes of payload with EMSGSIZE.
    LoopbackSink sink;
    prepare(65535);
    state.send_socket = sink.tx;
    state.destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    state.destination.sin_port = htons(sink.port);
    Outcome o = run_captured([] { send_probe(1, 1, 17); });
    EXPECT_EQ(o.out, " MTU=32000");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(state.packet_size, 32000);
    EXPECT_EQ(state.pending_mtu, 0) << "the too-big branch does not repeat the hop";
    EXPECT_EQ(bytes(0, 4), "45 00 7d 00");
    // The UDP length is 7c ec, 32000 - 20 = 31980, so the headers are rebuilt for the smaller size
    // before the resend.
    EXPECT_EQ(bytes(20, 26), "81 23 82 9b 7c ec");
    std::vector<uint8_t> got = sink.receive();
    // The refused datagram never left, so the first one to arrive is the resend.
    EXPECT_EQ(got.size(), 32000u);
}

TEST_F(ProbePacket, InterfaceMtuSearchFindsTheLargestSendableSize) {
    // Over a UDP socket the largest payload that leaves is 65535 - 20 - 8 bytes.
    LoopbackSink sink;
    prepare(65535);
    state.mtu_discovery = 1;
    state.send_socket = sink.tx;
    state.destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    state.destination.sin_port = htons(sink.port);
    Outcome o = run_captured([] { send_probe(0, -1, 17); });
    EXPECT_FALSE(o.status.has_value()) << o.err;
    EXPECT_EQ(o.out, "");
    // 65507 is not a plateau: with discovery on, the search narrows down to the exact limit, where
    // the test above settles for 32000.
    EXPECT_EQ(state.packet_size, 65507);
    EXPECT_EQ(state.pending_mtu, 65507);
    EXPECT_EQ(bytes(6, 10), "40 00 00 11") << "Don't Fragment, time to live 0";
    EXPECT_EQ(bytes(22, 24), "82 9a");
    EXPECT_EQ(bytes(28, 30), "00 ff");
}

}  // namespace
