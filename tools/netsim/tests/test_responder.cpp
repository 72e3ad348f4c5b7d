// Tests of the responder: which hop answers a probe, with what, from where.
#include <gtest/gtest.h>

#include "packets.h"
#include "responder.h"

using namespace netsim_test;
using netsim::ReplyKind;
using netsim::Responder;

namespace {

// A parse failure is recorded with the parser's message and the test goes on with a default
// Scenario. EXPECT is used because gtest's ASSERT macros return without a value, which a function
// returning a Scenario can't do.
netsim::Scenario scenario(const std::string& text) {
    std::string error;
    std::optional<netsim::Scenario> s = netsim::parse_scenario(text, "t.scn", &error);
    EXPECT_TRUE(s) << error;
    return s ? *s : netsim::Scenario{};
}

// Hop 2 pairs two addresses with three replies, so its combinations repeat after six probes. The
// two link MTUs shrink along the path, 1400 after hop 2 and 1000 after the silent hop 3, so a
// probe's size decides which hop bounces it. The last line names no address, so the destination
// answers as whatever address was probed.
const char* kPath =
    "hop 1 198.19.1.1 delay=1.5\n"
    "hop 2 198.19.2.1,198.19.2.2 reply=te,none,port-unreach link-mtu=1400\n"
    "hop 3 * link-mtu=1000\n"
    "hop 4 198.19.4.1\n"
    "dest\n";

}  // namespace

// A probe expires at the hop whose number equals its TTL, and TTL 0 is treated like TTL 1. Larger
// values end at the destination, hop 5 here. The quoted TTL is what is left on arrival: 64 less
// the four routers before the destination gives 60, and a probe that just reaches its hop quotes
// 1.
TEST(Responder, TtlSelectsTheHop) {
    struct Case {
        int ttl;
        uint32_t from;
        ReplyKind kind;
        int code;
        int quoted_ttl;
    } cases[] = {
        {0, 0xc6130101, ReplyKind::TimeExceeded, 0, 0},  // the interface-MTU search's probes
        {1, 0xc6130101, ReplyKind::TimeExceeded, 0, 1},
        {4, 0xc6130401, ReplyKind::TimeExceeded, 0, 1},
        {5, kTarget, ReplyKind::Unreachable, 3, 1},
        {64, kTarget, ReplyKind::Unreachable, 3, 60},  // four routers took one each
        {255, kTarget, ReplyKind::Unreachable, 3, 251},
    };
    netsim::Scenario s = scenario(kPath);
    for (const Case& c : cases) {
        // A new Responder for each case starts the per-hop probe counts afresh, so no case depends
        // on the ones before it.
        Responder r(s);
        std::optional<netsim::ReplyPlan> p = r.answer(view(udp_probe(1, c.ttl)));
        ASSERT_TRUE(p) << c.ttl;
        EXPECT_EQ(p->from, c.from) << c.ttl;
        EXPECT_EQ(p->to, kProber) << c.ttl;
        EXPECT_EQ(p->reply.kind, c.kind) << c.ttl;
        EXPECT_EQ(p->reply.code, c.code) << c.ttl;
        EXPECT_EQ(p->quoted_ttl, c.quoted_ttl) << c.ttl;
    }
}

// Each list wraps at its own length. Probe i to hop 2 takes address i % 2 and reply i % 3, so
// probe 3 has wrapped to the first reply while using the second address, and probe 5 would pair
// the second address with port-unreach.
TEST(Responder, ListsCycleOverTheProbesOfEachHop) {
    netsim::Scenario s = scenario(kPath);
    Responder r(s);
    std::optional<netsim::ReplyPlan> seen[6];
    for (int i = 0; i < 6; ++i) {
        seen[i] = r.answer(view(udp_probe(i, 2)));
        // With one count shared by all hops, hop 2 would see counts 0, 2, 4 and so on, and seen[1]
        // would hold port-unreach instead of nothing.
        r.answer(view(udp_probe(i, 1)));  // other hops keep their own count
    }
    // Probes 1 and 4 fall on the list's "none" and get an empty plan. The others must exist before
    // the checks below dereference them.
    ASSERT_TRUE(seen[0] && seen[2] && seen[3] && seen[5]);
    EXPECT_FALSE(seen[1]);
    EXPECT_FALSE(seen[4]);
    EXPECT_EQ(seen[0]->from, 0xc6130201u);
    EXPECT_EQ(seen[0]->reply.kind, ReplyKind::TimeExceeded);
    EXPECT_EQ(seen[2]->from, 0xc6130201u);
    EXPECT_EQ(seen[2]->reply.code, 3);
    EXPECT_EQ(seen[3]->from, 0xc6130202u);
    EXPECT_EQ(seen[3]->reply.kind, ReplyKind::TimeExceeded);
}

// The destination is the first hop here, so TTL 9 is more than enough to reach it and the protocol
// alone decides the answer.
TEST(Responder, DestinationAnswersByProtocol) {
    netsim::Scenario s = scenario("dest\n");
    Responder r(s);
    std::vector<uint8_t> gre = udp_probe(1, 9);
    // Byte 9 of an IPv4 header is the protocol. 47 is GRE, which is neither UDP nor ICMP and so
    // draws protocol unreachable, code 2.
    write_u8(gre, 9, 47);
    std::vector<uint8_t> timestamp = echo_probe(1, 9);
    // Byte 20 is the ICMP type, right after a 20-byte IPv4 header. Type 13 is a timestamp request.
    write_u8(timestamp, 20, 13);

    std::optional<netsim::ReplyPlan> udp = r.answer(view(udp_probe(1, 9)));
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->reply.kind, ReplyKind::Unreachable);
    EXPECT_EQ(udp->reply.code, 3);
    EXPECT_EQ(udp->from, kTarget) << "the destination answers from the probed address";
    std::optional<netsim::ReplyPlan> echo = r.answer(view(echo_probe(1, 9)));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->reply.kind, ReplyKind::EchoReply);
    std::optional<netsim::ReplyPlan> other = r.answer(view(gre));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->reply.kind, ReplyKind::Unreachable);
    EXPECT_EQ(other->reply.code, 2);
    EXPECT_FALSE(r.answer(view(timestamp))) << "no ICMP error about ICMP other than echo";
}

// The MTU belongs to the link after a hop, so the hop that would forward the probe is the one that
// bounces it, and a probe expiring there never meets the limit. A bounce overrides the hop's reply
// list: hop 2 lists time exceeded first but sends code 4 with MTU 1400. A size equal to the MTU
// passes, as the 1000-byte case shows at hop 3.
TEST(Responder, LinkMtuBouncesLargeDontFragmentProbes) {
    struct Case {
        const char* what;
        int ttl;
        size_t size;
        bool df;
        std::optional<uint32_t> from;  // nullopt: no reply
        int code;                      // -1: time exceeded
        int mtu;
    } cases[] = {
        {"expires at the hop before crossing its link", 2, 1500, true, 0xc6130201, -1, 0},
        {"crosses hop 2's link: bounced by hop 2", 3, 1500, true, 0xc6130201, 4, 1400},
        {"bounced by the first small link only", 5, 1500, true, 0xc6130201, 4, 1400},
        {"fits hop 2's link, bounced silently by hop 3", 4, 1200, true, std::nullopt, 0, 0},
        {"fits every link", 5, 1000, true, kTarget, 3, 0},
        {"without DF nothing bounces", 5, 1500, false, kTarget, 3, 0},
    };
    netsim::Scenario s = scenario(kPath);
    for (const Case& c : cases) {
        Responder r(s);
        std::optional<netsim::ReplyPlan> p = r.answer(view(udp_probe(1, c.ttl, c.size, c.df)));
        // Both optionals must agree before either is read. Past the continue below, p and c.from
        // each hold a value.
        ASSERT_EQ(p.has_value(), c.from.has_value()) << c.what;
        if (!p) continue;
        EXPECT_EQ(p->from, *c.from) << c.what;
        EXPECT_EQ(p->reply.kind, c.code < 0 ? ReplyKind::TimeExceeded : ReplyKind::Unreachable) << c.what;
        if (c.code >= 0) {
            EXPECT_EQ(p->reply.code, c.code) << c.what;
        }
        EXPECT_EQ(p->next_hop_mtu, c.mtu) << c.what;
    }
}

TEST(Responder, LaterFragmentsAreNotAnswered) {
    netsim::Scenario s = scenario(kPath);
    Responder r(s);
    std::vector<uint8_t> fragment = udp_probe(1, 1);
    // Bytes 6 and 7 hold the flags and the fragment offset in units of 8 bytes: 0xb9 is 185, and
    // 185 * 8 = 1480. A fragment at that offset carries no UDP header to identify the probe by.
    write_be16(fragment, 6, 0x00b9);  // offset 1480 bytes
    EXPECT_FALSE(r.answer(view(fragment)));
    std::vector<uint8_t> first = udp_probe(1, 1);
    write_be16(first, 6, 0x2000);  // more fragments, offset 0
    EXPECT_TRUE(r.answer(view(first)));
}

// Nearly every key gets a value of its own, so a setting copied into the wrong plan field shows up
// as a mismatch. Probes 1 and 2 go to the same hop, to see the delay list advance.
TEST(Responder, PerProbeSettingsReachThePlan) {
    netsim::Scenario s = scenario(
        "hop 1 198.19.1.1 delay=3,4 dup=2 dup-gap=0.5 dup-qseq=1 ttl=1 tos=8 qttl=0 qseq=-1 qport=9 qproto=6 quote=64 "
        "icmp-len=20 mtu=1300 reply=frag-needed mpls=16 ip-opt=01010101\n"
        "dest 198.19.9.9\n");
    Responder r(s);
    std::optional<netsim::ReplyPlan> p = r.answer(view(udp_probe(1, 1)));
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->delay_ms, 3);
    EXPECT_EQ(p->copies, 2);
    EXPECT_DOUBLE_EQ(p->copy_gap_ms, 0.5);
    EXPECT_EQ(p->copy_seq_shift, 1);
    EXPECT_EQ(p->reply_ttl, 1);
    EXPECT_EQ(p->tos, 8);
    EXPECT_EQ(p->quoted_ttl, 0);
    EXPECT_EQ(p->seq_shift, -1);
    EXPECT_EQ(p->quoted_port, 9);
    EXPECT_EQ(p->quoted_proto, 6);
    EXPECT_EQ(p->quote_len, 64);
    EXPECT_EQ(p->icmp_len, 20);
    EXPECT_EQ(p->next_hop_mtu, 1300);
    // 4 bytes of extension header, 4 of object header and 4 for the single label entry.
    EXPECT_EQ(p->extension.size(), 12u);
    EXPECT_EQ(p->ip_options.size(), 4u);
    EXPECT_DOUBLE_EQ(r.answer(view(udp_probe(2, 1)))->delay_ms, 4);
    std::optional<netsim::ReplyPlan> d = r.answer(view(udp_probe(3, 2)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from, 0xc6130909u) << "a named destination answers from its own address";
}

TEST(Responder, ProbesFromAnUnsetSourceGoToTheProber) {
    netsim::Scenario s = scenario("prober 198.18.0.7\nhop 1 198.19.1.1\ndest\n");
    Responder r(s);
    std::vector<uint8_t> probe = udp_probe(1, 1);
    write_be32(probe, 12, 0);
    EXPECT_EQ(r.answer(view(probe))->to, 0xc6120007u);
}
