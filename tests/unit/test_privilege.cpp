// What a caller who is not root may ask for: the form of a loose source route,
// checked in the tool because setting one on a socket needs CAP_NET_RAW. Where the
// test runs with that capability, each row is put to the kernel as well.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cli/privilege.h"

namespace {

struct RouteCase {
    const char* what;
    std::vector<uint8_t> option;
    bool valid;
};

// 1 when the kernel accepts option as IP_OPTIONS on a datagram socket, 0 when it
// refuses it, -1 when this process may not set a source route at all.
int kernel_verdict(const std::vector<uint8_t>& option) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    int result = setsockopt(s, IPPROTO_IP, IP_OPTIONS, option.data(), static_cast<socklen_t>(option.size()));
    int error = errno;
    close(s);
    if (result == 0) return 1;
    return error == EPERM ? -1 : 0;
}

TEST(SourceRouteForm, AcceptsWhatTheKernelAccepts) {
    const RouteCase cases[] = {
        {"one gateway and the destination, padded to 12",
         {131, 11, 4, 198, 18, 1, 2, 198, 18, 3, 2, 0}, true},
        {"two gateways and the destination, padded to 16",
         {131, 15, 4, 198, 18, 1, 2, 198, 18, 2, 2, 198, 18, 3, 2, 0}, true},
        {"three gateways and the destination, padded to 20",
         {131, 19, 4, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 0}, true},
        {"a single address, unpadded", {131, 7, 4, 198, 18, 3, 2}, true},
        {"no address", {131, 3, 4, 0}, false},
        {"a pointer past the first address", {131, 11, 8, 198, 18, 1, 2, 198, 18, 3, 2, 0}, false},
        {"a pointer before the route data", {131, 11, 3, 198, 18, 1, 2, 198, 18, 3, 2, 0}, false},
        {"route data that is not whole addresses", {131, 10, 4, 198, 18, 1, 2, 198, 18, 3, 0, 0}, false},
        {"an option longer than the area", {131, 15, 4, 198, 18, 1, 2, 198, 18, 3, 2, 0}, false},
        {"a second option behind the route", {131, 7, 4, 198, 18, 3, 2, 131, 7, 4, 1, 1, 1, 1, 0, 0}, false},
        {"more than the 40 bytes of IPv4 options",
         std::vector<uint8_t>{131, 39, 4, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6,
                              7, 7, 7, 7, 8, 8, 8, 8, 9, 9, 9, 9, 0, 0, 0, 0, 0},
         false},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(source_route_form_valid(c.option.data(), static_cast<int>(c.option.size())), c.valid);
        int kernel = kernel_verdict(c.option);
        if (kernel >= 0) {
            EXPECT_EQ(kernel == 1, c.valid) << "the kernel judges otherwise";
        }
    }
}

}  // namespace
