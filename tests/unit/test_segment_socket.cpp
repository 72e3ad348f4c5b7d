// The filter of the raw TCP socket, run by the kernel itself: each segment of the
// table goes through an AF_UNIX datagram pair with the program attached, from its
// IP header on as the raw socket delivers it, and either arrives or is dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cli/wire.h"
#include "reply/segment_socket.h"
#include "filter_pair.h"

namespace {

const uint32_t destination = 0xc6130201;
const uint16_t port = 443, ident = 0x8123;

struct Segment {
    uint32_t from = destination;
    uint16_t source_port = port, destination_port = ident;
    int h = 20;
    size_t length = 40;
};

std::vector<uint8_t> build(const Segment& s) {
    std::vector<uint8_t> d(s.length, 0);
    write_u8(d, 0, static_cast<uint8_t>(0x40 | s.h / 4));
    write_u8(d, 9, IPPROTO_TCP);
    write_be32(d, 12, s.from);
    write_be16(d, s.h, s.source_port);
    write_be16(d, s.h + 2, s.destination_port);
    return d;
}

bool passes(const std::vector<uint8_t>& bytes) {
    sock_filter program[segment_filter_room];
    size_t length = segment_filter_program(htonl(destination), port, ident, program);
    sock_fprog filter{static_cast<unsigned short>(length), program};
    return passes_filter(
        [&](int fd) { return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0; }, bytes);
}

struct FilterCase {
    const char* what;
    Segment segment;
    bool pass;
};

TEST(SegmentFilter, PassesOnlyTheDestinationsSegmentsToThisRunsPort) {
    const FilterCase cases[] = {
        {"from the destination's port to the identifier", {}, true},
        {"with IP options before the TCP header", {.h = 28, .length = 48}, true},
        {"from another address (another user's connection)", {.from = 0xc6130202}, false},
        {"from another port", {.source_port = 80}, false},
        {"to another port (another run, or another user)", {.destination_port = 0x8124}, false},
        {"the ports swapped: the run's own SYN seen on loopback", {.source_port = ident, .destination_port = port},
         false},
        {"cut inside the destination port", {.length = 23}, false},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(passes(build(c.segment)), c.pass);
    }
}

}  // namespace
