// What the kernel says of this host's addresses and routes over rtnetlink: the loopback
// interface's addresses are found with their interface, an address nobody holds is not,
// and the route to a loopback address leaves through the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netinet/in.h>

#include "cli/local_address.h"

namespace {

TEST(LocalAddress, TheKernelsOwnAddressesAndRoutes) {
    const int lo = static_cast<int>(if_nametoindex("lo"));
    ASSERT_GT(lo, 0);
    in_addr loopback, nobodys;
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    inet_pton(AF_INET, "198.51.100.77", &nobodys);
    LocalAddress found{-1, 0xffffffff};
    ASSERT_TRUE(find_local_address(AF_INET, reinterpret_cast<const uint8_t*>(&loopback), &found));
    EXPECT_EQ(found.ifindex, lo);
    EXPECT_EQ(found.flags & IFA_F_TENTATIVE, 0u);
    EXPECT_FALSE(find_local_address(AF_INET, reinterpret_cast<const uint8_t*>(&nobodys), &found));
    EXPECT_EQ(route_interface(AF_INET, reinterpret_cast<const uint8_t*>(&loopback), 0), lo);

    in6_addr loopback6 = IN6ADDR_LOOPBACK_INIT;
    if (find_local_address(AF_INET6, loopback6.s6_addr, &found)) {  // where lo has ::1
        EXPECT_EQ(found.ifindex, lo);
        EXPECT_EQ(route_interface(AF_INET6, loopback6.s6_addr, 0), lo);
    }
}

}  // namespace
