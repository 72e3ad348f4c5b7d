// ICMPv6 replies: which answer the probe waited for, by quoted addresses, next
// header, hop limit and ports or echo fields; the markers and counts they give;
// the Packet Too Big branch; the MPLS extension behind the RFC 4884 length.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "cli/wire.h"
#include "reply/markers6.h"
#include "reply/match6.h"
#include "reply/mpls.h"
#include "records_fixture.h"

namespace {

// Each test fills the shared reply buffer in state, then hands it to match_reply6 or to the
// printers. SetUp gives the run its identity (source, destination, identifier), and put_error
// copies that same identity into the quote, so an unmodified quote matches and a test has to spoil
// just one field to be refused.
class Match6 : public RecordsTest {
  protected:
    // The base set-up goes first, so nothing it does to state can overwrite the values set here.
    // from_ starts as an address other than the destination, that is, a router on the way; a test
    // that needs the destination to answer must change it.
    void SetUp() override {
        RecordsTest::SetUp();
        inet_pton(AF_INET6, "2001:db8::7", &state.source6);
        inet_pton(AF_INET6, "2001:db8:1:2::1", &state.destination6.sin6_addr);
        inet_pton(AF_INET6, "2001:db8:1:1::1", &from_.sin6_addr);
        state.ident = 0x8123;
        state.reply_hop_limit = 64;
    }
    // An ICMPv6 error of type and code quoting a probe of protocol with sequence seq;
    // returns its length.
    int put_error(int type, int code, int protocol, int seq, int quoted_hops = 1) {
        // Clearing the whole buffer removes what an earlier case left. It also supplies the zeros
        // behind the quoted header for protocols other than UDP and ICMPv6, for which nothing is
        // written at offset 48.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        std::span<uint8_t> a(state.ReplyPacket, sizeof state.ReplyPacket);
        write_u8(a, 0, static_cast<uint8_t>(type));
        write_u8(a, 1, static_cast<uint8_t>(code));
        // The quoted IPv6 header starts at 8, behind the ICMPv6 header. This word is version 6
        // with traffic class and flow label 0, so byte 8 holds 0x60. Next header follows at 8 + 6
        // = 14, hop limit at 15, source at 16 and destination at 32.
        write_be32(a, 8, 6u << 28);
        write_u8(a, 14, static_cast<uint8_t>(protocol));
        write_u8(a, 15, static_cast<uint8_t>(quoted_hops));
        write_bytes(a, 16, &state.source6, 16);
        write_bytes(a, 32, &state.destination6.sin6_addr, 16);
        if (protocol == IPPROTO_UDP) {
            write_be16(a, 48, state.ident);
            // The probe number travels in the destination port: probe 5 is quoted as settings.port
            // + 5.
            write_be16(a, 50, static_cast<uint16_t>(settings.port + seq));
        } else if (protocol == IPPROTO_ICMPV6) {
            write_u8(a, 48, 128);
            // The echo fields use write_host16 where the ports use write_be16; the two must not be
            // interchanged, since the matcher is expected to find identifier and sequence exactly
            // as stored here.
            write_host16(a, 52, state.ident);
            write_host16(a, 54, static_cast<uint16_t>(seq));
        }
        // ICMPv6 header, quoted IPv6 header and the first 8 bytes behind it: 56 bytes, so the
        // quote ends just before offset 56.
        return 8 + 40 + 8;
    }
    int match(int length, int seq, int protocol) {
        return match_reply6(state.ReplyPacket, length, &from_, seq, protocol);
    }
    sockaddr_in6 from_{};
};

// The reply is always matched against probe 5, while seq_quoted is what the packet carries. A
// wanted 0 means no answer to this probe, -1 is time exceeded, and an unreachable gives its code
// plus one, so code 4 becomes 5 and code 0 stays distinct from no answer. Protocol 6 matches
// despite a seq_quoted of 99 because put_error writes no sequence for it.
TEST_F(Match6, AnswersAndRefusals) {
    struct Case {
        const char* what;
        int type, code, protocol, seq_quoted, want;
    } cases[] = {
        {"time exceeded in transit quoting the probe", 3, 0, 17, 5, -1},
        {"unreachable 4 from the destination: port unreachable", 1, 4, 17, 5, 5},
        {"unreachable 1: administratively prohibited", 1, 1, 17, 5, 2},
        {"Packet Too Big", 2, 0, 17, 5, reply6_packet_too_big},
        {"parameter problem 1: unrecognised next header", 4, 1, 47, 5, reply6_parameter_problem},
        {"parameter problem 0 answers nothing", 4, 0, 47, 5, 0},
        {"time exceeded in reassembly answers nothing", 3, 1, 17, 5, 0},
        {"a quote of the previous probe", 3, 0, 17, 4, 0},
        {"an echo probe's time exceeded", 3, 0, 58, 5, -1},
        {"an echo probe quoted with another sequence", 3, 0, 58, 6, 0},
        {"another protocol: a quote of its header and zeros", 3, 0, 6, 99, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int length = put_error(c.type, c.code, c.protocol, c.seq_quoted);
        EXPECT_EQ(match(length, 5, c.protocol), c.want);
    }
}

TEST_F(Match6, QuoteMustNameThisRunsProbe) {
    // The unmodified packet is matched first, so that each refusal below can only come from the
    // one byte changed.
    int length = put_error(3, 0, 17, 1);
    EXPECT_EQ(match(length, 1, 17), -1);
    struct Change {
        const char* what;
        size_t offset;
        uint8_t value;
    } changes[] = {
        {"another source", 31, 0x99},
        {"another destination", 47, 0x99},
        {"another next header", 14, 6},
        {"hop limit 0: the interface search", 15, 0},
        {"another identifier", 49, 0x24},
        {"not version 6", 8, 0x40},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        // The packet is rebuilt for each case; otherwise the previous spoiled byte would remain
        // and cause the refusal by itself. The offsets hit single bytes: 49 is the low byte of
        // identifier 0x8123, and 0x40 at 8 turns version 6 into 4.
        put_error(3, 0, 17, 1);
        state.ReplyPacket[c.offset] = c.value;
        EXPECT_EQ(match(length, 1, 17), 0);
    }
    put_error(3, 0, 17, 1);
    // With 51 bytes the quote has its full IPv6 header but only 3 bytes behind it, which cuts the
    // destination port at 50 and 51 in half.
    EXPECT_EQ(match(51, 1, 17), 0) << "a quote that ends before the ports";
    EXPECT_EQ(match(7, 1, 17), 0) << "shorter than an ICMPv6 header";
}

TEST_F(Match6, AnotherProtocolsQuoteMustHoldZerosBehindTheHeader) {
    int length = put_error(3, 0, 6, 1);
    EXPECT_EQ(match(length, 1, 6), -1);
    state.ReplyPacket[48] = 0xc3;  // a local user's TCP segment: its source port
    EXPECT_EQ(match(length, 1, 6), 0);
    put_error(3, 0, 6, 1);
    state.ReplyPacket[56] = 0xff;  // beyond the first 8 bytes: not compared
    // The length grows by 8 so that byte 56 counts as received; with the old length the test would
    // not show that the byte is ignored.
    EXPECT_EQ(match(length + 8, 1, 6), -1);
}

TEST_F(Match6, EchoReplyAnswersTheEchoProbe) {
    memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
    std::span<uint8_t> a(state.ReplyPacket, sizeof state.ReplyPacket);
    write_u8(a, 0, 129);
    write_host16(a, 4, state.ident);
    write_host16(a, 6, 3);
    EXPECT_EQ(match(8, 3, IPPROTO_ICMPV6), 0) << "from a router: someone else's echo request with our numbers";
    // From here the sender is the probed destination, which an echo reply needs, unlike an error,
    // which any router may send. The cases after this line depend on it.
    from_.sin6_addr = state.destination6.sin6_addr;
    EXPECT_EQ(match(8, 3, IPPROTO_ICMPV6), reply6_echo_reply);
    EXPECT_EQ(match(8, 4, IPPROTO_ICMPV6), 0);
    EXPECT_EQ(match(8, 3, IPPROTO_UDP), 0) << "while probing with UDP";
    // With a sequence base (an identifier that could not be held) the field is the
    // probe's number plus the base.
    state.echo_sequence_base = 0x4000;
    // The field still holds 3, but with the base the probe's number 3 is expected as 0x4000 + 3 =
    // 0x4003.
    EXPECT_EQ(match(8, 3, IPPROTO_ICMPV6), 0);
    write_host16(a, 6, 0x4003);
    EXPECT_EQ(match(8, 3, IPPROTO_ICMPV6), reply6_echo_reply);
}

// A bare probe of another protocol has nothing of the run's own but its random flow
// label: a quote that differs from the probe in exactly one tested field is refused.
TEST_F(Match6, ABareProbesQuoteMustCarryTheRunsFlowLabel) {
    state.flow_label = 0xa5c3e;
    struct Change {
        const char* what;
        size_t offset;
        uint8_t value;
    } changes[] = {
        {"as sent", 0, 3},
        {"another flow label (another run's bare probe)", 11, 0x3f},
        {"no flow label", 9, 0x00},
        {"another source", 31, 0x99},
        {"another destination", 47, 0x99},
        {"another next header", 14, 6},
        {"a port behind the header", 49, 0x50},
    };
    // The row with offset 0 writes type 3 over type 3, so it leaves the packet as sent and is the
    // one expected to match. Offset 0 therefore doubles as the mark for the wanted result.
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        int length = put_error(3, 0, 47, 1);
        // put_error leaves the flow label 0, so the first word is written again with it:
        // 0x600a5c3e, whose last byte 0x3e at offset 11 is the one changed to 0x3f.
        write_be32(std::span<uint8_t>(state.ReplyPacket, sizeof state.ReplyPacket), 8, 6u << 28 | state.flow_label);
        state.ReplyPacket[c.offset] = c.value;
        // The label covers bytes 9 to 11 here, so clearing byte 9 alone would give another label,
        // not none.
        if (c.offset == 9) {
            state.ReplyPacket[10] = 0;
            state.ReplyPacket[11] = 0;
        }
        EXPECT_EQ(match(length, 1, 47), c.offset == 0 ? -1 : 0);
    }
}

// The dump of a caller who is not root shows an error about its own probe only as far
// as the quoted IPv6 header and the 8 bytes behind it; what a router quoted beyond
// (another user's payload behind our numbers) stays unseen. Root sees it all.
TEST_F(Match6, DumpOfACallerWhoIsNotRootEndsBehindTheQuotedHeaderAnd8Bytes) {
    for (int unprivileged : {1, 0}) {
        SCOPED_TRACE(unprivileged ? "not root" : "root");
        state.verbose = 1;
        state.unprivileged_caller = unprivileged;
        put_error(3, 0, 17, 4);  // a late reply to probe 4
        std::span<uint8_t> a(state.ReplyPacket, sizeof state.ReplyPacket);
        // The filler begins at 56, the first byte behind the quoted header and its 8 bytes, so
        // finding it in the output means the dump went too far. The search text has the bytes of
        // each word reversed, as the dump prints them.
        for (int i = 56; i < 200; i += 4) write_be32(a, static_cast<size_t>(i), 0xe1c3a597);
        Outcome o = run_captured([&] { EXPECT_EQ(match(200, 5, 17), 0); });
        EXPECT_EQ(o.err.find("97a5c3e1") == std::string::npos, unprivileged == 1) << o.err;
        // Offset 52 is the last word still allowed and must appear for both callers, which shows
        // that the dump is cut at the limit and not dropped. The full length of 200 is reported
        // either way.
        EXPECT_NE(o.err.find("\n52: x"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("\n60: x") == std::string::npos, unprivileged == 1) << o.err;
        EXPECT_NE(o.err.find("200 bytes from"), std::string::npos) << o.err;
    }
}

// Codes are those match_reply6 returns, thus the ICMPv6 code plus one: 8 prints as !7 and 256 as
// !255. A case counts either as reached or as unreachable, never both, and time exceeded as
// neither.
TEST_F(Match6, MarkersAndCounts) {
    struct Case {
        const char* what;
        int code, hop_limit;
        const char* printed;
        int reached, unreachable;
    } cases[] = {
        {"time exceeded", -1, 64, "", 0, 0},
        {"no route", 1, 64, " !N", 0, 1},
        {"reject route", 7, 64, " !N", 0, 1},
        {"administratively prohibited", 2, 64, " !A", 0, 1},
        {"source policy failed", 6, 64, " !A", 0, 1},
        {"beyond scope", 3, 64, " !H", 0, 1},
        {"address unreachable", 4, 64, " !H", 0, 1},
        {"port unreachable", 5, 64, "", 1, 0},
        {"port unreachable arriving with hop limit 1", 5, 1, " !", 1, 0},
        {"unrecognised next header", reply6_parameter_problem, 64, " !P", 1, 0},
        {"echo reply", reply6_echo_reply, 64, "", 1, 0},
        {"Packet Too Big without -M", reply6_packet_too_big, 64, " !F", 0, 1},
        {"unreachable code 7 prints its code and counts", 8, 64, " !7", 0, 1},
        {"unreachable code 8 prints its code", 9, 64, " !8", 0, 1},
        {"unreachable code 255 prints its code", 256, 64, " !255", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counts add up in state, so without a reset the expected 0 or 1 would hold only for
        // the first case.
        reset_records();
        put_error(3, 0, 17, 1);
        state.reply_hop_limit = c.hop_limit;
        Outcome o = run_captured([&] { print_markers6(state.ReplyPacket, c.code); });
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(state.reached_count, c.reached);
        EXPECT_EQ(state.unreachable_count, c.unreachable);
    }
}

TEST_F(Match6, TrafficClassNote) {
    put_error(3, 0, 17, 1);
    // The traffic class straddles two bytes: the low half of byte 8 is 2 and the high half of byte
    // 9 is 0, giving 0x20. The high half of byte 8 must stay 6, the version.
    state.ReplyPacket[8] = 0x62;  // traffic class 0x20 = 32
    state.ReplyPacket[9] = 0x00;
    EXPECT_EQ(run_captured([] { print_markers6(state.ReplyPacket, -1); }).out, " (TOS=32!)");
    // The same packet again, with no reset between: the note depends on what the previous call
    // left in state.
    EXPECT_EQ(run_captured([] { print_markers6(state.ReplyPacket, -1); }).out, "") << "once per change";
}

// The reported MTU is raised to at least 1280, the IPv6 minimum, and then must be below the
// current packet size to be pending. So 576 against 1500 gives 1280, but 1000 against 1280 gives
// 1280 again, no reduction, and prints !M> with nothing pending.
TEST_F(Match6, PacketTooBigUnderPathMtuDiscovery) {
    struct Case {
        uint32_t mtu;
        int size;
        const char* printed;
        int pending;
    } cases[] = {
        {1400, 1500, " !M=1400", 1400},
        {576, 1500, " !M=1280", 1280},
        {0, 1500, " !M=1280", 1280},
        {1500, 1500, " !M>", 0},
        {1000, 1280, " !M>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mtu);
        reset_records();
        state.mtu_discovery = 1;
        state.packet_size = c.size;
        put_error(2, 0, 17, 1);
        write_be32(std::span<uint8_t>(state.ReplyPacket, 512), 4, c.mtu);
        Outcome o = run_captured([] { print_markers6(state.ReplyPacket, reply6_packet_too_big); });
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(state.pending_mtu, c.pending);
        // With discovery on, Packet Too Big is a step of the search and not a failure; without it
        // the same code prints !F and counts as unreachable.
        EXPECT_EQ(state.unreachable_count, 0);
    }
}

TEST_F(Match6, MplsBehindTheLengthInWords) {
    // A label stack object with label 16, Exp 5, behind a quote of words x 8 bytes.
    auto put = [](int words, int quote_end) {
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        std::span<uint8_t> a(state.ReplyPacket, sizeof state.ReplyPacket);
        write_u8(a, 0, 3);
        // The length byte counts units of 8 bytes: 16 stands for 128 bytes of quote, so the
        // structure begins at 8 + 128 = 136. words and quote_end are separate so that a test can
        // make them disagree.
        write_u8(a, 4, static_cast<uint8_t>(words));
        int e = quote_end;
        write_u8(a, e, 0x20);
        write_be16(a, e + 2, 0xffff);
        write_be16(a, e + 4, 8);
        write_u8(a, e + 6, 1);
        write_u8(a, e + 7, 1);
        // The label is the top 20 bits, 0x00010 = 16. The next half byte 0xb is binary 1011: Exp
        // 101 = 5, then the bottom-of-stack bit. The last byte is the TTL, 1.
        write_bytes(a, e + 8, "\x00\x01\x0b\x01", 4);
        return e + 12;
    };
    int length = put(16, 8 + 128);
    EXPECT_EQ(run_captured([&] { print_mpls_label6(state.ReplyPacket, length); }).out,
              " [MPLS: Label 16 Exp 5]");
    reset_records();
    length = put(20, 8 + 160);
    EXPECT_EQ(run_captured([&] { print_mpls_label6(state.ReplyPacket, length); }).out,
              " [MPLS: Label 16 Exp 5]") << "a longer quote moves the structure";
    reset_records();
    length = put(0, 8 + 128);
    EXPECT_EQ(run_captured([&] { print_mpls_label6(state.ReplyPacket, length); }).out,
              " [MPLS: Label 16 Exp 5]") << "no length: behind 128 bytes, as for IPv4";
    reset_records();
    // The structure lies at 168 while the length byte points to 136, where the buffer holds zeros,
    // so no label may be printed even though a whole one was received further on.
    put(16, 8 + 160);
    EXPECT_EQ(run_captured([&] { print_mpls_label6(state.ReplyPacket, 8 + 160 + 12); }).out, "")
        << "not where the length says";
}

}  // namespace
