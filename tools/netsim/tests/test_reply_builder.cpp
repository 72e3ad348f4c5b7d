// Tests of the reply builder: what each kind of reply holds, byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "hex.h"
#include "packets.h"
#include "reply_builder.h"

using namespace netsim_test;
using netsim::build_reply;
using netsim::ReplyKind;
using netsim::ReplyPlan;
using Bytes = std::vector<uint8_t>;

namespace {

// It differs from both kProber and kTarget, so a reply source equal to it can only have come from
// the plan.
constexpr uint32_t kRouter = 0xc6130301;  // 198.19.3.1

// Sets what an ordinary reply needs and leaves the other fields at ReplyPlan's defaults. Tests
// then change single fields, so each one shows the effect of that field alone.
ReplyPlan plan(ReplyKind kind, int code = 0) {
    ReplyPlan p;
    p.reply = {kind, code};
    p.from = kRouter;
    p.to = kProber;
    p.ip_id = 7;
    return p;
}

// The probe serves both as raw bytes and through its view, so it has to be a datagram that
// view_probe accepts, because view() dereferences the result unchecked.
Bytes reply_to(const Bytes& probe, const ReplyPlan& p) { return build_reply(probe, view(probe), p); }

// The low four bits of the first byte count 4-byte words, so 0x45 puts the message at byte 20 and
// 0x47 at byte 28. The span points into d and must not outlive it.
std::span<const uint8_t> icmp_of(const Bytes& d) { return std::span(d).subspan(4u * (d[0] & 15)); }
// Skips the 8-byte ICMP header. The span runs to the end of the datagram, so it also takes in
// padding and any extension.
std::span<const uint8_t> quote_of(const Bytes& d) { return icmp_of(d).subspan(8); }

// Lines count from one: each getline replaces the text before it, so the last one read is what
// gets parsed.
Bytes capture(int line) {
    std::ifstream in(std::string(NETSIM_SOURCE_DIR) + "/fixtures/mpls-time-exceeded.hex");
    std::string text;
    for (int i = 0; i < line; ++i) std::getline(in, text);
    return *netsim::parse_hex(text);
}

}  // namespace

TEST(ReplyBuilder, ErrorsQuoteTheProbeHeaderAndEightBytes) {
    struct Case {
        const char* what;
        ReplyKind kind;
        int code;
        uint8_t type;
    } cases[] = {
        {"time exceeded in transit", ReplyKind::TimeExceeded, 0, 11},
        {"reassembly time exceeded", ReplyKind::TimeExceeded, 1, 11},
        {"port unreachable", ReplyKind::Unreachable, 3, 3},
        {"administratively prohibited", ReplyKind::Unreachable, 13, 3},
        {"unreachable with code 255", ReplyKind::Unreachable, 255, 3},
    };
    // The probe is 60 bytes long, so a quote of 28 shows that it was cut to its 20-byte header and
    // 8 bytes more.
    Bytes probe = udp_probe(1, 1);
    for (const Case& c : cases) {
        Bytes d = reply_to(probe, plan(c.kind, c.code));
        ASSERT_EQ(d.size(), 20u + 8 + 28) << c.what;
        EXPECT_EQ(d[0], 0x45) << c.what;
        EXPECT_EQ(read_be16(d, 2), d.size()) << c.what;
        EXPECT_EQ(d[8], 64) << c.what << ": default TTL of the reply";
        EXPECT_EQ(d[9], 1) << c.what;
        EXPECT_EQ(read_be32(d, 12), kRouter) << c.what;
        EXPECT_EQ(read_be32(d, 16), kProber) << c.what;
        EXPECT_TRUE(sum_verifies(std::span(d).first(20))) << c.what;
        EXPECT_EQ(icmp_of(d)[0], c.type) << c.what;
        EXPECT_EQ(icmp_of(d)[1], c.code) << c.what;
        // None of the cases is unreachable code 4, the one that puts an MTU into this word.
        EXPECT_EQ(read_be32(icmp_of(d), 4), 0u) << c.what << ": unused word";
        EXPECT_TRUE(sum_verifies(icmp_of(d))) << c.what;
        EXPECT_EQ(Bytes(quote_of(d).begin(), quote_of(d).end()), Bytes(probe.begin(), probe.begin() + 28)) << c.what;
    }
}

TEST(ReplyBuilder, QuoteAlterations) {
    struct Case {
        const char* what;
        std::function<void(ReplyPlan&)> set;
        std::function<bool(std::span<const uint8_t> quote)> holds;
    } cases[] = {
        {"tos=32 rewrites the quoted TOS", [](ReplyPlan& p) { p.tos = 32; },
         [](auto q) { return q[1] == 32; }},
        {"qttl=0 quotes a TTL of 0", [](ReplyPlan& p) { p.quoted_ttl = 0; }, [](auto q) { return q[8] == 0; }},
        {"qproto=6 quotes another protocol", [](ReplyPlan& p) { p.quoted_proto = 6; },
         [](auto q) { return q[9] == 6; }},
        {"qseq=-1 quotes the previous probe's port", [](ReplyPlan& p) { p.seq_shift = -1; },
         [](auto q) { return read_be16(q, 22) == 33434 + 4; }},
        {"qport=1 quotes a wrapped port", [](ReplyPlan& p) { p.quoted_port = 1; },
         [](auto q) { return read_be16(q, 22) == 1; }},
        {"qport=65535 with qseq=2 wraps to 1", [](ReplyPlan& p) { p.quoted_port = 65535; p.seq_shift = 2; },
         [](auto q) { return read_be16(q, 22) == 1; }},
        {"qdst=198.19.99.1 quotes another destination", [](ReplyPlan& p) { p.quoted_dst = 0xc6136301; },
         [](auto q) { return read_be32(q, 16) == 0xc6136301 && read_be16(q, 22) == 33434 + 5; }},
        {"quote=60 quotes the whole probe", [](ReplyPlan& p) { p.quote_len = 60; },
         [](auto q) { return q.size() == 60 && read_u8(q, 28) == 5; }},
        {"quote=999 stops at the probe's end", [](ReplyPlan& p) { p.quote_len = 999; },
         [](auto q) { return q.size() == 60; }},
        {"quote=12 cuts into the quoted header", [](ReplyPlan& p) { p.quote_len = 12; },
         [](auto q) { return q.size() == 12; }},
    };
    // Sequence 5 gives destination port 33439, so a shift of -1 has to quote 33438. With
    // qport=65535 and a shift of 2, the given port is taken first and then shifted: 65537 wraps to
    // 1 in 16 bits.
    Bytes probe = udp_probe(5, 1);
    for (const Case& c : cases) {
        ReplyPlan p = plan(ReplyKind::TimeExceeded);
        c.set(p);
        Bytes d = reply_to(probe, p);
        EXPECT_TRUE(c.holds(quote_of(d))) << c.what;
        // The ICMP checksum covers the quote, so it comes out right only if it is computed after
        // the alterations.
        EXPECT_TRUE(sum_verifies(icmp_of(d))) << c.what;
        // The quote=12 case holds no complete header, and taking the first 20 bytes of it would
        // run past its end.
        if (quote_of(d).size() >= 20) {
            EXPECT_TRUE(sum_verifies(quote_of(d).first(20))) << c.what << ": the quoted header's checksum follows the change";
        }
    }
}

TEST(ReplyBuilder, IcmpLengthCutsOrPadsTheMessage) {
    Bytes probe = udp_probe(1, 1);
    // The natural message is 36 bytes, 8 of header and 28 of quote. Smaller values cut it, while
    // 40 and 100 pad it.
    for (int len : {0, 4, 8, 16, 36, 40, 100}) {
        ReplyPlan p = plan(ReplyKind::TimeExceeded);
        p.icmp_len = len;
        Bytes d = reply_to(probe, p);
        // The length covers the ICMP message alone, so 0 leaves a bare 20-byte IP header, and the
        // IP total length has to follow.
        EXPECT_EQ(d.size(), 20u + len) << len;
        EXPECT_EQ(read_be16(d, 2), 20 + len) << len;
        if (len >= 2) {
            EXPECT_EQ(d[20], 11) << len;
        }
        // The checksum field sits in bytes 2 and 3, so a message has to be at least 4 bytes long
        // to have one to verify.
        if (len >= 4) {
            EXPECT_TRUE(sum_verifies(icmp_of(d))) << len;
        }
    }
}

TEST(ReplyBuilder, FragmentationNeededCarriesTheNextHopMtu) {
    ReplyPlan p = plan(ReplyKind::Unreachable, 4);
    p.next_hop_mtu = 1400;
    Bytes d = reply_to(udp_probe(1, 3, 1500, true), p);
    EXPECT_EQ(read_be16(icmp_of(d), 4), 0) << "bytes 4-5 stay zero";
    EXPECT_EQ(read_be16(icmp_of(d), 6), 1400);
    p.reply.code = 3;  // the field belongs to code 4 only
    // The plan still holds an MTU of 1400, so the zero shows that the code decides whether the
    // field is written.
    EXPECT_EQ(read_be16(icmp_of(reply_to(udp_probe(1, 3, 1500, true), p)), 6), 0);
}

TEST(ReplyBuilder, ExtensionFollowsAQuotePaddedTo128Bytes) {
    Bytes ext = {0x20, 0x00, 0xd7, 0xfe, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x0a, 0x01};
    struct Case {
        size_t probe_size;
        const char* what;
    } cases[] = {{60, "a short probe is padded"}, {400, "a long probe is cut"}};
    for (const Case& c : cases) {
        ReplyPlan p = plan(ReplyKind::TimeExceeded);
        p.extension = ext;
        // Asks for far more than 128 bytes, to show that an extension fixes the quote's length
        // whatever quote_len says.
        p.quote_len = 400;
        Bytes probe = udp_probe(1, 1, c.probe_size);
        Bytes d = reply_to(probe, p);
        // The extension starts at 20 + 8 + 128 = 156, at the same place for both probes.
        ASSERT_EQ(d.size(), 156u + ext.size()) << c.what;
        EXPECT_EQ(icmp_of(d)[5], 32) << c.what << ": RFC 4884 length in words";
        EXPECT_EQ(Bytes(d.begin() + 156, d.end()), ext) << c.what;
        // The 60-byte probe is quoted whole and followed by 68 zero bytes. The 400-byte one fills
        // all 128, so the zero check below runs over an empty range and holds.
        size_t quoted = std::min<size_t>(c.probe_size, 128);
        EXPECT_TRUE(std::equal(probe.begin(), probe.begin() + quoted, d.begin() + 28)) << c.what;
        EXPECT_TRUE(std::all_of(d.begin() + 28 + quoted, d.begin() + 156, [](uint8_t b) { return b == 0; })) << c.what;
        EXPECT_TRUE(sum_verifies(icmp_of(d))) << c.what;
    }
}

TEST(ReplyBuilder, OwnHeaderOptionsAndTtl) {
    // Eight bytes of options make the header 28 bytes, which is seven words and hence the 0x47
    // below.
    Bytes rr = {0x07, 0x07, 0x04, 0, 0, 0, 0, 0};
    ReplyPlan p = plan(ReplyKind::Unreachable, 3);
    p.ip_options = rr;
    p.reply_ttl = 1;
    Bytes d = reply_to(udp_probe(1, 64), p);
    EXPECT_EQ(d[0], 0x47);
    EXPECT_EQ(d[8], 1);
    EXPECT_EQ(Bytes(d.begin() + 20, d.begin() + 28), rr);
    EXPECT_TRUE(sum_verifies(std::span(d).first(28)));
    // The options belong to the reply's own header only: the quoted probe still has a 20-byte
    // header, so the quote stays at 28.
    EXPECT_EQ(d.size(), 28u + 8 + 28);
    EXPECT_EQ(d[28], 3);
}

TEST(ReplyBuilder, ProbeWithIpOptionsIsQuotedWithThemAndPortsBehindThem) {
    // Twelve bytes of options bring the probe's header to 32 bytes, or 0x48. The default quote
    // grows with it to 32 + 8 = 40, which keeps the ports inside.
    Bytes lsrr = {0x01, 0x83, 0x0b, 0x04, 198, 19, 3, 7, 198, 19, 9, 1};
    Bytes probe = udp_probe(2, 3, 60, false, lsrr);
    ReplyPlan p = plan(ReplyKind::TimeExceeded);
    p.seq_shift = 1;
    Bytes d = reply_to(probe, p);
    auto q = quote_of(d);
    ASSERT_EQ(q.size(), 32u + 8);
    EXPECT_EQ(q[0], 0x48);
    EXPECT_EQ(read_be16(q, 32), kIdent);
    EXPECT_EQ(read_be16(q, 34), 33434 + 3) << "the sequence shift lands on the port at 4 * IHL";
}

TEST(ReplyBuilder, EchoReplyEchoesIdentifierSequenceAndData) {
    Bytes probe = echo_probe(9, 64);
    Bytes d = reply_to(probe, plan(ReplyKind::EchoReply));
    // An echo reply returns the whole message, without the cut to header and 8 bytes that errors
    // make.
    ASSERT_EQ(d.size(), probe.size());
    EXPECT_EQ(d[20], 0);
    EXPECT_EQ(d[21], 0);
    // The comparison starts at byte 24 because type and checksum differ between request and reply.
    EXPECT_TRUE(std::equal(probe.begin() + 24, probe.end(), d.begin() + 24));
    EXPECT_TRUE(sum_verifies(icmp_of(d)));

    ReplyPlan p = plan(ReplyKind::EchoReply);
    p.seq_shift = 1;
    p.tos = 16;
    Bytes shifted = reply_to(probe, p);
    // Sequence 9 shifted by 1 has to read 10. Adding 1 in network order on a little-endian machine
    // would give 265.
    EXPECT_EQ(read_host16(shifted, 26), 10) << "sequence kept in the prober's byte order";
    EXPECT_EQ(shifted[1], 16) << "an echo reply shows its TOS in its own header";
}

TEST(ReplyBuilder, QuotedIcmpSequenceShiftsInHostOrder) {
    ReplyPlan p = plan(ReplyKind::TimeExceeded);
    // The sum of 301 needs both bytes of the field, so a shift in the wrong byte order or in a
    // single byte would show.
    p.seq_shift = 300;
    Bytes d = reply_to(echo_probe(1, 1), p);
    EXPECT_EQ(read_host16(quote_of(d), 26), 301);
    EXPECT_EQ(read_host16(quote_of(d), 24), kIdent);
}

TEST(ReplyBuilder, ReplayKeepsTheCaptureButTiesItToTheProbe) {
    Bytes captured = capture(1);
    Bytes probe = udp_probe(7, 1);
    ReplyPlan p = plan(ReplyKind::Replay);
    // A zero source means that the captured one is kept, and the second half of the test sets it
    // to see it replaced.
    p.from = 0;
    p.replay = captured;
    // The offsets below take the capture's outer header to be 20 bytes. The quote then starts at
    // 28, its addresses at 40 and 44, and its ports at 48 and 50.
    Bytes d = reply_to(probe, p);
    ASSERT_EQ(d.size(), captured.size());
    EXPECT_EQ(read_be32(d, 12), read_be32(captured, 12)) << "captured source kept";
    EXPECT_EQ(read_be32(d, 16), kProber);
    EXPECT_EQ(read_be32(d, 40), read_be32(probe, 12)) << "quoted source: the probe's";
    EXPECT_EQ(read_be32(d, 44), read_be32(probe, 16)) << "quoted destination: the probe's";
    EXPECT_EQ(read_be16(d, 48), kIdent);
    EXPECT_EQ(read_be16(d, 50), 33434 + 7);
    EXPECT_TRUE(std::equal(captured.begin() + 52, captured.end(), d.begin() + 52)) << "everything behind the ports";
    // Bytes 22 and 23 are left out, since the patched quote changes the ICMP checksum.
    EXPECT_TRUE(std::equal(captured.begin() + 20, captured.begin() + 22, d.begin() + 20)) << "type and code";
    EXPECT_TRUE(sum_verifies(std::span(d).first(20)));
    EXPECT_TRUE(sum_verifies(icmp_of(d)));

    p.from = kRouter;
    p.reply_ttl = 3;
    Bytes moved = reply_to(probe, p);
    EXPECT_EQ(read_be32(moved, 12), kRouter);
    EXPECT_EQ(moved[8], 3);
}

TEST(ReplyBuilder, AutoAndNoneBuildNothing) {
    // An empty vector is the builder's way of saying that there is nothing to send.
    EXPECT_TRUE(reply_to(udp_probe(1, 1), plan(ReplyKind::None)).empty());
    EXPECT_TRUE(reply_to(udp_probe(1, 1), plan(ReplyKind::Auto)).empty());
}

namespace {

// The ones'-complement sum of a TCP segment and its pseudo-header verifies.
bool tcp_sum_verifies(const Bytes& d) {
    size_t h = 4u * (d[0] & 15);
    Bytes sum(12 + d.size() - h, 0);
    // Source and destination go to bytes 0 to 7. Byte 8 stays zero, then come the protocol and the
    // segment length, header included.
    std::copy(d.begin() + 12, d.begin() + 20, sum.begin());
    write_u8(sum, 9, 6);
    write_be16(sum, 10, static_cast<uint16_t>(d.size() - h));
    std::copy(d.begin() + h, d.end(), sum.begin() + 12);
    return sum_verifies(sum);
}

}  // namespace

TEST(ReplyBuilder, SynProbesGetSynAckOrResetWithACorrectChecksum) {
    Bytes probe = syn_probe(0xfffffffe, 9, 100);  // 56 bytes of payload; the ack wraps
    // A SYN uses up one sequence number, so 0xfffffffe is acknowledged as 0xffffffff. A reset adds
    // the 56 payload bytes and wraps to 55, and a shift of 3 wraps the SYN-ACK's number to 2. The
    // SYN-ACK is 4 bytes longer for its MSS option.
    struct Case {
        const char* what;
        ReplyKind kind;
        int shift;
        uint8_t flags;
        uint32_t acknowledged;
        size_t length;
    } cases[] = {
        {"SYN-ACK: the SYN acknowledged, an MSS option", ReplyKind::SynAck, 0, 0x12, 0xffffffff, 44},
        {"reset: the SYN and its 56 bytes acknowledged", ReplyKind::Reset, 0, 0x14, 55, 40},
        {"qseq shifts the acknowledgment", ReplyKind::SynAck, 3, 0x12, 2, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyPlan p = plan(c.kind);
        p.from = kTarget;
        p.seq_shift = c.shift;
        Bytes d = reply_to(probe, p);
        ASSERT_EQ(d.size(), c.length);
        EXPECT_EQ(d[9], 6);
        EXPECT_EQ(read_be32(d, 12), kTarget);
        EXPECT_EQ(read_be32(d, 16), kProber);
        EXPECT_TRUE(sum_verifies(std::span(d).first(20)));
        EXPECT_EQ(read_be16(d, 20), 443) << "from the probe's destination port";
        EXPECT_EQ(read_be16(d, 22), kIdent) << "to its source port";
        EXPECT_EQ(read_be32(d, 28), c.acknowledged);
        // Flags 0x12 are SYN and ACK, and 0x14 are RST and ACK.
        EXPECT_EQ(d[33], c.flags);
        EXPECT_TRUE(tcp_sum_verifies(d));
    }
    EXPECT_TRUE(reply_to(udp_probe(1, 9), plan(ReplyKind::SynAck)).empty()) << "only a SYN draws a SYN-ACK";
}

TEST(ReplyBuilder, ErrorsAboutSynProbesQuotePortsAndSequence) {
    Bytes probe = syn_probe(0x01020304, 1);
    ReplyPlan p = plan(ReplyKind::TimeExceeded);
    Bytes plain = reply_to(probe, p);
    // Reads both quoted ports as one word, with the source port in the upper half.
    EXPECT_EQ(read_be32(quote_of(plain), 20), static_cast<uint32_t>(kIdent) << 16 | 443);
    EXPECT_EQ(read_be32(quote_of(plain), 24), 0x01020304u);
    // For TCP the shift goes to the sequence number and not to the port, as it does for UDP: the
    // port stays exactly 80 while the sequence drops by one.
    p.seq_shift = -1;
    p.quoted_port = 80;
    Bytes shifted = reply_to(probe, p);
    EXPECT_EQ(read_be16(quote_of(shifted), 22), 80);
    EXPECT_EQ(read_be32(quote_of(shifted), 24), 0x01020303u);
}
