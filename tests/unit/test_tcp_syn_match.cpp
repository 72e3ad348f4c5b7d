// Answers to TCP SYN probes: which of the destination's segments answer the probe
// waited for, which ICMP errors quote it, and the markers they print.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <vector>

#include "cli/privilege.h"
#include "cli/wire.h"
#include "reply/markers.h"
#include "reply/reply_filter.h"
#include "reply/stamps.h"
#include "reply/match.h"
#include "reply/tcp_syn_match.h"
#include "records_fixture.h"
#include "filter_pair.h"

namespace {

// One number serves two matches: with -k it is the probe's TCP source port, without -k it is the
// identifier expected in the quoted IP ID.
const uint16_t ident = 0x8123;
const uint32_t base = 0xfffffff0;  // the numbers of probes 16 and on wrap past zero
const uint32_t destination = 0xc6130201;
const int probe_seq = 20;  // the probe waited for

// Holds the state of one -k run waiting for probe 20, whose sequence number is base + 20 = 4 after
// the wrap. Cases change single fields of this state or of the datagram, so a changed result
// points at the field that caused it.
class TcpSynMatch : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        state.ident = ident;
        state.syn_port = 443;
        state.syn_sequence_base = base;
        state.destination.sin_addr.s_addr = htonl(destination);
        state.source4.s_addr = htonl(0xc6120001);
        // 20 bytes of IP header and 24 of TCP header with no payload; a case with payload adds its
        // bytes to this.
        state.packet_size = 44;
        state.sequence = probe_seq;
    }

    // Puts the datagram into state.ReplyPacket and returns what match_reply makes of it. A length
    // of -2 stands for the real size, so that -1 can still be passed on as a failed receive. The
    // bytes must fit into ReplyPacket, since nothing here checks their size.
    int match(const std::vector<uint8_t>& bytes, int length = -2) {
        // Clears what a longer datagram of an earlier case left behind, so a short one is not
        // completed by old bytes.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        memcpy(state.ReplyPacket, bytes.data(), bytes.size());
        // The sender address stays zero in every case, so the address cases differ only in the IP
        // header inside the datagram.
        sockaddr_in from{};
        int code = 0;
        Outcome o = run_captured([&] {
            code = match_reply(state.ReplyPacket, length == -2 ? static_cast<int>(bytes.size()) : length, &from,
                               probe_seq, IPPROTO_TCP);
        });
        EXPECT_EQ(o.err, "");
        return code;
    }
};

// The defaults describe a SYN-ACK that does answer probe 20, so each case names only the fields in
// which it departs from that.
struct Segment {
    uint32_t from = destination;
    uint16_t source_port = 443, destination_port = ident;
    uint8_t flags = 0x12;  // SYN, ACK
    // A SYN takes up one sequence number, so the answer to number 4 acknowledges 5.
    uint32_t acknowledged = base + probe_seq + 1;
    // Length of the outer IP header in bytes, a multiple of 4 because the header states it in
    // 32-bit words.
    int h = 20;
};

std::vector<uint8_t> segment(const Segment& s) {
    std::vector<uint8_t> d(s.h + 24, 0);
    // Version 4 and the header length in words: 20 bytes give 0x45, 24 bytes with options give
    // 0x46.
    write_u8(d, 0, static_cast<uint8_t>(0x40 | s.h / 4));
    write_u8(d, 8, 64);
    write_u8(d, 9, IPPROTO_TCP);
    write_be32(d, 12, s.from);
    write_be32(d, 16, 0xc6120001);
    write_be16(d, s.h, s.source_port);
    write_be16(d, s.h + 2, s.destination_port);
    write_be32(d, s.h + 4, 0x5eed0001);
    write_be32(d, s.h + 8, s.acknowledged);
    // The data offset is 6 words, which makes the TCP header the 24 bytes reserved for it above.
    write_u8(d, s.h + 12, 0x60);
    write_u8(d, s.h + 13, s.flags);
    return d;
}

struct SegmentCase {
    const char* what;
    Segment segment;
    int payload;  // bytes behind the probe's TCP header
    int code;
};

TEST_F(TcpSynMatch, DestinationSegmentsAnswerOnlyTheirOwnProbe) {
    // The unsigned sum wraps: 0xfffffff0 + 20 is 4. A plain SYN is therefore acknowledged by 5,
    // and one with 956 bytes of payload by 5 or by 5 + 956 = 961.
    const uint32_t own = base + probe_seq;
    const SegmentCase cases[] = {
        {"a SYN-ACK acknowledging the SYN: open", {}, 0, reply_tcp_open},
        {"a reset with ACK acknowledging the SYN: closed", {.flags = 0x14}, 0, reply_tcp_closed},
        {"a reset acknowledging the SYN and its payload: closed", {.flags = 0x14, .acknowledged = own + 1 + 956}, 956,
         reply_tcp_closed},
        {"a SYN-ACK acknowledging the payload too: open", {.acknowledged = own + 1 + 956}, 956, reply_tcp_open},
        {"an outer header with options", {.h = 24}, 0, reply_tcp_open},
        {"a SYN-ACK for the probe before: a late answer", {.acknowledged = own}, 0, 0},
        {"a SYN-ACK for the probe after", {.acknowledged = own + 2}, 0, 0},
        {"an acknowledgment of payload the probe did not carry", {.acknowledged = own + 1 + 956}, 0, 0},
        {"from another address", {.from = 0xc6130202}, 0, 0},
        {"from another port", {.source_port = 444}, 0, 0},
        {"to another port (another run)", {.destination_port = 0x8124}, 0, 0},
        {"a reset without ACK", {.flags = 0x04}, 0, 0},
        {"a SYN without ACK (a simultaneous open)", {.flags = 0x02}, 0, 0},
        {"an ACK alone", {.flags = 0x10}, 0, 0},
        {"a FIN with ACK", {.flags = 0x11}, 0, 0},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The payload a segment may acknowledge follows from the packet size: 44 + 956 = 1000 lets
        // 961 pass, while the same 961 is refused at size 44.
        state.packet_size = 44 + c.payload;
        EXPECT_EQ(match(segment(c.segment)), c.code);
    }
}

TEST_F(TcpSynMatch, ASegmentThatCameBeforeTheSendIsForeign) {
    state.send_socket = -1;
    // Records the clock as the probe's send time without sending anything, which gives the arrival
    // times below something to be compared with.
    stamp_before_send(probe_seq);
    timeval sent = probe_send_time(probe_seq);
    // Equality has to count as an answer, because both times are cut to microseconds and a fast
    // reply can share the microsecond of its send.
    state.reply_arrival = sent;
    EXPECT_EQ(match(segment({})), reply_tcp_open) << "at the send's microsecond";
    state.reply_arrival.tv_sec = sent.tv_sec - 1;
    EXPECT_EQ(match(segment({})), 0) << "a second before it";
}

TEST_F(TcpSynMatch, ShortSegmentsAndFailedReceivesAreNoAnswer) {
    // The segment is 44 bytes long, and match copies all of them whatever length it is given. At
    // 39 the missing TCP byte is thus still in the buffer, and only the length can refuse it. At
    // 40 the fixed 20 bytes are enough, although the data offset speaks of 24.
    std::vector<uint8_t> bytes = segment({});
    EXPECT_EQ(match(bytes, 39), 0) << "the TCP header ends beyond the datagram";
    EXPECT_EQ(match(bytes, 40), reply_tcp_open) << "20 bytes of TCP header suffice";
    EXPECT_EQ(match(bytes, -1), 0) << "a failed receive";
}

// An ICMP error at 20 quoting a SYN probe with the given ports and sequence number;
// quote is the bytes behind the quoted 20-byte header.
std::vector<uint8_t> quoting(uint8_t type, uint8_t code, uint32_t sequence, int quote = 8, uint16_t port = 443,
                             uint16_t source_port = ident, uint8_t protocol = IPPROTO_TCP) {
    // The outer IP header lies at 0, the ICMP header at 20, the quoted IP header at 28 and the
    // quoted TCP bytes at 48; with the default quote that makes 56 bytes.
    std::vector<uint8_t> d(20 + 8 + 20 + quote, 0);
    write_u8(d, 0, 0x45);
    write_u8(d, 9, IPPROTO_ICMP);
    write_u8(d, 20, type);
    write_u8(d, 21, code);
    write_u8(d, 28, 0x45);
    write_u8(d, 28 + 8, 1);
    write_u8(d, 28 + 9, protocol);
    write_be32(d, 28 + 12, 0xc6120001);  // from the run's source to its destination
    write_be32(d, 28 + 16, destination);
    std::vector<uint8_t> tcp(8, 0);
    write_be16(tcp, 0, source_port);
    write_be16(tcp, 2, port);
    write_be32(tcp, 4, sequence);
    // A quote shorter than 8 cuts the TCP fields off: 4 leaves the two ports, 1 only the first
    // byte of the source port. Beyond 8 the bytes stay zero.
    for (int i = 0; i < quote && i < 8; i++) d[48 + i] = tcp[i];
    return d;
}

// d with the quoted address at offset at of the quoted header (12 source, 16 destination) set to address.
std::vector<uint8_t> readdressed(std::vector<uint8_t> d, int at, uint32_t address) {
    write_be32(d, 28 + at, address);
    return d;
}

// The expected code is -1 for time exceeded, the ICMP code plus one for an unreachable (1 gives 2,
// 13 gives 14), and 0 for no answer. The added one keeps unreachable code 0 apart from no answer.
struct QuoteCase {
    const char* what;
    std::vector<uint8_t> datagram;
    int code;
};

TEST_F(TcpSynMatch, ErrorsAnswerWhenTheyQuoteTheProbe) {
    const uint32_t own = base + probe_seq;
    const QuoteCase cases[] = {
        {"time exceeded quoting ports and number", quoting(11, 0, own), -1},
        {"host unreachable quoting them", quoting(3, 1, own), 2},
        {"administratively prohibited", quoting(3, 13, own), 14},
        {"a quote of the whole header", quoting(11, 0, own, 24), -1},
        {"a quote of the probe before (late)", quoting(11, 0, own - 1), 0},
        {"a quote of another run's port", quoting(11, 0, own, 8, 80), 0},
        {"a quote of another source port", quoting(11, 0, own, 8, 443, 0x8124), 0},
        {"a quote of the ports alone, without the number", quoting(11, 0, own, 4), 0},
        {"a quote of UDP", quoting(11, 0, own, 8, 443, ident, IPPROTO_UDP), 0},
        {"reassembly time exceeded", quoting(11, 1, own), 0},
        {"a quote to another destination", readdressed(quoting(11, 0, own), 16, 0xc6130202), 0},
        {"a quote from another source", readdressed(quoting(11, 0, own), 12, 0xc6120002), 0},
    };
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(match(c.datagram), c.code);
    }
}

// Whether the kernel lets bytes through the ICMP socket's filter for protocol 6.
bool filter_passes(const std::vector<uint8_t>& bytes) {
    // The filter is attached anew for each call, so a test can change state.syn_port between calls
    // and see the filter that follows from it.
    return passes_filter([](int fd) { return attach_reply_filter(fd, IPPROTO_TCP, ident); }, bytes);
}

// The filter looks at less than match_reply does, but must not drop an error that match_reply
// would accept; the first quote is therefore put through both.
TEST_F(TcpSynMatch, IcmpFilterPassesErrorsAboutThisRunsSynProbesOnly) {
    const uint32_t own = base + probe_seq;
    EXPECT_TRUE(filter_passes(quoting(11, 0, own)));
    EXPECT_EQ(match(quoting(11, 0, own)), -1);
    EXPECT_TRUE(filter_passes(quoting(3, 13, own)));
    EXPECT_FALSE(filter_passes(quoting(11, 0, own, 8, 443, 0x8124))) << "another source port";
    EXPECT_FALSE(filter_passes(quoting(11, 0, own, 1))) << "a quote cut inside the source port";
    EXPECT_FALSE(filter_passes(quoting(11, 0, own, 8, 443, ident, IPPROTO_UDP))) << "a quote of UDP";
    // Without -k a protocol-6 probe is a bare header, known by the identifier in its
    // IP ID and the zeros behind it, not by ports and a number.
    state.syn_port = 0;
    // Ports and number are all zero here, so the 8 bytes behind the quoted header are zero, and
    // the identifier goes into the quoted IP ID at 28 + 4.
    std::vector<uint8_t> bare = quoting(11, 0, 0, 8, 0, 0);
    write_be16(bare, 28 + 4, ident);
    EXPECT_TRUE(filter_passes(bare));
    std::vector<uint8_t> syn = quoting(11, 0, own);
    // With the right IP ID in place, only the nonzero ports and number behind the header are left
    // to make the filter refuse this quote.
    write_be16(syn, 28 + 4, ident);
    EXPECT_FALSE(filter_passes(syn));
}

TEST_F(TcpSynMatch, WithoutKAnotherProtocol6ProbeStaysABareHeader) {
    state.syn_port = 0;
    // The identifier in the quoted IP ID and zeros behind the header, or a 20-byte
    // quote alone; a SYN probe's quote is no answer to it.
    std::vector<uint8_t> bare = quoting(11, 0, 0, 8, 0, 0), header_alone = quoting(11, 0, 12345, 0);
    write_be16(bare, 28 + 4, ident);
    write_be16(header_alone, 28 + 4, ident);
    // Neither quote carries a probe number, and the identifier alone ties them to the run. In
    // header_alone the 12345 is never written, because a quote of 0 bytes copies nothing.
    EXPECT_EQ(match(bare), -1);
    EXPECT_EQ(match(header_alone), -1);
    EXPECT_EQ(match(quoting(11, 0, base + probe_seq)), 0);
}

TEST_F(TcpSynMatch, MarkersOpenAndClosedCountAsReached) {
    struct {
        int code;
        const char* printed;
    } cases[] = {{reply_tcp_open, " [open]"}, {reply_tcp_closed, " [closed]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // The counters add up across calls, so each case starts them from zero to see its own
        // single increment.
        state.reached_count = 0;
        state.unreachable_count = 0;
        state.last_tos = 0;
        // A TOS byte where an error would quote one: no TOS note for a segment.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        state.ReplyPacket[0] = 0x45;
        // Offset 29 is 20 + 8 + 1, the TOS byte of a quoted header. A destination's segment quotes
        // nothing, so this value must reach neither the output nor last_tos.
        state.ReplyPacket[29] = 0x20;
        Outcome o = run_captured([&] { print_markers(state.ReplyPacket, c.code); });
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(state.reached_count, 1);
        EXPECT_EQ(state.unreachable_count, 0);
        EXPECT_EQ(state.last_tos, 0);
    }
}

TEST_F(TcpSynMatch, DumpForACallerWhoIsNotRootShowsOnlyOwnProbes) {
    state.unprivileged_caller = 1;
    // Replaces the fixture's 20, so the numbers sent so far run from base + 0 to base + 3. Unlike
    // match_reply, which wants the one probe waited for, the dump accepts the whole range, and the
    // cases test both of its ends and the number just outside each.
    state.sequence = 3;
    auto allowed = [](const std::vector<uint8_t>& d) {
        return dump_allowed(std::span<const uint8_t>(d.data(), d.size()), 20, static_cast<int>(d.size()) - 20,
                            IPPROTO_TCP);
    };
    EXPECT_TRUE(allowed(quoting(11, 0, base + 0))) << "the interface-MTU search";
    EXPECT_TRUE(allowed(quoting(11, 0, base + 3))) << "the last probe sent";
    EXPECT_FALSE(allowed(quoting(11, 0, base + 4))) << "a number not sent yet";
    EXPECT_FALSE(allowed(quoting(11, 0, base - 1))) << "below the base";
    EXPECT_FALSE(allowed(quoting(11, 0, base + 1, 8, 80))) << "another destination port";
    EXPECT_FALSE(allowed(quoting(11, 0, base + 1, 8, 443, 0x8124))) << "another source port";
    EXPECT_FALSE(allowed(quoting(11, 0, base + 1, 4))) << "a quote without the number";
}

}  // namespace
