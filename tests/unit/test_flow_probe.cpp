// Flow-stable probes as built (every sequence number of a run gives the intended
// checksum and a probe that verifies, the data stay the probe's own), and which
// quotes of them matching and parallel bookkeeping take.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>

#include <span>
#include <vector>

#include "cli/wire.h"
#include "probe/flow_checksum.h"
#include "probe/flow_probe.h"
#include "probe/probe_packet.h"
#include "probe/spray.h"
#include "reply/match.h"
#include "records_fixture.h"
#include "internet_sum.h"

namespace {

// Builds probes through transmit_probe and checks the bytes it leaves in state.ProbePacket, then
// lays out ICMP errors in state.ReplyPacket and checks how match_reply and record_spray_reply
// judge them. FlowProbe tests call prepare before probe, because prepare sets the buffer,
// addresses and flow mode that the build reads. FlowMatch tests call quote_udp or quote_echo first
// and then hand the buffer to the matching code. The tests work on the global state and settings,
// so loops that build several probes call reset_records and prepare again for each one.
const uint16_t probe_ident = 0x8123;
const uint8_t source_bytes[4] = {198, 18, 0, 1};
const uint8_t destination_bytes[4] = {198, 19, 2, 1};

// The UDP datagram of the probe behind its pseudo header (RFC 768), as a receiver sums it.
std::vector<uint8_t> udp_with_pseudo_header(const uint8_t* udp, size_t length) {
    // The 12 bytes put in front are source, destination, a zero byte, protocol 17 and the UDP
    // length with its high byte first: a length of 1480 becomes 5, 200. A datagram whose checksum
    // is right then sums to 0xffff.
    std::vector<uint8_t> bytes(source_bytes, source_bytes + 4);
    bytes.insert(bytes.end(), destination_bytes, destination_bytes + 4);
    bytes.insert(bytes.end(), {0, 17, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    bytes.insert(bytes.end(), udp, udp + length);
    return bytes;
}

// Fixture for probe building: prepare lays out the buffer and state, probe sends once and returns
// what was built. A test that needs an unusual header changes it between the two calls.
class FlowProbe : public RecordsTest {
  protected:
    // Start-up's part of the buffer; the send fails harmlessly on descriptor -1.
    void prepare(int packet_size, bool flow_stable) {
        // The allocation comes first because the two copies below write into the buffer it sets
        // up, at the source (12) and destination (16) fields of the IP header.
        allocate_probe_buffer(packet_size);
        memcpy(state.ProbePacket + 12, source_bytes, 4);
        memcpy(state.ProbePacket + 16, destination_bytes, 4);
        // The destination is kept in state as well as in the header. The two can differ under a
        // source route, and the checksum has to follow this one.
        state.destination.sin_family = AF_INET;
        memcpy(&state.destination.sin_addr, destination_bytes, 4);
        state.send_socket = -1;
        state.ident = probe_ident;
        state.flow_stable = flow_stable;
    }
    std::vector<uint8_t> probe(int seq, int ttl, int protocol) {
        // Returns a copy, so a probe can still be compared after prepare has set up the buffer for
        // the next one.
        transmit_probe(seq, ttl, protocol);
        return std::vector<uint8_t>(state.ProbePacket, state.ProbePacket + state.probe_buffer_length);
    }
};

// Sequence numbers of a run, with the edges of the 16-bit fields: 0 is the
// interface-MTU search, 65535 maps to the checksum 0xffff, 65536 wraps.
const int sequences[] = {0, 1, 2, 3, 255, 256, 511, 4660, 32768, 65534, 65535, 65536, 65537, 131071, 200000};
// Packet sizes: the floors, odd lengths, and sizes an MTU search passes through.
const int udp_sizes[] = {52, 53, 60, 61, 68, 296, 1006, 1499, 1500};
const int echo_sizes[] = {30, 31, 60, 61, 576, 1500};

TEST_F(FlowProbe, EveryUdpProbeOfARunCarriesItsNumberInAChecksumThatVerifies) {
    for (int size : udp_sizes) {
        for (int seq : sequences) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", seq " << seq);
            // Sequence 0 goes out with TTL -1. The others stay within 1 to 255: 255 gives 1, 256
            // gives 2 and 65534 gives 255.
            int ttl = seq == 0 ? -1 : 1 + seq % 255;
            reset_records();
            prepare(size, false);
            settings.port = 40000;
            // The same size, number, TTL and port are built without and then with the option, so a
            // difference between the two copies comes from the option or from the clock.
            std::vector<uint8_t> classic = probe(seq, ttl, 17);
            reset_records();
            prepare(size, true);
            settings.port = 40000;
            std::vector<uint8_t> flow = probe(seq, ttl, 17);

            // The IP header takes 20 bytes here. The smallest size, 52, leaves 32: the 8-byte UDP
            // header and 24 data bytes, ending right behind the send time at 36 to 51.
            size_t udp_length = size - 20;
            EXPECT_EQ(read_be16(flow, 20), probe_ident) << "source port";
            EXPECT_EQ(read_be16(flow, 22), 40000) << "destination port: the base port for every probe";
            EXPECT_EQ(read_be16(flow, 24), udp_length);
            EXPECT_EQ(read_be16(flow, 26), flow_udp_checksum(seq));
            EXPECT_EQ(sum_of(udp_with_pseudo_header(flow.data() + 20, udp_length)), 0xffff) << "the checksum verifies";
            // The data stay the probe's own: only the destination port, the checksum
            // and payload bytes 2 and 3 differ; the send times are read anew.
            for (size_t i = 0; i < flow.size(); i++) {
                // Offsets count from the IP header: 22 is the destination port, 26 the checksum,
                // and 30 is 20 + 10, the compensation at UDP byte 10.
                if (i == 22 || i == 23 || i == 26 || i == 27 || i == 30 || i == 31 || (i >= 36 && i < 52)) continue;
                ASSERT_EQ(flow[i], classic[i]) << "byte " << i;
            }
            int64_t seconds;
            // Copied out because offset 36 is not a multiple of 8, so a direct 64-bit read could
            // be misaligned.
            memcpy(&seconds, flow.data() + 36, 8);
            EXPECT_GT(seconds, 1600000000) << "the send time is still there";
        }
    }
}

TEST_F(FlowProbe, AHeaderSourceOfZeroIsSummedAsZero) {
    // Without a known source the checksum sums the header as it stands.
    prepare(60, true);
    // Has to follow prepare, which writes the real source into these four bytes.
    memset(state.ProbePacket + 12, 0, 4);
    std::vector<uint8_t> flow = probe(7, 3, 17);
    // The pseudo header is built by hand: four zero bytes for the source, then the destination
    // copied over the other four. The 40 below is 60 - 20.
    std::vector<uint8_t> bytes(8, 0);
    memcpy(bytes.data() + 4, destination_bytes, 4);
    bytes.insert(bytes.end(), {0, 17, 0, 40});
    bytes.insert(bytes.end(), flow.begin() + 20, flow.begin() + 60);
    EXPECT_EQ(sum_of(bytes), 0xffff);
}

TEST_F(FlowProbe, UnderASourceRouteThePseudoHeaderNamesTheFinalDestination) {
    prepare(72, true);
    // With 12 option bytes the UDP header starts at 20 + 12 = 32, and 72 - 32 leaves a 40-byte
    // datagram.
    state.ip_option_length = 12;
    uint8_t gateway[4] = {198, 18, 7, 1};
    memcpy(state.ProbePacket + 16, gateway, 4);  // the header's destination: the first gateway
    std::vector<uint8_t> flow = probe(9, 2, 17);
    EXPECT_EQ(read_be16(flow, 32 + 6), flow_udp_checksum(9));
    EXPECT_EQ(sum_of(udp_with_pseudo_header(flow.data() + 32, 40)), 0xffff);
}

TEST_F(FlowProbe, EveryEchoProbeOfARunHasOneChecksum) {
    // The reference is a classic request with sequence 0. Its size and TTL don't matter for the
    // comparison: zero data adds nothing to the sum, and the ICMP checksum doesn't cover the IP
    // header.
    prepare(60, false);
    std::vector<uint8_t> first = probe(0, 1, 1);
    const uint16_t run_checksum = read_be16(first, 22);
    for (int size : echo_sizes) {
        for (int seq : sequences) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", seq " << seq);
            reset_records();
            prepare(size, true);
            std::vector<uint8_t> flow = probe(seq, 1 + seq % 255, 1);
            EXPECT_EQ(read_be16(flow, 22), run_checksum) << "the checksum of the request with sequence 0";
            EXPECT_EQ(read_host16(flow, 24), probe_ident);
            // The field holds the low 16 bits of the number, so 65536 reads 0 and 200000 reads
            // 3392.
            EXPECT_EQ(read_host16(flow, 26), static_cast<uint16_t>(seq)) << "the sequence field changes";
            std::vector<uint8_t> message(flow.begin() + 20, flow.begin() + size);
            EXPECT_EQ(sum_of(message), 0xffff) << "the checksum verifies";
            // The compensation undoes the sequence field: its complement, or 0 (the
            // other zero) when the field is 0, so that probe's data stay all zero.
            uint16_t field = read_be16(flow, 26);
            // A word plus its complement is 0xffff, which adds nothing in one's complement
            // arithmetic. For a field read as 0x0100 the compensation is 0xfeff. At size 30 these
            // two bytes are the last of the packet.
            EXPECT_EQ(read_be16(flow, 28), field ? static_cast<uint16_t>(~field) : 0) << "the compensation";
            for (size_t i = 30; i < flow.size(); i++) ASSERT_EQ(flow[i], 0) << "data byte " << i - 28;
        }
    }
}

TEST_F(FlowProbe, WithoutTheOptionProbesStayAsTheyWere) {
    prepare(60, false);
    std::vector<uint8_t> udp = probe(5, 2, 17);
    // Reads as source port 0x8123, destination port 33434 + 5 = 33439 (0x829f), length 40 and
    // checksum 0. The data begin with number 5 and TTL 2, and the two bytes that would hold the
    // compensation are 0.
    EXPECT_EQ(hex_text(udp.data() + 20, 12), "81 23 82 9f 00 28 00 00 05 02 00 00");
    prepare(60, false);
    std::vector<uint8_t> echo = probe(5, 2, 1);
    EXPECT_EQ(hex_text(echo.data() + 28, 4), "00 00 00 00");
}

// Quotes of a flow-stable probe in an ICMP error of l bytes (outer header 20, quote at 28).
class FlowMatch : public RecordsTest {
  protected:
    void SetUp() override {
        // The base set-up runs first, so the fields below are written on top of whatever it
        // leaves.
        RecordsTest::SetUp();
        state.flow_stable = 1;
        state.ident = probe_ident;
        from_.sin_family = AF_INET;
        from_.sin_addr.s_addr = htonl(0x0a000001);
    }
    std::span<uint8_t> area() { return {state.ReplyPacket, sizeof state.ReplyPacket}; }
    void error_header(uint8_t type, uint8_t code, uint8_t protocol) {
        // Clearing the whole area keeps a field of the previous case from deciding the next one.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        // 0x45 is IPv4 with a 20-byte header. That puts the ICMP header at 20, the quoted IP
        // header at 28, its TTL and protocol at 36 and 37, and the quoted UDP or ICMP header at
        // 48.
        write_u8(area(), 0, 0x45);
        write_u8(area(), 20, type);
        write_u8(area(), 21, code);
        write_u8(area(), 28, 0x45);
        write_u8(area(), 36, 1);
        write_u8(area(), 37, protocol);
    }
    void quote_udp(uint16_t source, uint16_t destination, uint16_t checksum) {
        // Must come before the writes below, since it wipes the buffer.
        error_header(11, 0, 17);
        write_be16(area(), 48, source);
        write_be16(area(), 50, destination);
        write_be16(area(), 54, checksum);
    }
    void quote_echo(uint16_t checksum, uint16_t ident, uint16_t seq) {
        error_header(11, 0, 1);
        write_u8(area(), 48, 8);
        write_be16(area(), 50, checksum);
        // Identifier and sequence are written in host order, as the echo probes carry them, while
        // the checksum is big-endian.
        write_host16(area(), 52, ident);
        write_host16(area(), 54, seq);
    }
    // In these tests -1 means the error quotes probe seq and 0 means it is not taken. The length
    // counts from the outer IP header.
    int match(int length, int seq, int protocol) {
        return match_reply(state.ReplyPacket, length, &from_, seq, protocol);
    }
    // The replies crafted next arrive a second after the probes were sent, as answers do.
    void arrive_after_the_sends() {
        gettimeofday(&state.reply_arrival, nullptr);
        state.reply_arrival.tv_sec += 1;
    }
    sockaddr_in from_{};
};

TEST_F(FlowMatch, UdpQuotesNameTheProbeByTheirChecksum) {
    const struct {
        const char* what;
        uint16_t source, destination, checksum;
        int length;
        int expected;
    } cases[] = {
        {"the probe's flow and checksum", probe_ident, 33434, 7, 56, -1},
        {"the checksum of the probe before: a late reply", probe_ident, 33434, 6, 56, 0},
        {"the classic probe 7 of the same identifier: another flow", probe_ident, 33441, 7, 56, 0},
        {"another run's identifier", 0x8124, 33434, 7, 56, 0},
        {"a quote that ends before the checksum (Q + 15 = L)", probe_ident, 33434, 7, 55, 0},
        {"a quote that ends right after it (Q + 16 = L)", probe_ident, 33434, 7, 56, -1},
    };
    // Length 56 just covers the quoted checksum at 54 and 55, while 55 cuts off its low byte. In
    // the classic case the checksum 7 is right and the port 33441 alone rules the quote out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quote_udp(c.source, c.destination, c.checksum);
        EXPECT_EQ(match(c.length, 7, 17), c.expected);
    }
    quote_udp(probe_ident, 33434, 0xffff);
    EXPECT_EQ(match(56, 65535, 17), -1) << "sequence 65535 is checksum 0xffff";
    quote_udp(probe_ident, 33434, 0);
    // Number 65536 maps to checksum 1, but its low 16 bits are 0. Comparing the quote with the
    // truncated number would take it wrongly.
    EXPECT_EQ(match(56, 65536, 17), 0) << "no probe carries checksum 0";
}

TEST_F(FlowMatch, EchoQuotesNeedTheRunsChecksum) {
    allocate_probe_buffer(60);
    state.send_socket = -1;
    // A probe is built first so that the run's checksum can be read from the packet itself. Each
    // refused quote below then changes one field of the accepted one.
    transmit_probe(3, 1, 1);
    arrive_after_the_sends();
    uint16_t checksum = read_be16(std::span<const uint8_t>(state.ProbePacket, 60), 22);
    quote_echo(checksum, probe_ident, 3);
    EXPECT_EQ(match(56, 3, 1), -1);
    quote_echo(checksum, probe_ident, 2);
    EXPECT_EQ(match(56, 3, 1), 0) << "another probe of the run";
    quote_echo(static_cast<uint16_t>(checksum + 1), probe_ident, 3);
    EXPECT_EQ(match(56, 3, 1), 0) << "another flow";
    quote_echo(checksum, 0x8124, 3);
    EXPECT_EQ(match(56, 3, 1), 0) << "another run";
}

TEST_F(FlowMatch, ParallelModeFilesARepliesByTheQuotedChecksum) {
    settings.start_ttl = 1;
    settings.max_ttl = 4;
    settings.nprobes = 3;
    state.spray_mode = 1;
    state.send_socket = -1;
    state.lowest_unreach_ttl = 513;
    allocate_probe_buffer(60);
    // Numbers 1 to 12 go out three to a TTL, so number n belongs to TTL (n - 1) / 3 + 1: 5 gives 2
    // and 12 gives 4.
    for (uint32_t ttl = 1; ttl <= 4; ttl++)
        for (int i = 0; i < 3; i++) transmit_probe(++state.sequence, ttl, 17);
    arrive_after_the_sends();
    const struct {
        const char* what;
        uint16_t destination, checksum;
        int l;
        int filed_ttl;  // 0: not filed
    } cases[] = {
        {"checksum 5 is probe 5, TTL 2", 33434, 5, 36, 2},
        {"checksum 12 is probe 12, TTL 4", 33434, 12, 36, 4},
        {"checksum 13 names no probe sent", 33434, 13, 36, 0},
        {"checksum 0xffff (the search's number) is beyond the run", 33434, 0xffff, 36, 0},
        {"another flow of the identifier", 33439, 5, 36, 0},
        {"a quote that ends before the checksum", 33434, 5, 35, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so that a bit set by an earlier reply can't pass for this one's.
        state.answered_ttls = 0;
        quote_udp(probe_ident, c.destination, c.checksum);
        // The length here leaves out the outer IP header: 36 is 56 - 20, and 35 ends inside the
        // checksum. The result is false whether or not the reply is filed, so filing shows in
        // answered_ttls, where TTL 2 sets bit 2, value 4.
        EXPECT_FALSE(record_spray_reply(17, 11, 28, 20, c.l, in_addr{htonl(0x0a000001)}));
        EXPECT_EQ(state.answered_ttls, c.filed_ttl ? 1u << c.filed_ttl : 0u);
    }
}

}  // namespace
