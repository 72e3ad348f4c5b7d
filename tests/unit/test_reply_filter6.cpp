// The socket filter of the ICMPv6 socket, run by the kernel itself: each message
// of a table goes through an AF_UNIX datagram pair with the filter attached (the
// raw ICMPv6 socket shows the filter the message from its first byte), and either
// arrives or is dropped. Matching must accept nothing the filter drops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cli/wire.h"
#include "reply/match6.h"
#include "reply/reply_filter6.h"
#include "records_fixture.h"
#include "filter_pair.h"

namespace {

// Builds ICMPv6 messages byte by byte and checks which of them the socket filter lets through.
// build() turns a Message, whose defaults describe a time exceeded error about this run's UDP
// probe, into bytes; passes() sends them through the filter, and matching() hands the same bytes
// to match_reply6. The fixture's state holds the run's addresses, identifier and flow label and
// has to agree with the defaults of Message, because a table row spells out little beyond the
// fields it changes.
const uint16_t ident = 0x8123;

struct Message {
    uint8_t type = 3, code = 0;
    uint8_t quoted_protocol = IPPROTO_UDP;
    uint16_t quoted_ident = ident;  // UDP source port, or echo identifier (host order)
    uint8_t source_last = 7;        // last byte of the quoted source, 2001:db8::7 is ours
    uint8_t destination_last = 1;   // last byte of the quoted destination, 2001:db8:1:2::1 is the run's
    uint16_t echo_ident = ident;    // echo reply
    int cut = 0;                    // bytes cut off the end
    uint32_t label = 0x5a5a5;       // the quoted flow label; the run's (for bare probes) is 0x5a5a5
};

// An echo reply is its 8-byte header alone. Other types get 56 bytes: 8 of ICMPv6 header, 40 of
// quoted IPv6 header and 8 of what followed it. Type 135 gets the quote as well, so its type is
// the one thing wrong with it.
std::vector<uint8_t> build(const Message& m) {
    std::vector<uint8_t> bytes(m.type == 129 ? 8 : 56, 0);
    std::span<uint8_t> a(bytes);
    write_u8(a, 0, m.type);
    write_u8(a, 1, m.code);
    if (m.type == 129) {
        // The echo identifier is written in host order, the UDP source port at 48 in network
        // order. The foreign value 0x2381 in the tables is 0x8123 with its bytes swapped, so a
        // mix-up of the two orders shows.
        write_host16(a, 4, m.echo_ident);
        write_host16(a, 6, 1);
    } else {
        // Version 6 in the top four bits, the label in the low 20: 0x60000000 | 0x5a5a5 =
        // 0x6005a5a5. A label above 0xfffff would spill into the traffic class.
        write_be32(a, 8, 6u << 28 | m.label);
        write_u8(a, 14, m.quoted_protocol);
        write_u8(a, 15, 1);
        in6_addr source, destination;
        inet_pton(AF_INET6, "2001:db8::7", &source);
        inet_pton(AF_INET6, "2001:db8:1:2::1", &destination);
        source.s6_addr[15] = m.source_last;
        destination.s6_addr[15] = m.destination_last;
        write_bytes(a, 16, &source, 16);
        write_bytes(a, 32, &destination, 16);
        // The quoted payload starts at 8 + 40 = 48. Protocol 47 takes the else branch too, so its
        // quote differs from a UDP one in byte 14 alone.
        if (m.quoted_protocol == IPPROTO_ICMPV6) {
            write_u8(a, 48, 128);
            write_host16(a, 52, m.quoted_ident);
            write_host16(a, 54, 1);
        } else {
            write_be16(a, 48, m.quoted_ident);
            write_be16(a, 50, 33435);
        }
    }
    // A cut of 8 leaves 48 bytes, ending right where the quoted source port would start. The cut
    // must not exceed the size: the subtraction is unsigned and would wrap.
    bytes.resize(bytes.size() - m.cut);
    return bytes;
}

class ReplyFilter6 : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        inet_pton(AF_INET6, "2001:db8::7", &state.source6);
        // attach_reply_filter6 is handed neither the destination nor the flow label, though rows
        // expect both to decide, so state must hold them before passes() runs.
        inet_pton(AF_INET6, "2001:db8:1:2::1", &state.destination6.sin6_addr);
        state.ident = ident;
        state.flow_label = 0x5a5a5;
    }
    bool passes(int protocol, const std::vector<uint8_t>& bytes, bool dumped_errors = false) {
        return passes_filter(
            [&](int fd) { return attach_reply_filter6(fd, protocol, ident, state.source6, dumped_errors); }, bytes);
    }
    int matching(int protocol, const std::vector<uint8_t>& bytes) {
        // Cleared first, so that bytes of a longer message from an earlier row cannot stand behind
        // a shorter one.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        memcpy(state.ReplyPacket, bytes.data(), bytes.size());
        sockaddr_in6 from{};
        return match_reply6(state.ReplyPacket, static_cast<int>(bytes.size()), &from, 1, protocol);
    }
};

TEST_F(ReplyFilter6, PassesWhatMatchingCouldAcceptAndDropsTheRest) {
    struct Case {
        const char* what;
        int protocol;
        Message m;
        bool pass;
    } cases[] = {
        {"UDP: time exceeded quoting this run's probe", IPPROTO_UDP, {}, true},
        {"UDP: port unreachable", IPPROTO_UDP, {.type = 1, .code = 4}, true},
        {"UDP: packet too big", IPPROTO_UDP, {.type = 2}, true},
        {"UDP: reassembly time exceeded", IPPROTO_UDP, {.code = 1}, false},
        {"UDP: another source port", IPPROTO_UDP, {.quoted_ident = 0x1234}, false},
        {"UDP: a datagram of another host", IPPROTO_UDP, {.source_last = 8}, false},
        {"UDP: a datagram to another destination", IPPROTO_UDP, {.destination_last = 2}, false},
        {"ICMPv6: an echo request to another destination", IPPROTO_ICMPV6,
         {.quoted_protocol = IPPROTO_ICMPV6, .destination_last = 2}, false},
        {"GRE: this run's label to another destination", 47, {.quoted_protocol = 47, .destination_last = 2}, false},
        {"UDP: a quote of ICMPv6", IPPROTO_UDP, {.quoted_protocol = IPPROTO_ICMPV6}, false},
        {"UDP: a quote cut before the source port", IPPROTO_UDP, {.cut = 8}, false},
        {"UDP: neighbour solicitation", IPPROTO_UDP, {.type = 135}, false},
        {"UDP: an echo reply", IPPROTO_UDP, {.type = 129}, false},
        {"ICMPv6: an echo reply with the identifier", IPPROTO_ICMPV6, {.type = 129}, true},
        {"ICMPv6: an echo reply with another", IPPROTO_ICMPV6, {.type = 129, .echo_ident = 0x2381}, false},
        {"ICMPv6: time exceeded quoting the echo request", IPPROTO_ICMPV6, {.quoted_protocol = IPPROTO_ICMPV6}, true},
        {"ICMPv6: a quote of another identifier", IPPROTO_ICMPV6,
         {.quoted_protocol = IPPROTO_ICMPV6, .quoted_ident = 0x2381}, false},
        {"GRE: unrecognised next header from the destination", 47, {.type = 4, .code = 1, .quoted_protocol = 47},
         true},
        {"GRE: another parameter problem", 47, {.type = 4, .code = 0, .quoted_protocol = 47}, false},
        {"GRE: a quote of UDP", 47, {}, false},
        {"GRE: another run's bare probe (another flow label)", 47,
         {.type = 4, .code = 1, .quoted_protocol = 47, .label = 0x5a5a4}, false},
        {"GRE: time exceeded quoting this run's label", 47, {.quoted_protocol = 47}, true},
        {"GRE: time exceeded quoting no label", 47, {.quoted_protocol = 47, .label = 0}, false},
        {"UDP: the label is not looked at", IPPROTO_UDP, {.label = 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = build(c.m);
        bool passed = passes(c.protocol, bytes);
        EXPECT_EQ(passed, c.pass);
        // The check runs one way: the filter may pass a message that matching then refuses, but a
        // dropped one that matching would take is a lost reply.
        if (!passed) {
            EXPECT_EQ(matching(c.protocol, bytes), 0) << "matching accepts what the filter drops";
        }
    }
}

// With dumped_errors set, the type and code rows dropped above (type 3 code 1, type 4 code 0)
// pass, while the quoted addresses and identifier still decide.
TEST_F(ReplyFilter6, ADumpOfACallerWhoIsNotRootGetsEveryErrorAboutItsProbes) {
    struct Case {
        const char* what;
        Message m;
        bool pass;
    } cases[] = {
        {"reassembly time exceeded quoting this run's probe", {.code = 1}, true},
        {"parameter problem 0 quoting it", {.type = 4, .code = 0}, true},
        {"reassembly time exceeded quoting another host's", {.code = 1, .source_last = 8}, false},
        {"reassembly time exceeded quoting one to another destination", {.code = 1, .destination_last = 2}, false},
        {"an error quoting another identifier", {.quoted_ident = 0x1234}, false},
        {"neighbour solicitation", {.type = 135}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(passes(IPPROTO_UDP, build(c.m), true), c.pass);
    }
}

}  // namespace
