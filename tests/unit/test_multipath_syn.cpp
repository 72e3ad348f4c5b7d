// SYN probes under -D: each flow's source port is one of a held block, which the
// identifier starts and names under a mask; matching wants the probe's own flow, and
// the kernel filters pass the block and nothing beyond it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cli/probe_ident.h"
#include "cli/wire.h"
#include "filter_pair.h"
#include "probe/multipath_flow.h"
#include "reply/match.h"
#include "reply/reply_filter.h"
#include "reply/segment_socket.h"
#include "reply/segment_socket6.h"
#include "reply/tcp_syn_match.h"
#include "records_fixture.h"
#include "bound_socket.h"

namespace {

const uint16_t block = 0x8140;  // a multiple of syn_flow_limit, as the held block's start
const uint32_t base = 0x10000000;
const uint32_t destination = 0xc6130201;
const uint32_t source = 0xc6120001;
const int probe_seq = 20;

class MultipathSyn : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        state.multipath = 1;
        state.ident = block;
        state.syn_port = 443;
        state.syn_sequence_base = base;
        state.destination.sin_addr.s_addr = htonl(destination);
        state.source4.s_addr = htonl(source);
        state.packet_size = 44;
        state.sequence = probe_seq;
        set_probe_flow(probe_seq, 5);
    }
    int match(const std::vector<uint8_t>& bytes) {
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        memcpy(state.ReplyPacket, bytes.data(), bytes.size());
        sockaddr_in from{};
        return match_reply(state.ReplyPacket, static_cast<int>(bytes.size()), &from, probe_seq, IPPROTO_TCP);
    }
};

// The destination's reset to port, acknowledging probe_seq's SYN.
std::vector<uint8_t> reset_to(uint16_t port) {
    std::vector<uint8_t> d(40, 0);
    write_u8(d, 0, 0x45);
    write_u8(d, 9, IPPROTO_TCP);
    write_be32(d, 12, destination);
    write_be16(d, 20, 443);
    write_be16(d, 22, port);
    write_be32(d, 28, base + probe_seq + 1);
    write_u8(d, 32, 0x50);
    write_u8(d, 33, 0x14);  // RST, ACK
    return d;
}

// A time-exceeded error quoting probe_seq's SYN as sent from source_port.
std::vector<uint8_t> quote_from(uint16_t source_port) {
    std::vector<uint8_t> d(20 + 8 + 20 + 8, 0);
    write_u8(d, 0, 0x45);
    write_u8(d, 9, IPPROTO_ICMP);
    write_u8(d, 20, 11);
    write_u8(d, 28, 0x45);
    write_u8(d, 36, 1);
    write_u8(d, 37, IPPROTO_TCP);
    write_be32(d, 40, source);  // from the run's source to its destination
    write_be32(d, 44, destination);
    write_be16(d, 48, source_port);
    write_be16(d, 50, 443);
    write_be32(d, 52, base + probe_seq);
    return d;
}

struct PortCase {
    uint16_t port;
    bool answers;   // names probe_seq, whose flow is 5
    bool filtered;  // the kernel filter lets it by
};

const PortCase port_cases[] = {
    {block + 5, true, true},
    {block + 4, false, true},                // another flow of the run
    {block, false, true},
    {block + syn_flow_limit - 1, false, true},
    {block + syn_flow_limit, false, false},  // past the held block
    {block - 1, false, false},
};

TEST_F(MultipathSyn, OnlyTheProbesOwnFlowAnswersAndTheFiltersPassTheBlock) {
    for (const PortCase& c : port_cases) {
        SCOPED_TRACE(testing::Message() << "port 0x" << std::hex << c.port);
        EXPECT_EQ(match(reset_to(c.port)), c.answers ? reply_tcp_closed : 0) << "the destination's reset";
        EXPECT_EQ(match(quote_from(c.port)), c.answers ? -1 : 0) << "a router's quote";
        EXPECT_EQ(passes_filter([](int fd) { return attach_reply_filter(fd, IPPROTO_TCP, block); },
                                quote_from(c.port)),
                  c.filtered);
        sock_filter program[segment_filter_room];
        size_t length = segment_filter_program(htonl(destination), 443, block, program, identifier_mask());
        sock_fprog filter{static_cast<unsigned short>(length), program};
        EXPECT_EQ(passes_filter([&](int fd) { return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0; },
                                reset_to(c.port)),
                  c.filtered);
        sock_filter program6[segment_filter6_room];
        length = segment_filter6_program(443, block, program6, identifier_mask());
        sock_fprog filter6{static_cast<unsigned short>(length), program6};
        std::vector<uint8_t> reset = reset_to(c.port);
        std::vector<uint8_t> segment(reset.begin() + 20, reset.end());  // a raw IPv6 socket's view
        EXPECT_EQ(passes_filter([&](int fd) { return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter6, sizeof filter6) == 0; },
                                segment),
                  c.filtered);
    }
}

TEST_F(MultipathSyn, WithoutTheOptionTheIdentifierAloneIsTheRuns) {
    state.multipath = 0;
    EXPECT_EQ(identifier_mask(), 0xffff);
    EXPECT_EQ(match(reset_to(block)), reply_tcp_closed);
    EXPECT_EQ(match(reset_to(block + 5)), 0);
    EXPECT_FALSE(passes_filter([](int fd) { return attach_reply_filter(fd, IPPROTO_TCP, block); },
                               quote_from(block + 1)));
}

TEST_F(MultipathSyn, TheRunHoldsAWholeBlockAndPassesOverOneThatIsPartlyTaken) {
    // A block of which one port is taken by another socket is passed over, whole.
    uint16_t start = 0;
    int taker = -1;
    for (uint32_t b = 0xc000; b + 2 * syn_flow_limit <= 0x10000 && taker < 0; b += syn_flow_limit) {
        taker = tcp_bound(static_cast<uint16_t>(b + 7));
        start = static_cast<uint16_t>(b);
    }
    ASSERT_GE(taker, 0);
    uint16_t held = reserve_ident(IPPROTO_TCP, static_cast<uint16_t>(start + 3));
    EXPECT_EQ(held % syn_flow_limit, 0) << "the block starts at a multiple of its width";
    EXPECT_NE(held, start) << "the partly taken block";
    for (int i = 0; i < syn_flow_limit; i++) {
        int other = tcp_bound(static_cast<uint16_t>(held + i));
        EXPECT_EQ(other, -EADDRINUSE) << "port " << held + i << " of the block is not held";
        if (other >= 0) close(other);
    }
    // The ports of the block passed over that the run bound before the taken one are free again.
    int again = tcp_bound(start);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    close(taker);
}

}  // namespace
