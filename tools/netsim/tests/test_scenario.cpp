// Tests of the scenario parser: accepted lines and what they mean, and the
// error each kind of bad line gives.
#include <gtest/gtest.h>

#include "scenario.h"

using netsim::parse_scenario;
using netsim::ReplyKind;
using netsim::Scenario;

namespace {

// A failed parse is reported with the parser's own message, but the test carries on with a default
// Scenario.
Scenario parse_ok(const std::string& text) {
    std::string error;
    std::optional<Scenario> s = parse_scenario(text, "t.scn", &error);
    EXPECT_TRUE(s.has_value()) << error;
    return s ? *s : Scenario{};
}

}  // namespace

TEST(Scenario, HopsInOrderAndDestinationLast) {
    Scenario s = parse_ok(
        "# a comment line\n"
        "prober 198.18.0.9\n"
        "flood 20000\n"
        "hop 1 198.19.1.1 delay=2.5   # trailing comment\n"
        "hop 2-4 *\n"
        "hop 5 198.19.5.1,198.19.5.2 delay=5,7.25\n"
        "dest 198.19.9.9\n");
    EXPECT_EQ(s.prober, 0xc6120009u);
    EXPECT_EQ(s.flood_rate, 20000);
    EXPECT_EQ(s.tcp_flood_rate, 0) << "forged TCP segments only where asked for";
    EXPECT_EQ(parse_ok("tcp-flood 5000\ndest\n").tcp_flood_rate, 5000);
    // The range 2-4 expands to three separate hops, and the destination is stored as the last: 1 +
    // 3 + 1 + 1.
    ASSERT_EQ(s.hops.size(), 6u);
    EXPECT_EQ(s.hops[0].from.pick(0, 0), 0xc6130101u);
    EXPECT_DOUBLE_EQ(s.hops[0].delay_ms.pick(0, -1), 2.5);
    // Indexes run one below hop numbers, so 1 to 3 are hops 2 to 4. A silent hop is stored as an
    // ordinary hop whose reply is None.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(s.hops[i].reply.pick(0, {}).kind, ReplyKind::None) << i;
    EXPECT_EQ(s.hops[4].from.pick(0, 0), 0xc6130501u);
    EXPECT_EQ(s.hops[4].from.pick(1, 0), 0xc6130502u);
    // Two addresses serve three probes, so index 2 comes back to the first.
    EXPECT_EQ(s.hops[4].from.pick(2, 0), 0xc6130501u);
    EXPECT_DOUBLE_EQ(s.hops[4].delay_ms.pick(1, -1), 7.25);
    EXPECT_TRUE(s.hops[5].is_destination);
    EXPECT_FALSE(s.hops[4].is_destination);
    // The comment line at the top counts too, so line numbers match what an editor shows.
    EXPECT_EQ(s.hops[5].line, 7);
}

TEST(Scenario, ReplyKindsAndCodes) {
    // Short and long words give the same kind, and a word without a number takes the code it
    // stands for. These are the IPv4 codes, and an IPv6 reply translates the named ones.
    struct Case {
        const char* word;
        ReplyKind kind;
        int code;
    } cases[] = {
        {"time-exceeded", ReplyKind::TimeExceeded, 0}, {"te:1", ReplyKind::TimeExceeded, 1},
        {"net-unreach", ReplyKind::Unreachable, 0},    {"host-unreach", ReplyKind::Unreachable, 1},
        {"proto-unreach", ReplyKind::Unreachable, 2},  {"port-unreach", ReplyKind::Unreachable, 3},
        {"frag-needed", ReplyKind::Unreachable, 4},    {"admin-prohib", ReplyKind::Unreachable, 13},
        {"unreachable:9", ReplyKind::Unreachable, 9},  {"unreach:255", ReplyKind::Unreachable, 255},
        {"echo-reply", ReplyKind::EchoReply, 0},       {"none", ReplyKind::None, 0},
        {"auto", ReplyKind::Auto, 0},
    };
    for (const Case& c : cases) {
        // The dest line is there because a scenario without one is rejected.
        Scenario s = parse_ok(std::string("hop 1 198.19.1.1 reply=") + c.word + "\ndest\n");
        netsim::ReplySpec r = s.hops[0].reply.pick(0, {});
        EXPECT_EQ(r.kind, c.kind) << c.word;
        EXPECT_EQ(r.code, c.code) << c.word;
    }
}

TEST(Scenario, ValueKeysCycleOverProbes) {
    Scenario s = parse_ok(
        "hop 1 198.19.1.1 reply=te,none,port-unreach tos=4 ttl=1 dup=3 dup-gap=0.5 mtu=1400 "
        "link-mtu=1280 quote=64 qttl=0 qproto=6 qseq=-1,2 qport=65535 qdst=198.19.99.1,2001:db8:1:99::1 icmp-len=12 ip-opt=0703 ext=20000000\n"
        "dest reply=echo-reply\n");
    const netsim::Hop& h = s.hops[0];
    EXPECT_EQ(h.reply.pick(1, {}).kind, ReplyKind::None);
    EXPECT_EQ(h.reply.pick(2, {}).code, 3);
    // The fourth probe starts the three-item list again.
    EXPECT_EQ(h.reply.pick(3, {}).kind, ReplyKind::TimeExceeded);
    EXPECT_EQ(h.tos.pick(0, -1), 4);
    EXPECT_EQ(h.reply_ttl.pick(0, -1), 1);
    EXPECT_EQ(h.copies.pick(0, -1), 3);
    EXPECT_DOUBLE_EQ(h.copy_gap_ms.pick(0, -1), 0.5);
    EXPECT_EQ(h.next_hop_mtu.pick(0, -1), 1400);
    // This is a plain number and not a cycling list, because the key describes the link and takes
    // a single value.
    EXPECT_EQ(h.link_mtu, 1280);
    EXPECT_EQ(h.quote_len.pick(0, -1), 64);
    EXPECT_EQ(h.quoted_ttl.pick(0, -1), 0);
    EXPECT_EQ(h.quoted_proto.pick(0, -1), 6);
    // Unlike the other numeric keys here, the shift may be negative.
    EXPECT_EQ(h.seq_shift.pick(0, 0), -1);
    EXPECT_EQ(h.seq_shift.pick(1, 0), 2);
    EXPECT_EQ(h.quoted_port.pick(0, -1), 65535);
    // The two qdst addresses are split by family. Index 1 therefore wraps round to the only IPv4
    // address and does not meet the IPv6 one.
    EXPECT_EQ(h.quoted_dst.pick(1, 0), 0xc6136301u) << "the IPv4 address alone in its family's list";
    EXPECT_EQ(h.quoted_dst6.items.size(), 1u);
    EXPECT_EQ(h.icmp_len.pick(0, -1), 12);
    // Options have to fill whole 4-byte words, since the IP header length is counted in those, so
    // the two bytes given get two zeros behind them.
    EXPECT_EQ(h.ip_options.pick(0, {}), (netsim::Bytes{0x07, 0x03, 0x00, 0x00}));  // padded to 4
    EXPECT_EQ(h.extension.pick(0, {}), (netsim::Bytes{0x20, 0, 0, 0}));
    // The destination line accepts reply keys just as a hop does.
    EXPECT_EQ(s.hops[1].reply.pick(0, {}).kind, ReplyKind::EchoReply);
}

TEST(Scenario, MplsShorthandBuildsALabelStackObject) {
    Scenario s = parse_ok("hop 1 198.19.1.1 mpls=16/5+100704\ndest\n");
    // An entry packs the label from bit 12 up, the traffic class from bit 9, the bottom-of-stack
    // bit at 8 and the TTL below. So 16/5 becomes 0x00010a01, and 100704 becomes 0x18960101 with
    // the bottom bit set, as it is the last. Both take TTL 1 when none is written.
    netsim::Bytes ext = s.hops[0].extension.pick(0, {});
    // Version 2, checksum, object of 4 + 2 * 4 bytes, class 1, C-Type 1, two entries.
    netsim::Bytes want = {0x20, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x01, 0x01,
                          0x00, 0x01, 0x0a, 0x01, 0x18, 0x96, 0x01, 0x01};
    ASSERT_EQ(ext.size(), want.size());
    // Adds the extension up as 16-bit big-endian words, its stored checksum included. With the
    // carries folded back in, a correct checksum brings the sum to all ones.
    uint32_t sum = 0;
    for (size_t i = 0; i < ext.size(); i += 2) sum += ext[i] << 8 | ext[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << "the extension checksum verifies";
    // Cleared only after the sum has been checked, so the expected bytes can hold zeros there and
    // the rest still compares exactly.
    ext[2] = ext[3] = 0;
    EXPECT_EQ(ext, want);
}

TEST(Scenario, ReplayLoadsCapturedDatagramsRelativeToTheScenario) {
    // The scenario text is passed in directly, and this path serves as the base from which the
    // ../fixtures names are resolved.
    std::string file = std::string(NETSIM_SOURCE_DIR) + "/scenarios/replay.scn";
    std::string error;
    std::optional<Scenario> s = parse_scenario(
        "hop 1 replay=../fixtures/mpls-time-exceeded.hex:1-3\n"
        "hop 2 198.19.2.1 reply=replay,te replay=../fixtures/icmp-interface-info.hex\n"
        "dest\n",
        file, &error);
    ASSERT_TRUE(s) << error;
    // The suffix :1-3 picks three lines of the file, one datagram for each.
    EXPECT_EQ(s->hops[0].replay.items.size(), 3u);
    EXPECT_EQ(s->hops[0].replay.pick(0, {}).size(), 168u);
    // Hop 1 has neither an address nor reply=, so replay= on its own selects the Replay kind.
    EXPECT_EQ(s->hops[0].reply.pick(0, {}).kind, ReplyKind::Replay);
    EXPECT_EQ(s->hops[1].replay.pick(0, {}).size(), 240u);
    // With reply= given as well, replayed and built replies take turns.
    EXPECT_EQ(s->hops[1].reply.pick(1, {}).kind, ReplyKind::TimeExceeded);
}

TEST(Scenario, BadLinesNameFileAndLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"hop 1 198.19.1.1\nfrobnicate 3\ndest\n", "t.scn:2: unknown directive 'frobnicate' (expected hop, dest, prober, flood or tcp-flood)"},
        {"hop 2 198.19.1.1\ndest\n", "t.scn:1: hop 2 out of order: the next hop is 1"},
        {"hop 1 198.19.1.300\ndest\n", "t.scn:1: '198.19.1.300' is not a dotted-decimal IPv4 address"},
        {"hop 1 198.19.1.1 delay=abc\ndest\n", "t.scn:1: delay: 'abc' is not a time of 0 to 3600000 ms"},
        {"hop 1 198.19.1.1 delay=-1\ndest\n", "t.scn:1: delay: '-1' is not a time of 0 to 3600000 ms"},
        {"hop 1 198.19.1.1 tos=256\ndest\n", "t.scn:1: tos: 256 is outside 0 to 255"},
        {"hop 1 198.19.1.1 colour=red\ndest\n", "t.scn:1: unknown key 'colour'"},
        {"hop 1 198.19.1.1 reply=bounce\ndest\n", "t.scn:1: unknown reply kind 'bounce'"},
        {"hop 1 198.19.1.1 reply=echo-reply:3\ndest\n",
         "t.scn:1: reply 'echo-reply:3': only time-exceeded:CODE and unreachable:CODE take a code"},
        {"hop 1 198.19.1.1 delay=1 delay=2\ndest\n", "t.scn:1: key 'delay' given twice"},
        {"hop 1 198.19.1.1 delay=1,,2\ndest\n", "t.scn:1: key 'delay' has an empty list item"},
        {"hop 1 198.19.1.1 ext=abc\ndest\n", "t.scn:1: ext: 'abc' is not an even number of hex digits"},
        {"hop 1 198.19.1.1 ext=20 mpls=16\ndest\n", "t.scn:1: ext= and mpls= both give the extension: use one"},
        {"hop 1 198.19.1.1 ip-opt=" "0000000000000000000000000000000000000000000000000000000000000000000000000000000000\ndest\n",
         "t.scn:1: ip-opt: 44 bytes, at most 40 fit an IPv4 header"},
        {"hop 1 delay=3\ndest\n", "t.scn:1: hop 1 needs a responder address, or '*' for a silent hop"},
        {"hop 1 * reply=te\ndest\n", "t.scn:1: a silent hop ('*') takes no reply="},
        {"hop 1 198.19.1.1 reply=replay\ndest\n", "t.scn:1: reply=replay needs replay=FILE:LINE"},
        {"hop 1 198.19.1.1 replay=nonexistent.hex\ndest\n", "t.scn:1: cannot read replay file nonexistent.hex"},
        {"hop 1 198.19.1.1 link-mtu=1400,1300\ndest\n", "t.scn:1: link-mtu takes one value, not a list"},
        {"hop 1 198.19.1.1 9=9 \ndest\n", "t.scn:1: unknown key '9'"},
        {"hop 1 198.19.1.1 delay\ndest\n",
         "t.scn:1: 'delay' is not KEY=VALUE (the address comes right after the hop number)"},
        {"hop 1 *\nhop 2-1 *\ndest\n", "t.scn:2: hop range '2-1' runs backwards"},
        {"hop 1 198.19.1.1\ndest\nhop 3 198.19.3.1\n", "t.scn:3: 'hop' after the 'dest' line: the destination is the last hop"},
        {"hop 1 198.19.1.1\n", "t.scn:2: no 'dest' line: the path needs a destination"},
        {"flood fast\ndest\n", "t.scn:1: flood rate: 'fast' is not a whole number"},
        {"tcp-flood 1000001\ndest\n", "t.scn:1: tcp-flood rate: 1000001 is outside 0 to 1000000"},
        {"dest\nprober\n", "t.scn:2: usage: prober ADDRESS"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case keeps an earlier message from passing for this one.
        std::string error;
        EXPECT_FALSE(parse_scenario(c.text, "t.scn", &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(Scenario, ShippedScenariosParse) {
    for (const char* name : {"demo.scn", "replay.scn", "mtu.scn", "flood.scn", "markers.scn"}) {
        std::string error;
        // Starting from the source directory makes the test independent of where it is run.
        // load_scenario takes a path, so reading the file is covered here as well as parsing it.
        std::string path = std::string(NETSIM_SOURCE_DIR) + "/scenarios/" + name;
        EXPECT_TRUE(netsim::load_scenario(path, &error)) << error;
    }
}
