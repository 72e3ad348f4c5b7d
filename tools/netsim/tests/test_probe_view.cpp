// Tests of probe parsing: header fields, IP options, and what is no IPv4 probe.
#include <gtest/gtest.h>

#include "hex.h"
#include "packets.h"

using namespace netsim_test;

// Feeds hand-built datagrams to view_probe and checks the fields it extracts, the split between
// echo requests and ICMP errors, and the inputs for which it returns nothing.
TEST(ProbeView, ReadsHeaderFieldsAndRejectsNonIpv4) {
    // A no-op and a 7-byte source route add 8 bytes, which moves the transport offset from 20 to
    // 28.
    std::vector<uint8_t> lsrr = {0x01, 0x83, 0x07, 0x04, 198, 19, 9, 1};
    netsim::ProbeView v = view(udp_probe(3, 7, 80, true, lsrr));
    EXPECT_EQ(v.header_len, 28u);
    EXPECT_EQ(v.transport_off, 28u);
    EXPECT_EQ(v.total_len, 80u);
    EXPECT_EQ(v.ttl, 7);
    EXPECT_EQ(v.protocol, 17);
    EXPECT_TRUE(v.dont_fragment);
    EXPECT_EQ(v.source, kProber);
    EXPECT_EQ(v.destination, kTarget);
    EXPECT_TRUE(view(echo_probe(1, 1)).is_echo_request);
    EXPECT_FALSE(view(echo_probe(1, 1)).is_icmp_error);
    EXPECT_FALSE(view(udp_probe(1, 1)).is_icmp_error);
    // These are the ICMPv4 error types; an error must not be taken for a probe that wants an
    // answer.
    for (uint8_t type : {3, 4, 5, 11, 12}) {
        std::vector<uint8_t> error = echo_probe(1, 1);
        write_u8(error, 20, type);
        EXPECT_TRUE(view(error).is_icmp_error) << int(type);
        EXPECT_FALSE(view(error).is_echo_request) << int(type);
    }

    // Each entry breaks one condition for a readable IPv4 header, so a failure names the missing
    // check through what.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"IPv6", *netsim::parse_hex("6000000000083a40fe800000000000000000000000000001ff0200000000000000000000000000028500")},
        {"shorter than a header", [] { auto d = udp_probe(1, 1); d.resize(19); return d; }()},
        {"header length below 5", [] { auto d = udp_probe(1, 1); d[0] = 0x44; return d; }()},
        {"header longer than the datagram", [] { auto d = udp_probe(1, 1, 40); d[0] = 0x4f; return d; }()},
    };
    for (const Case& c : bad) EXPECT_FALSE(netsim::view_probe(c.bytes)) << c.what;

    // Takes the 60 bytes present over the 9999 claimed.
    std::vector<uint8_t> lying = udp_probe(1, 1);
    write_be16(lying, 2, 9999);  // total length beyond what was read
    EXPECT_EQ(view(lying).total_len, 60u);
}
