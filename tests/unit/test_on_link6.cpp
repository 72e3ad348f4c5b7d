// The on-link test of -r over IPv6: a prefix match under the interface's mask, and the
// link-local range that holds on every link.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "cli/on_link6.h"

namespace {

in6_addr parse(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

TEST(OnLink6, PrefixMatchUnderTheMask) {
    const struct {
        const char *destination, *address, *mask;
        bool within;
    } cases[] = {
        {"2001:db8:0:1::9", "2001:db8:0:1::1", "ffff:ffff:ffff:ffff::", true},
        {"2001:db8:0:2::9", "2001:db8:0:1::1", "ffff:ffff:ffff:ffff::", false},
        {"2001:db8:0:1::1", "2001:db8:0:1::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8:0:1::2", "2001:db8:0:1::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"2001:db8:f::1", "2001:db8::1", "ffff:ffff:fff0::", true},  // a mask that ends inside a byte
        {"2001:db8:10::1", "2001:db8::1", "ffff:ffff:fff0::", false},
        {"::1", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(within_prefix6(parse(c.destination), parse(c.address), parse(c.mask)), c.within)
            << c.destination << " in " << c.address << "/" << c.mask;
}

TEST(OnLink6, LinkLocalAndLoopbackAreOnALink) {
    EXPECT_TRUE(on_local_link6(parse("fe80::1")));
    EXPECT_TRUE(on_local_link6(parse("febf::1"))) << "the last of fe80::/10";
    EXPECT_FALSE(on_local_link6(parse("fec0::1"))) << "past fe80::/10";
    EXPECT_FALSE(on_local_link6(parse("2001:db8:ff:ff::1"))) << "documentation space on no link of the test host";
}

}  // namespace
