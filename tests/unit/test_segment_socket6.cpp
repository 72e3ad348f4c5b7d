// The raw IPv6 TCP socket of -k over IPv6 and its filter, run by this kernel: a raw
// IPv6 socket shows its filter the segment from the TCP header on (no IPv6 header),
// so the program tests ports at offsets 0 and 2. First through an AF_UNIX pair with
// the program attached, then on a real raw socket that segments to ::1 reach, in a
// network namespace of its own: on the host's ::1 it would also see the segments of
// every other test run on this machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cli/wire.h"
#include "reply/bpf_program.h"
#include "reply/segment_socket6.h"
#include "records_fixture.h"
#include "filter_pair.h"

namespace {

const uint16_t port = 443, ident = 0x8123;

// A TCP header from source_port to destination_port, RST and ACK set: the host's own
// stack drops such a segment to a port with no connection, and answers nothing.
std::vector<uint8_t> segment(uint16_t source_port = port, uint16_t destination_port = ident, size_t length = 20) {
    std::vector<uint8_t> d(20, 0);
    write_be16(d, 0, source_port);
    write_be16(d, 2, destination_port);
    write_be32(d, 4, 0x5eed0001);
    write_u8(d, 12, 0x50);
    write_u8(d, 13, 0x14);
    d.resize(length);
    return d;
}

bool passes(const std::vector<uint8_t>& bytes) {
    sock_filter program[segment_filter6_room];
    size_t length = segment_filter6_program(port, ident, program);
    return passes_filter([&](int fd) { return attach_filter(fd, program, length); }, bytes);
}

TEST(SegmentFilter6, PassesOnlySegmentsFromTheKPortToThisRunsPort) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool pass;
    } cases[] = {
        {"from the -k port to the identifier", segment(), true},
        {"from another port", segment(80), false},
        {"to another port (another run, or another user)", segment(port, 0x8124), false},
        {"the ports swapped: the run's own SYN seen on loopback", segment(ident, port), false},
        {"cut inside the destination port", segment(port, ident, 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(passes(c.bytes), c.pass);
    }
}

// Brings up lo of the calling thread's network namespace; false when the kernel refuses.
bool loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq request{};
    strcpy(request.ifr_name, "lo");
    bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return up;
}

class SegmentSocket6 : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // The sockets are made in a fresh namespace, which they keep when this thread
        // goes back to its own: only this test's segments reach their ::1.
        int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home, 0) << strerror(errno);
        if (unshare(CLONE_NEWNET) != 0) {
            int error = errno;
            close(home);
            GTEST_SKIP() << "a network namespace of its own needs privilege: " << strerror(error);
        }
        bool up = loopback_up();
        receiver_ = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
        sender_ = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
        int error = errno;
        bool back = setns(home, CLONE_NEWNET) == 0;
        int back_error = errno;
        close(home);
        ASSERT_TRUE(back) << "the thread stays in the test's namespace: " << strerror(back_error);
        ASSERT_TRUE(up) << "lo of the test's namespace stays down";
        if (receiver_ < 0 || sender_ < 0) GTEST_SKIP() << "raw sockets need privilege: " << strerror(error);
        // The kernel fills in the checksum at offset 16, as it would arrive from a peer.
        int offset = 16;
        ASSERT_EQ(setsockopt(sender_, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset), 0);
        state.segment_socket = receiver_;
        state.syn_port = port;
        state.ident = ident;
    }
    void TearDown() override {
        if (receiver_ >= 0) close(receiver_);
        if (sender_ >= 0) close(sender_);
        RecordsTest::TearDown();
    }
    // Sends bytes to ::1; false when this host has no IPv6 loopback.
    bool send_to_loopback(const std::vector<uint8_t>& bytes) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = in6addr_loopback;
        return sendto(sender_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The next datagram of the receiver within a second, and where it was sent to; empty when none came.
    std::vector<uint8_t> receive(in6_addr* to) {
        pollfd readable{receiver_, POLLIN, 0};
        if (poll(&readable, 1, 1000) <= 0) return {};
        uint8_t got[600];
        iovec area{got, sizeof got};
        alignas(cmsghdr) unsigned char control[256];
        msghdr msg{};
        msg.msg_iov = &area;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(receiver_, &msg, MSG_DONTWAIT);
        if (n < 0) return {};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                *to = info.ipi6_addr;
            }
        return std::vector<uint8_t>(got, got + n);
    }
    int receiver_ = -1, sender_ = -1;
};

TEST_F(SegmentSocket6, TheKernelShowsTheFilterTheTcpHeaderAtOffsetZero) {
    prepare_segment_socket6();
    // The foreign segments first: were they passed, they would come before the right one.
    if (!send_to_loopback(segment(80))) GTEST_SKIP() << "no IPv6 loopback: " << strerror(errno);
    ASSERT_TRUE(send_to_loopback(segment(port, 0x8124)));
    ASSERT_TRUE(send_to_loopback(segment(ident, port)));
    ASSERT_TRUE(send_to_loopback(segment()));
    in6_addr to{};
    std::vector<uint8_t> got = receive(&to);
    ASSERT_EQ(got.size(), 20u) << "the segment alone, without its IPv6 header";
    EXPECT_EQ(read_be16(got, 0), port);
    EXPECT_EQ(read_be16(got, 2), ident);
    EXPECT_EQ(read_be32(got, 4), 0x5eed0001u);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&to)) << "the address it was sent to comes as IPV6_PKTINFO";
    EXPECT_TRUE(receive(&to).empty()) << "nothing else passed";
}

TEST_F(SegmentSocket6, WhatQueuedBeforeTheFilterIsDropped) {
    // A segment the filter would pass: only the drain of the queue keeps it from being read.
    if (!send_to_loopback(segment())) GTEST_SKIP() << "no IPv6 loopback: " << strerror(errno);
    pollfd readable{receiver_, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 1000), 1) << "the unfiltered socket has the segment queued";
    prepare_segment_socket6();
    in6_addr to{};
    EXPECT_TRUE(receive(&to).empty());
}

}  // namespace
