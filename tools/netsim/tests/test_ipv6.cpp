// IPv6 in the simulator: reading an IPv6 probe, the responder's choice for it, and
// the ICMPv6 reply bytes with their checksum over the pseudo-header.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "checksum.h"
#include "cli/wire.h"
#include "probe_view.h"
#include "reply_builder.h"
#include "responder.h"
#include "scenario.h"

using netsim::Address6;
using netsim::ReplyKind;
using Bytes = std::vector<uint8_t>;

namespace {

// Gives the 16 address bytes in network order, so the tests can copy them straight into a header
// or compare them with the bytes of a reply.
Address6 addr(const char* text) {
    Address6 a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

// A UDP probe of size bytes from 2001:db8::1 to 2001:db8:1:9::1 with hop limit hops.
Bytes udp_probe6(int seq, int hops, size_t size = 72, uint8_t tclass = 0) {
    // The fields written below reach byte 45, so size has to cover the 40-byte IPv6 header and the
    // 8-byte UDP header.
    Bytes d(size, 0);
    // The version fills the top four bits and the traffic class the eight below it, with a flow
    // label of zero: tclass 0x20 gives the word 0x62000000.
    write_be32(d, 0, 6u << 28 | static_cast<uint32_t>(tclass) << 20);
    // IPv6 counts only what follows its fixed header, so the default 72 bytes give 32 here, and
    // the UDP length further down is the same number.
    write_be16(d, 4, static_cast<uint16_t>(size - 40));
    write_u8(d, 6, 17);
    write_u8(d, 7, static_cast<uint8_t>(hops));
    Address6 s = addr("2001:db8::1"), t = addr("2001:db8:1:9::1");
    write_bytes(d, 8, s.data(), 16);
    write_bytes(d, 24, t.data(), 16);
    write_be16(d, 40, 0x8123);
    write_be16(d, 42, static_cast<uint16_t>(33434 + seq));
    write_be16(d, 44, static_cast<uint16_t>(size - 40));
    return d;
}

// The ICMPv6 checksum verifies: the sum over pseudo-header and message is all ones.
bool checksum_verifies(const Bytes& d) {
    // The message is taken to start right behind the fixed header, which holds only for a reply
    // without extension headers.
    std::span<const uint8_t> msg = std::span(d).subspan(40);
    // The pseudo-header is two addresses, a 4-byte length, three zero bytes and the next header
    // value. The zeros come from this initialisation.
    Bytes pseudo(40 + msg.size(), 0);
    // Source and destination lie side by side at bytes 8 to 39 in the order the pseudo-header
    // wants, so one copy moves both.
    std::copy(d.begin() + 8, d.begin() + 40, pseudo.begin());
    write_be32(pseudo, 32, static_cast<uint32_t>(msg.size()));
    write_u8(pseudo, 39, 58);
    std::copy(msg.begin(), msg.end(), pseudo.begin() + 40);
    return netsim::internet_checksum(pseudo) == 0;
}

// A parse failure is recorded with the parser's message but does not stop the test, which goes on
// with a default Scenario.
netsim::Scenario scenario(const char* text) {
    std::string error;
    std::optional<netsim::Scenario> s = netsim::parse_scenario(text, "t.scn", &error);
    EXPECT_TRUE(s) << error;
    return s ? *s : netsim::Scenario{};
}

TEST(Ipv6, ViewReadsTheHeaderAndLeavesNeighbourDiscoveryAlone) {
    std::optional<netsim::ProbeView> v = netsim::view_probe6(udp_probe6(1, 3, 80, 0x20));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->v6);
    EXPECT_EQ(v->ttl, 3);
    EXPECT_EQ(v->protocol, 17);
    EXPECT_EQ(v->tos, 0x20);
    // The view reports the whole datagram, as for IPv4: a payload length of 40 plus the 40-byte
    // header.
    EXPECT_EQ(v->total_len, 80u);
    EXPECT_EQ(v->destination6, addr("2001:db8:1:9::1"));
    EXPECT_FALSE(netsim::view_probe(udp_probe6(1, 3))) << "the IPv4 reader keeps to IPv4";
    // Only the next header 58 and type 135 identify this message, since its addresses stay zero.
    Bytes solicitation(64, 0);
    write_be32(solicitation, 0, 6u << 28);
    write_be16(solicitation, 4, 24);
    write_u8(solicitation, 6, 58);
    write_u8(solicitation, 40, 135);
    EXPECT_TRUE(netsim::view_probe6(solicitation)->is_icmp_error) << "never answered as a probe";
    // With next header 0 there is no ICMPv6 type at byte 40, and everything behind the fixed
    // header is zero. What is left to recognise it by is the next header and the multicast
    // destination.
    Bytes report(76, 0);  // a listener report: to ff02::16, behind a hop-by-hop header
    write_be32(report, 0, 6u << 28);
    write_be16(report, 4, 36);
    write_u8(report, 6, 0);
    Address6 group = addr("ff02::16");
    write_bytes(report, 24, group.data(), 16);
    EXPECT_TRUE(netsim::view_probe6(report)->is_icmp_error) << "the stack's own multicast";
}

TEST(Ipv6, RepliesCarryTheirIcmpv6TypeCodeAndChecksum) {
    netsim::Scenario s = scenario(
        "hop 1 2001:db8:1:1::1 reply=te,net-unreach,host-unreach,admin-prohib,too-big,unreach:6 mtu=1400\n"
        "dest 2001:db8:1:9::1\n");
    netsim::Responder responder(s);
    // The pairs follow the order of the reply= list. Named kinds turn into ICMPv6 numbers, so
    // host-unreach is code 3 here although it is code 1 in IPv4, while a numeric code such as
    // unreach:6 passes unchanged.
    struct Want {
        int type, code;
    } wants[] = {{3, 0}, {1, 0}, {1, 3}, {1, 1}, {2, 0}, {1, 6}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // A hop limit of 1 makes hop 1 the one to answer. The same responder serves all six
        // probes, so each takes the next item of the list.
        Bytes probe = udp_probe6(i + 1, 1);
        netsim::ProbeView v = *netsim::view_probe6(probe);
        std::optional<netsim::ReplyPlan> plan = responder.answer(v);
        ASSERT_TRUE(plan);
        Bytes d = netsim::build_reply(probe, v, *plan);
        // This is 40 bytes of IPv6 header, 8 of ICMPv6 header and the 72-byte probe. It is an
        // ASSERT because the reads below go that far.
        ASSERT_GE(d.size(), 48u + 72u);
        EXPECT_EQ(d[0] >> 4, 6);
        EXPECT_EQ(d[6], 58);
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 8, d.begin() + 24), Bytes(plan->from6.begin(), plan->from6.end()));
        EXPECT_EQ(d[40], wants[i].type);
        EXPECT_EQ(d[41], wants[i].code);
        if (wants[i].type == 2) {
            EXPECT_EQ(read_be32(d, 44), 1400u);
        }
        EXPECT_EQ(Bytes(d.begin() + 48, d.begin() + 48 + 72), probe) << "the whole probe is quoted";
        EXPECT_TRUE(checksum_verifies(d));
    }
}

TEST(Ipv6, DestinationDefaultsAndLinkMtu) {
    netsim::Scenario s = scenario("hop 1 2001:db8:1:1::1 link-mtu=1280\ndest 2001:db8:1:9::1\n");
    netsim::Responder responder(s);
    // Hop limit 5 outlasts the single hop, and 72 bytes fit its link, so the destination answers.
    Bytes probe = udp_probe6(1, 5);
    netsim::ProbeView v = *netsim::view_probe6(probe);
    Bytes d = netsim::build_reply(probe, v, *responder.answer(v));
    EXPECT_EQ(d[40], 1);
    EXPECT_EQ(d[41], 4) << "port unreachable from the destination";
    EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 24), Bytes(v.destination6.begin(), v.destination6.end()));

    // At 1300 bytes the probe exceeds the 1280 of hop 1's link, so the same hop limit no longer
    // draws the destination's answer.
    Bytes big = udp_probe6(2, 5, 1300);
    netsim::ProbeView vb = *netsim::view_probe6(big);
    Bytes ptb = netsim::build_reply(big, vb, *responder.answer(vb));
    EXPECT_EQ(ptb[40], 2) << "every IPv6 probe is too big for a narrower link";
    EXPECT_EQ(read_be32(ptb, 44), 1280u);
    // Quoting the whole probe would make 48 + 1300 = 1348 bytes, so at most 1232 bytes of it can
    // be quoted.
    EXPECT_LE(ptb.size(), 1280u) << "the quote fits the IPv6 minimum MTU";
}

TEST(Ipv6, QuotedDestinationRewrite) {
    // qdst= takes addresses of both families; an IPv6 probe cycles through the IPv6 ones.
    netsim::Scenario s = scenario("hop 1 2001:db8:1:1::1 qdst=2001:db8:1:99::1,198.19.99.1,2001:db8:1:98::1\n"
                                  "dest 2001:db8:1:9::1\n");
    netsim::Responder responder(s);
    // The IPv4 address in the middle takes up no turn, and the third probe wraps round to the
    // first address.
    for (const char* quoted : {"2001:db8:1:99::1", "2001:db8:1:98::1", "2001:db8:1:99::1"}) {
        SCOPED_TRACE(quoted);
        Bytes probe = udp_probe6(1, 1);
        netsim::ProbeView v = *netsim::view_probe6(probe);
        Bytes d = netsim::build_reply(probe, v, *responder.answer(v));
        Address6 want = addr(quoted);
        EXPECT_EQ(Bytes(d.begin() + 48 + 24, d.begin() + 48 + 40), Bytes(want.begin(), want.end()));
        Bytes rest(d.begin() + 48, d.begin() + 48 + 72);
        // Putting the probe's own destination back lets one comparison cover every other quoted
        // byte, ports included.
        std::copy(probe.begin() + 24, probe.begin() + 40, rest.begin() + 24);
        EXPECT_EQ(rest, probe) << "nothing else of the quote changes";
        EXPECT_TRUE(checksum_verifies(d));
    }
}

TEST(Ipv6, MplsExtensionLengthCountsWords) {
    netsim::Scenario s = scenario("hop 1 2001:db8:1:1::1 mpls=16/5\ndest 2001:db8:1:9::1\n");
    netsim::Responder responder(s);
    Bytes probe = udp_probe6(1, 1);
    netsim::ProbeView v = *netsim::view_probe6(probe);
    Bytes d = netsim::build_reply(probe, v, *responder.answer(v));
    // ICMPv6 keeps this length in the first byte after the checksum and counts in 8-byte units,
    // where ICMPv4 counts in 4-byte units.
    EXPECT_EQ(d[44], 16) << "128 bytes of quote are 16 64-bit words";
    EXPECT_EQ(d[40 + 8 + 128] >> 4, 2) << "the extension follows the padded quote";
    EXPECT_TRUE(checksum_verifies(d));
}

}  // namespace
