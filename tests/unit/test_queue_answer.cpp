// Answers from ordinary sockets: how an error-queue entry is decoded, matched to the
// probe waited for, and laid out so the markers read it as they read a raw reply.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli/address.h"
#include "net/queue_answer.h"
#include "net/queue_read.h"
#include "records_fixture.h"
#include "reply/markers.h"
#include "reply/markers6.h"
#include "reply/match6.h"
#include "reply/stamps.h"
#include "reply/tcp_syn_match.h"
#include "report/report.h"

namespace {

// The two bytes differ, so a comparison in the wrong byte order would see 0x2381 and fail. The
// cut-header row below spells them 0x23, 0x81, which is how a little-endian host stores the value.
const uint16_t ident = 0x8123;

// text must be a valid dotted-quad literal: a is filled only when inet_pton succeeds.
Address v4(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return address_from_ipv4(a);
}

Address v6(const char* text) {
    in6_addr a;
    inet_pton(AF_INET6, text, &a);
    return address_from_ipv6(a);
}

class QueueAnswerTest : public RecordsTest {
  protected:
    // The base SetUp goes first, so that the values assigned here stand over whatever it leaves in
    // state.
    void SetUp() override {
        RecordsTest::SetUp();
        state.ident = ident;
        state.destination_address = v4("198.19.2.1");
        allocate_probe_buffer(60);
        state.packet_size = 52;
    }
    static QueueAnswer error(int type, int code, uint16_t port, std::vector<uint8_t> data = {}) {
        QueueAnswer a{};
        a.event = QueueEvent::icmp_error;
        a.responder = v4("198.19.1.1");
        a.type = type;
        a.code = code;
        a.original = v4("198.19.2.1");
        a.original_port = port;
        a.ttl = 63;
        a.data_length = static_cast<int>(data.size());
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!data.empty()) memcpy(a.data, data.data(), data.size());
        gettimeofday(&a.arrival, nullptr);
        return a;
    }
};

// An echo request's header as the kernel returns it: type, code, checksum, then the
// identifier and sequence in the byte order the probes write them.
std::vector<uint8_t> echo_header(uint8_t type, uint16_t id, uint16_t seq) {
    std::vector<uint8_t> h = {type, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&h[4], &id, 2);
    memcpy(&h[6], &seq, 2);
    return h;
}

// seq is the probe being waited for. In want, 0 means the entry does not answer that probe, -1 is
// a time exceeded, and an IPv4 unreachable gives its ICMP code plus one: port unreachable, code 3,
// gives 4. TCP results have constants of their own.
struct CodeCase {
    const char* what;
    QueueAnswer answer;
    int protocol;
    bool flow_stable;
    int seq;
    int want;
};

TEST_F(QueueAnswerTest, AnEntryNamesTheProbeWaitedForAndGivesItsReplyCode) {
    // Type, code and port are those of a matching answer, so only the original destination can
    // cause the rejection.
    QueueAnswer other_destination = error(11, 0, 33437);
    other_destination.original = v4("198.19.9.9");
    QueueAnswer echo_reply{};
    echo_reply.event = QueueEvent::echo_reply;
    echo_reply.type = 0;
    std::vector<uint8_t> reply = echo_header(0, ident, 3);
    memcpy(echo_reply.data, reply.data(), reply.size());
    echo_reply.data_length = 8;
    echo_reply.responder = v4("198.19.2.1");
    // Identifier and number still match; the responder alone makes this reply count for nothing.
    QueueAnswer echo_from_router = echo_reply;
    echo_from_router.responder = v4("198.19.1.1");
    QueueAnswer open{}, refused{};
    open.event = QueueEvent::tcp_open;
    refused.event = QueueEvent::tcp_refused;
    const CodeCase cases[] = {
        {"time exceeded about the probe's port", error(11, 0, 33437), IPPROTO_UDP, false, 3, -1},
        {"port unreachable from the destination", error(3, 3, 33437), IPPROTO_UDP, false, 3, 4},
        {"host unreachable", error(3, 1, 33437), IPPROTO_UDP, false, 3, 2},
        {"fragmentation needed", error(3, 4, 33437), IPPROTO_UDP, false, 3, 5},
        {"another probe's port", error(11, 0, 33436), IPPROTO_UDP, false, 3, 0},
        {"time exceeded in reassembly is no answer", error(11, 1, 33437), IPPROTO_UDP, false, 3, 0},
        {"another destination", other_destination, IPPROTO_UDP, false, 3, 0},
        {"-F: the base port and the number's low byte", error(11, 0, 33434, {3, 1}), IPPROTO_UDP, true, 3, -1},
        {"-F: another number's low byte", error(11, 0, 33434, {2, 1}), IPPROTO_UDP, true, 3, 0},
        {"-F: a quote without payload names no probe", error(11, 0, 33434), IPPROTO_UDP, true, 3, 0},
        {"-F: a probe port is no flow-stable probe", error(11, 0, 33437, {3, 1}), IPPROTO_UDP, true, 3, 0},
        {"echo: the quoted request's identifier and number", error(11, 0, 0, echo_header(8, ident, 3)),
         IPPROTO_ICMP, false, 3, -1},
        {"echo: another number", error(11, 0, 0, echo_header(8, ident, 2)), IPPROTO_ICMP, false, 3, 0},
        {"echo: another identifier", error(11, 0, 0, echo_header(8, 0x4444, 3)), IPPROTO_ICMP, false, 3, 0},
        {"echo: a quote cut inside the header", error(11, 0, 0, {8, 0, 0, 0, 0x23, 0x81}), IPPROTO_ICMP, false, 3, 0},
        {"the echo reply", echo_reply, IPPROTO_ICMP, false, 3, 4},
        {"an echo reply to another number", echo_reply, IPPROTO_ICMP, false, 4, 0},
        {"an echo reply from a host on the way", echo_from_router, IPPROTO_ICMP, false, 3, 0},
        {"TCP: accepted", open, IPPROTO_TCP, false, 3, reply_tcp_open},
        {"TCP: refused", refused, IPPROTO_TCP, false, 3, reply_tcp_closed},
        {"TCP: time exceeded quoting the -k port", error(11, 0, 0, {0x80, 0, 0x01, 0xbb}), IPPROTO_TCP, false, 3, -1},
        {"TCP: a quote of another port", error(11, 0, 0, {0x80, 0, 0x00, 0x50}), IPPROTO_TCP, false, 3, 0},
    };
    for (const CodeCase& c : cases) {
        // Both modes are set anew for each row, since state outlives the iteration and a -F or -k
        // row would otherwise change how the next one is matched.
        state.flow_stable = c.flow_stable;
        // 443 is 0x01bb, the third and fourth bytes quoted in the matching TCP row, where a TCP
        // header holds its destination port. The row that must fail has 0x0050 there, port 80.
        state.syn_port = c.protocol == IPPROTO_TCP ? 443 : 0;
        EXPECT_EQ(queue_reply_code(c.answer, c.seq, c.protocol, false), c.want) << c.what;
    }
}

// Unreachables again give the ICMP code plus one, but ICMPv6 numbers them differently: port
// unreachable is code 4 and so gives 5, not 4. Packet too big and parameter problem have named
// codes, while 3/1 (reassembly) and 4/0 are no answer.
TEST_F(QueueAnswerTest, IPv6CodesFollowRfc4443) {
    state.ipv6 = 1;
    state.destination_address = v6("2001:db8:1::1");
    struct {
        int type, code, want;
    } cases[] = {
        {3, 0, -1}, {3, 1, 0}, {1, 4, 5}, {1, 1, 2}, {2, 0, reply6_packet_too_big},
        {4, 1, reply6_parameter_problem}, {4, 0, 0},
    };
    for (auto c : cases) {
        QueueAnswer a = error(c.type, c.code, 33437);
        // error() fills in the IPv4 destination, which could not equal the IPv6 one this run
        // probes.
        a.original = v6("2001:db8:1::1");
        EXPECT_EQ(queue_reply_code(a, 3, IPPROTO_UDP, true), c.want) << c.type << "/" << c.code;
    }
    // The echo reply counts from the destination alone.
    QueueAnswer reply{};
    reply.event = QueueEvent::echo_reply;
    reply.type = 129;
    std::vector<uint8_t> header = echo_header(129, ident, 3);
    memcpy(reply.data, header.data(), header.size());
    reply.data_length = 8;
    reply.responder = v6("2001:db8:1::1");
    EXPECT_EQ(queue_reply_code(reply, 3, IPPROTO_ICMPV6, true), reply6_echo_reply);
    reply.responder = v6("2001:db8::2");
    EXPECT_EQ(queue_reply_code(reply, 3, IPPROTO_ICMPV6, true), 0);
}

TEST_F(QueueAnswerTest, AnAnswerQueuedBeforeItsProbeLeftIsNone) {
    QueueAnswer a = error(11, 0, 33437);
    // The arrival lies 10 s before the send stamp here and, after the later +20, 10 s behind it.
    // Margins that wide keep the short time between building the answer and stamping the probe
    // from deciding the result.
    a.arrival.tv_sec -= 10;
    stamp_before_send(3);
    EXPECT_EQ(queue_reply_code(a, 3, IPPROTO_UDP, false), 0);
    a.arrival.tv_sec += 20;
    EXPECT_EQ(queue_reply_code(a, 3, IPPROTO_UDP, false), -1);
}

TEST_F(QueueAnswerTest, ParallelModeNamesTheProbeByPortOrByNumberAndTtl) {
    state.spray_mode = 1;
    // 300 covers both 4 and 260, the two numbers below that share a low byte.
    state.sequence = 300;
    EXPECT_EQ(queue_spray_sequence(error(11, 0, 33434 + 17)), 17);
    EXPECT_EQ(queue_spray_sequence(error(11, 0, 33434)), -1);  // the interface search's port
    state.flow_stable = 1;
    state.spray[4].ttl = 2;
    state.spray[260].ttl = 87;
    EXPECT_EQ(queue_spray_sequence(error(11, 0, 33434, {4, 2})), 4);
    EXPECT_EQ(queue_spray_sequence(error(11, 0, 33434, {4, 87})), 260);  // 260 & 0xff == 4
    // Without the second byte there is no TTL to tell probe 4 from probe 260, so no probe is
    // named.
    EXPECT_EQ(queue_spray_sequence(error(11, 0, 33434, {4})), -1);
}

// The markers a laid-out answer draws, through the text reporter.
std::string markers_of(const QueueAnswer& a, int code, int protocol, bool ipv6) {
    // Laying out comes first because it fills state.ReplyPacket, which the marker functions then
    // read.
    lay_out_answer(a, protocol, ipv6);
    return run_captured([&] {
               if (ipv6)
                   print_markers6(state.ReplyPacket, code);
               else
                   print_markers(state.ReplyPacket, code);
               // Buffered output has to be written before the capture ends, or the markers would
               // be missing from out.
               fflush(stdout);
           })
        .out;
}

TEST_F(QueueAnswerTest, LaidOutAnswersDrawTheMarkersOfARawReplyButNoTosNote) {
    state.quoted_tos_unknown = 1;
    state.last_tos = 16;  // the probes' TOS: a raw quote of TOS 0 would draw " (TOS=0!)"
    QueueAnswer low = error(3, 3, 33437);
    low.ttl = 1;
    EXPECT_EQ(markers_of(low, 4, IPPROTO_UDP, false), " !");
    QueueAnswer unknown_ttl = error(3, 3, 33437);
    // -1 stands for a TTL that was not reported, and must not be taken for a low one.
    unknown_ttl.ttl = -1;
    EXPECT_EQ(markers_of(unknown_ttl, 4, IPPROTO_UDP, false), "");
    EXPECT_EQ(markers_of(error(3, 13, 33437), 14, IPPROTO_UDP, false), " !A");
    state.mtu_discovery = 1;
    state.packet_size = 1500;
    QueueAnswer too_big = error(3, 4, 33437);
    // info carries the MTU the router reported. It is below the packet size of 1500, so it is both
    // printed and kept in pending_mtu.
    too_big.info = 1400;
    EXPECT_EQ(markers_of(too_big, 5, IPPROTO_UDP, false), " !M=1400");
    EXPECT_EQ(state.pending_mtu, 1400);

    state.ipv6 = 1;
    // Clears the 1400 left by the IPv4 step, so that it cannot influence the IPv6 one.
    state.pending_mtu = 0;
    QueueAnswer too_big6 = error(2, 0, 33437);
    too_big6.info = 1280;
    EXPECT_EQ(markers_of(too_big6, reply6_packet_too_big, IPPROTO_UDP, true), " !M=1280");
    QueueAnswer port6 = error(1, 4, 33437);
    // Unlike -1, 0 is a known hop limit, and it draws the marker.
    port6.ttl = 0;
    EXPECT_EQ(markers_of(port6, 5, IPPROTO_UDP, true), " !");
}

TEST_F(QueueAnswerTest, TheReturnedBytesLieWhereARawReplyHoldsThemSoAnExtensionIsFound) {
    // 100 payload bytes complete the 128-byte quote (20 + 8 + 100); the RFC 4884
    // extension the kernel returns behind them must land at offset 156.
    std::vector<uint8_t> data(100 + 16, 0);
    const uint8_t extension[] = {0x20, 0, 0x12, 0x34, 0, 8, 1, 1, 0, 0x10, 0x0b, 0x01};
    memcpy(&data[100], extension, sizeof extension);
    QueueAnswer a = error(11, 0, 33437, data);
    int length = lay_out_answer(a, IPPROTO_UDP, false);
    // 56 is the outer header (20), the ICMP header (8), the quoted IP header (20) and the UDP
    // header (8). The 116 returned bytes follow, so the extension starts at 56 + 100 = 156.
    EXPECT_EQ(length, 56 + 116);
    EXPECT_EQ(memcmp(state.ReplyPacket + 156, extension, sizeof extension), 0);
    EXPECT_EQ(state.ReplyPacket[20], 11);
    // Offset 29 is 20 + 8 + 1, the second byte of the quoted IP header.
    EXPECT_EQ(state.ReplyPacket[29], 0);  // the quoted TOS is not known: left zero
    state.ipv6 = 1;
    length = lay_out_answer(a, IPPROTO_UDP, true);
    // The sum is again 56 but made up differently: a raw ICMPv6 socket delivers no outer header,
    // which leaves 8 for ICMPv6, 40 for the quoted IPv6 header and 8 for UDP.
    EXPECT_EQ(length, 56 + 116);
    EXPECT_EQ(memcmp(state.ReplyPacket + 56 + 100, extension, sizeof extension), 0);
}

// An error-queue entry as recvmsg returns it: the original destination as the name, the
// extended error with the offender behind it as one control message.
struct Entry {
    // msg points at original and control inside the same object, so an Entry must be used where it
    // was built: a copy's msg would still point into the source.
    sockaddr_in original{};
    // The CMSG macros access this buffer through cmsghdr pointers, hence the alignment.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))] = {};
    msghdr msg{};
    Entry(uint8_t origin, int offender_family, size_t offender_room = sizeof(sockaddr_in)) {
        original.sin_family = AF_INET;
        original.sin_port = htons(33437);
        inet_pton(AF_INET, "198.19.2.1", &original.sin_addr);
        msg.msg_name = &original;
        msg.msg_namelen = sizeof original;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(sock_extended_err) + offender_room);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_IP;
        c->cmsg_type = IP_RECVERR;
        // offender_room shortens the message's own length as well as the control length. With 4,
        // the payload is the extended error plus 4 bytes, too little for a sockaddr_in, and the
        // decoder can see that from cmsg_len.
        c->cmsg_len = CMSG_LEN(sizeof(sock_extended_err) + offender_room);
        sock_extended_err err{};
        err.ee_errno = EHOSTUNREACH;
        err.ee_origin = origin;
        err.ee_type = 11;
        err.ee_code = 0;
        err.ee_info = 0;
        memcpy(CMSG_DATA(c), &err, sizeof err);
        sockaddr_in offender{};
        offender.sin_family = static_cast<sa_family_t>(offender_family);
        inet_pton(AF_INET, "198.19.1.1", &offender.sin_addr);
        // The offender's address sits directly behind the extended error. The copy stops at the
        // smaller of the two sizes; with a room of 4 only family and port are written, not the
        // address.
        memcpy(CMSG_DATA(c) + sizeof err, &offender, offender_room < sizeof offender ? offender_room : sizeof offender);
    }
};

TEST_F(QueueAnswerTest, DecodingTakesOnlyWholeIcmpErrorsFromTheNetwork) {
    QueueAnswer a{};
    Entry good(SO_EE_ORIGIN_ICMP, AF_INET);
    // The second argument is the number of payload bytes received, and it comes back as
    // data_length.
    ASSERT_TRUE(decode_queue_entry(good.msg, 12, &a));
    EXPECT_TRUE(address_equal(a.responder, v4("198.19.1.1")));
    EXPECT_TRUE(address_equal(a.original, v4("198.19.2.1")));
    EXPECT_EQ(a.original_port, 33437);
    EXPECT_EQ(a.type, 11);
    EXPECT_EQ(a.data_length, 12);
    EXPECT_EQ(a.ttl, -1);  // no IP_TTL message came with it

    Entry local(SO_EE_ORIGIN_LOCAL, AF_INET);
    EXPECT_FALSE(decode_queue_entry(local.msg, 0, &a)) << "a local EMSGSIZE is no answer";
    // The address family is the only difference from the good entry, so the offender's family must
    // be checked before its bytes are read as IPv4.
    Entry wrong_family(SO_EE_ORIGIN_ICMP, AF_INET6);
    EXPECT_FALSE(decode_queue_entry(wrong_family.msg, 0, &a));
    Entry cut(SO_EE_ORIGIN_ICMP, AF_INET, 4);
    EXPECT_FALSE(decode_queue_entry(cut.msg, 0, &a)) << "an offender cut short";
}

}  // namespace
