// Answers to TCP SYN probes over IPv6: which ICMPv6 errors quote the probe waited
// for, which of the destination's segments (delivered without their IPv6 header)
// answer it, the markers they print, and the ICMPv6 socket's filter for them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cli/wire.h"
#include "reply/markers6.h"
#include "reply/match6.h"
#include "reply/reply_filter6.h"
#include "reply/stamps.h"
#include "reply/tcp_syn_match.h"
#include "records_fixture.h"
#include "filter_pair.h"

namespace {

const uint16_t ident = 0x8123;
const uint32_t base = 0xfffffff0;  // the numbers of probes 16 and on wrap past zero
const int probe_seq = 20;          // the probe waited for
const uint32_t own = base + probe_seq;

class TcpSynMatch6 : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        state.ident = ident;
        state.syn_port = 443;
        state.syn_sequence_base = base;
        state.packet_size = 64;
        state.sequence = probe_seq;
        inet_pton(AF_INET6, "2001:db8::7", &state.source6);
        inet_pton(AF_INET6, "2001:db8:1:2::1", &state.destination6.sin6_addr);
    }

    // Matches bytes as the datagram last read from the ICMPv6 socket (segment false)
    // or the raw TCP socket, sent by from to the address "to" names.
    int match(const std::vector<uint8_t>& bytes, bool segment, const char* from = "2001:db8:1:2::1",
              const char* to = "2001:db8::7", int length = -2) {
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        memcpy(state.ReplyPacket, bytes.data(), bytes.size());
        state.reply_on_segment_socket = segment;
        inet_pton(AF_INET6, to, &state.reply_destination6);
        sockaddr_in6 sender{};
        sender.sin6_family = AF_INET6;
        inet_pton(AF_INET6, from, &sender.sin6_addr);
        int code = 0;
        Outcome o = run_captured([&] {
            code = match_reply6(state.ReplyPacket, length == -2 ? static_cast<int>(bytes.size()) : length, &sender,
                                probe_seq, IPPROTO_TCP);
        });
        EXPECT_EQ(o.err, "");
        return code;
    }
};

struct Segment {
    uint16_t source_port = 443, destination_port = ident;
    uint8_t flags = 0x12;  // SYN, ACK
    uint32_t acknowledged = own + 1;
};

// The destination's segment as the raw IPv6 socket delivers it: from its TCP header on.
std::vector<uint8_t> segment(const Segment& s) {
    std::vector<uint8_t> d(24, 0);
    write_be16(d, 0, s.source_port);
    write_be16(d, 2, s.destination_port);
    write_be32(d, 4, 0x5eed0001);
    write_be32(d, 8, s.acknowledged);
    write_u8(d, 12, 0x60);
    write_u8(d, 13, s.flags);
    return d;
}

TEST_F(TcpSynMatch6, DestinationSegmentsAnswerOnlyTheirOwnProbe) {
    const struct {
        const char* what;
        Segment segment;
        int payload;  // bytes behind the probe's TCP header
        const char *from, *to;
        int code;
    } cases[] = {
        {"a SYN-ACK acknowledging the SYN: open", {}, 0, "2001:db8:1:2::1", "2001:db8::7", reply_tcp_open},
        {"a reset with ACK: closed", {.flags = 0x14}, 0, "2001:db8:1:2::1", "2001:db8::7", reply_tcp_closed},
        {"a reset acknowledging the SYN and its payload: closed", {.flags = 0x14, .acknowledged = own + 1 + 936},
         936, "2001:db8:1:2::1", "2001:db8::7", reply_tcp_closed},
        {"a SYN-ACK for the probe before: a late answer", {.acknowledged = own}, 0, "2001:db8:1:2::1",
         "2001:db8::7", 0},
        {"an acknowledgment of payload the probe did not carry", {.acknowledged = own + 1 + 936}, 0,
         "2001:db8:1:2::1", "2001:db8::7", 0},
        {"from another port", {.source_port = 444}, 0, "2001:db8:1:2::1", "2001:db8::7", 0},
        {"to another port (another run)", {.destination_port = 0x8124}, 0, "2001:db8:1:2::1", "2001:db8::7", 0},
        {"a reset without ACK", {.flags = 0x04}, 0, "2001:db8:1:2::1", "2001:db8::7", 0},
        {"an ACK alone", {.flags = 0x10}, 0, "2001:db8:1:2::1", "2001:db8::7", 0},
        {"from another address", {}, 0, "2001:db8:1:2::2", "2001:db8::7", 0},
        {"from the destination's IPv4-mapped twin", {}, 0, "::ffff:198.19.2.1", "2001:db8::7", 0},
        {"sent to another address of this host", {}, 0, "2001:db8:1:2::1", "2001:db8::8", 0},
        {"with no destination known (the control message was lost)", {}, 0, "2001:db8:1:2::1", "::", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state.packet_size = 64 + c.payload;
        EXPECT_EQ(match(segment(c.segment), true, c.from, c.to), c.code);
    }
}

TEST_F(TcpSynMatch6, ShortEarlyAndMisplacedSegmentsAreNoAnswer) {
    std::vector<uint8_t> bytes = segment({});
    EXPECT_EQ(match(bytes, true, "2001:db8:1:2::1", "2001:db8::7", 19), 0) << "cut inside the TCP header";
    EXPECT_EQ(match(bytes, true, "2001:db8:1:2::1", "2001:db8::7", 20), reply_tcp_open) << "20 bytes suffice";
    EXPECT_EQ(match(bytes, true, "2001:db8:1:2::1", "2001:db8::7", -1), 0) << "a failed receive";
    EXPECT_EQ(match(bytes, false), 0) << "the same bytes from the ICMPv6 socket are no segment";
    state.send_socket = -1;
    stamp_before_send(probe_seq);
    timeval sent = probe_send_time(probe_seq);
    state.reply_arrival = sent;
    EXPECT_EQ(match(bytes, true), reply_tcp_open) << "at the send's microsecond";
    state.reply_arrival.tv_sec = sent.tv_sec - 1;
    EXPECT_EQ(match(bytes, true), 0) << "a second before it";
}

struct Quote {
    uint8_t type = 3, code = 0;
    uint32_t sequence = own;
    uint16_t source_port = ident, port = 443;
    int quote = 8;  // bytes of the TCP header quoted
    uint8_t next_header = IPPROTO_TCP;
    const char* source = "2001:db8::7";
};

// An ICMPv6 error quoting the IPv6 header of a SYN probe and quote bytes of its TCP header.
std::vector<uint8_t> quoting(const Quote& q) {
    std::vector<uint8_t> d(8 + 40 + 24, 0);
    write_u8(d, 0, q.type);
    write_u8(d, 1, q.code);
    write_be32(d, 8, 6u << 28);
    write_be16(d, 12, 24);
    write_u8(d, 14, q.next_header);
    write_u8(d, 15, 1);
    in6_addr source, destination;
    inet_pton(AF_INET6, q.source, &source);
    inet_pton(AF_INET6, "2001:db8:1:2::1", &destination);
    write_bytes(d, 16, &source, 16);
    write_bytes(d, 32, &destination, 16);
    write_be16(d, 48, q.source_port);
    write_be16(d, 50, q.port);
    write_be32(d, 52, q.sequence);
    write_u8(d, 60, 0x60);
    write_u8(d, 61, 0x02);
    d.resize(8 + 40 + q.quote);
    return d;
}

TEST_F(TcpSynMatch6, ErrorsAnswerWhenTheyQuoteTheProbe) {
    const struct {
        const char* what;
        Quote quote;
        int code;
    } cases[] = {
        {"time exceeded quoting ports and number", {}, -1},
        {"address unreachable quoting them", {.type = 1, .code = 3}, 4},
        {"administratively prohibited", {.type = 1, .code = 1}, 2},
        {"port unreachable from the destination", {.type = 1, .code = 4}, 5},
        {"a quote of the whole segment", {.quote = 24}, -1},
        {"a quote of the probe before (late)", {.sequence = own - 1}, 0},
        {"a quote of another sequence number", {.sequence = own + 0x10000}, 0},
        {"a quote of another destination port", {.port = 80}, 0},
        {"a quote of another source port", {.source_port = 0x8124}, 0},
        {"a quote of the ports alone, without the number", {.quote = 4}, 0},
        {"a quote cut inside the number", {.quote = 7}, 0},
        {"a quote of UDP", {.next_header = IPPROTO_UDP}, 0},
        {"a quote of another source address", {.source = "2001:db8::8"}, 0},
        {"reassembly time exceeded", {.code = 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(match(quoting(c.quote), false, "2001:db8:1:1::1"), c.code);
    }
}

TEST_F(TcpSynMatch6, WithoutKAProtocol6ProbeIsStillABareHeader) {
    // -I 6 over IPv6 sends a bare header: its quote is known by the zeros behind it.
    state.syn_port = 0;
    EXPECT_EQ(match(quoting({.sequence = 0, .source_port = 0, .port = 0}), false, "2001:db8:1:1::1"), -1);
    EXPECT_EQ(match(quoting({}), false, "2001:db8:1:1::1"), 0) << "a SYN's ports are no bare header";
}

TEST_F(TcpSynMatch6, MarkersOfTheDestinationsSegments) {
    const struct {
        int code;
        const char* printed;
    } cases[] = {{reply_tcp_open, " [open]"}, {reply_tcp_closed, " [closed]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        state.reached_count = 0;
        state.last_tos = 0;
        // The bytes of the segment would read as a traffic class: none is noted.
        std::vector<uint8_t> bytes = segment({});
        memcpy(state.ReplyPacket, bytes.data(), bytes.size());
        Outcome o = run_captured([&] { print_markers6(state.ReplyPacket, c.code); });
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(state.reached_count, 1);
    }
}

// Whether the kernel lets bytes through the ICMPv6 socket's filter for a -k run.
bool filter_passes(const std::vector<uint8_t>& bytes, bool dumped_errors = false) {
    return passes_filter(
        [&](int fd) { return attach_reply_filter6(fd, IPPROTO_TCP, ident, state.source6, dumped_errors); }, bytes);
}

TEST_F(TcpSynMatch6, IcmpFilterPassesErrorsAboutThisRunsSynProbesOnly) {
    EXPECT_TRUE(filter_passes(quoting({})));
    EXPECT_TRUE(filter_passes(quoting({.type = 1, .code = 4})));
    EXPECT_FALSE(filter_passes(quoting({.source_port = 0x8124}))) << "another source port";
    EXPECT_FALSE(filter_passes(quoting({.quote = 1}))) << "a quote cut inside the source port";
    EXPECT_FALSE(filter_passes(quoting({.next_header = IPPROTO_UDP}))) << "a quote of UDP";
    EXPECT_FALSE(filter_passes(quoting({.source = "2001:db8::8"}))) << "another source address";
    // Without -k a protocol-6 probe is a bare header: the filter does not ask for ports.
    state.syn_port = 0;
    EXPECT_TRUE(filter_passes(quoting({.sequence = 0, .source_port = 0, .port = 0})));
}

}  // namespace
