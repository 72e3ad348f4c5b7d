// The socket filter of the ICMP socket, run by the kernel itself: each datagram
// of a table goes through an AF_UNIX datagram pair with the filter attached, the
// way the raw socket would deliver it (from the outer IP header on), and either
// arrives or is dropped. Matching must accept nothing the filter drops, and in
// parallel mode the bookkeeping must record nothing it drops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cli/wire.h"
#include "probe/spray.h"
#include "reply/match.h"
#include "reply/reply_filter.h"
#include "records_fixture.h"
#include "filter_pair.h"

namespace {

const uint16_t ident = 0x8123;
const uint32_t run_source = 0xc6120001, run_destination = 0xc6130201;  // 198.18.0.1 to 198.19.2.1

struct Datagram {
    int h = 20;                 // outer header length
    uint8_t type = 11, code = 0;
    uint16_t echo_ident = ident;  // echo reply: identifier, host byte order
    int q = 20;                 // quoted header length
    uint8_t quoted_protocol = IPPROTO_UDP;
    uint16_t quoted_source = ident;  // UDP source port
    uint16_t quoted_echo_ident = ident;
    uint16_t quoted_id = ident;      // IP ID of the quoted header: a probe of another protocol carries ident
    int cut = 0;                // bytes cut off the end of the 8-byte quoted transport header
    bool bare = false;          // zeros behind the quoted header, as in a probe of another protocol
    uint8_t eighth = 0;         // the eighth byte behind the quoted header
    uint32_t sender = run_destination;          // the outer header's source
    uint32_t quoted_from = run_source;          // the quoted header's addresses
    uint32_t quoted_to = run_destination;
};

// Builds the datagram quoting probe 1 (UDP port 33435, echo sequence 1).
std::vector<uint8_t> build(const Datagram& d) {
    size_t length = d.type == 0 ? static_cast<size_t>(d.h + 8) : static_cast<size_t>(d.h + 8 + d.q + 8 - d.cut);
    std::vector<uint8_t> bytes(length, 0);
    std::span<uint8_t> a(bytes);
    write_u8(a, 0, static_cast<uint8_t>(0x40 | d.h / 4));
    write_u8(a, 8, 64);
    write_u8(a, 9, IPPROTO_ICMP);
    write_be32(a, 12, d.sender);
    write_be32(a, 16, run_source);
    write_u8(a, d.h, d.type);
    write_u8(a, d.h + 1, d.code);
    if (d.type == 0) {
        write_host16(a, d.h + 4, d.echo_ident);
        write_host16(a, d.h + 6, 1);
        return bytes;
    }
    int quoted = d.h + 8;
    write_u8(a, quoted, static_cast<uint8_t>(0x40 | d.q / 4));
    write_be16(a, quoted + 4, d.quoted_id);
    write_u8(a, quoted + 8, 1);
    write_u8(a, quoted + 9, d.quoted_protocol);
    write_be32(a, quoted + 12, d.quoted_from);
    write_be32(a, quoted + 16, d.quoted_to);
    int t = quoted + d.q;
    if (d.quoted_protocol == IPPROTO_ICMP) {
        write_u8(a, t, 8);
        write_host16(a, t + 4, d.quoted_echo_ident);
        write_host16(a, t + 6, 1);
    } else if (!d.bare) {
        write_be16(a, t, d.quoted_source);
        write_be16(a, t + 2, 33435);
    }
    if (d.eighth) write_u8(a, t + 7, d.eighth);
    return bytes;
}

// Whether the kernel lets bytes through the filter for protocol.
bool passes(int protocol, bool dumped_errors, const std::vector<uint8_t>& bytes) {
    return passes_filter([&](int fd) { return attach_reply_filter(fd, protocol, ident, dumped_errors); }, bytes);
}

// What matching makes of bytes for probe 1, the receive area zeroed first.
int matching(int protocol, const std::vector<uint8_t>& bytes) {
    memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
    memcpy(state.ReplyPacket, bytes.data(), bytes.size());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(read_be32(bytes, 12));
    return match_reply(state.ReplyPacket, static_cast<int>(bytes.size()), &from, 1, protocol);
}

// Whether a parallel collection of probe 1 alone (TTL 1, one probe) files bytes.
bool recorded(const std::vector<uint8_t>& bytes) {
    state.spray_mode = 1;
    settings.start_ttl = settings.max_ttl = settings.nprobes = 1;
    state.sequence = 1;
    state.spray[1].ttl = 1;
    state.lowest_unreach_ttl = 513;
    matching(IPPROTO_UDP, bytes);
    return state.rtn[0] == 1;
}

struct FilterCase {
    const char* what;
    int protocol;
    Datagram datagram;
    bool pass;
    bool parallel = false;
    bool verbose_caller = false;  // the filter of a caller who is not root, with -v
};

class ReplyFilter : public RecordsTest {};

TEST_F(ReplyFilter, PassesWhatMatchingCouldAcceptAndDropsTheRest) {
    const FilterCase cases[] = {
        {"UDP: time exceeded quoting this run's probe", IPPROTO_UDP, {}, true},
        {"UDP: port unreachable quoting it", IPPROTO_UDP, {.type = 3, .code = 3}, true},
        {"UDP: any unreachable code", IPPROTO_UDP, {.type = 3, .code = 13}, true},
        {"UDP: an outer header with options", IPPROTO_UDP, {.h = 24}, true},
        {"UDP: a quoted header with options", IPPROTO_UDP, {.q = 28}, true},
        {"UDP: reassembly time exceeded (code 1)", IPPROTO_UDP, {.code = 1}, false},
        {"UDP: another source port (another tracer)", IPPROTO_UDP, {.quoted_source = 0x1234}, false},
        {"UDP: a quote of another protocol", IPPROTO_UDP, {.quoted_protocol = IPPROTO_ICMP}, false},
        {"UDP: a quote cut before the source port", IPPROTO_UDP, {.cut = 8}, false},
        {"UDP: an echo reply", IPPROTO_UDP, {.type = 0}, false},
        {"UDP: a redirect", IPPROTO_UDP, {.type = 5}, false},
        {"UDP: an echo request", IPPROTO_UDP, {.type = 8}, false},
        {"ICMP: an echo reply with the identifier", IPPROTO_ICMP, {.type = 0}, true},
        {"ICMP: an echo reply with another identifier", IPPROTO_ICMP, {.type = 0, .echo_ident = 0x2381}, false},
        {"ICMP: an echo reply with code 1", IPPROTO_ICMP, {.type = 0, .code = 1}, false},
        {"ICMP: time exceeded quoting the echo request", IPPROTO_ICMP, {.quoted_protocol = IPPROTO_ICMP}, true},
        {"ICMP: a quote with options", IPPROTO_ICMP, {.q = 24, .quoted_protocol = IPPROTO_ICMP}, true},
        {"ICMP: a quote of another identifier", IPPROTO_ICMP,
         {.quoted_protocol = IPPROTO_ICMP, .quoted_echo_ident = 0x2381}, false},
        {"ICMP: a quote cut inside the identifier is left to matching", IPPROTO_ICMP,
         {.quoted_protocol = IPPROTO_ICMP, .cut = 3}, true},
        {"ICMP: a quote of UDP", IPPROTO_ICMP, {}, false},
        {"GRE: time exceeded quoting this run's GRE probe", 47, {.quoted_protocol = 47, .bare = true}, true},
        {"GRE: protocol unreachable quoting it", 47, {.type = 3, .code = 2, .quoted_protocol = 47, .bare = true}, true},
        {"GRE: this run's IP ID, but ports behind the quoted header (another user's datagram that hit it)", 47,
         {.quoted_protocol = 47, .quoted_source = 1}, false},
        {"GRE: this run's IP ID, and a non-zero eighth byte behind the header", 47,
         {.quoted_protocol = 47, .bare = true, .eighth = 1}, false},
        {"GRE: a quote one byte short of the 8 bytes behind the header is left to matching", 47,
         {.quoted_protocol = 47, .cut = 1, .bare = true}, true},
        {"GRE: the bare quoted header is left to matching", 47, {.quoted_protocol = 47, .cut = 8, .bare = true}, true},
        {"GRE: a quote of another program's GRE (another IP ID)", 47, {.quoted_protocol = 47, .quoted_id = 0x1234},
         false},
        // Zeros behind the header, as this run's own probes have them: only the IP ID tells
        // another program's bare header (a flood of them) from this run's.
        {"GRE: a bare header with zeros behind it, another IP ID", 47,
         {.quoted_protocol = 47, .quoted_id = 0x1234, .bare = true}, false},
        {"GRE: protocol unreachable quoting a bare header, an IP ID one off", 47,
         {.type = 3, .code = 2, .quoted_protocol = 47, .quoted_id = 0x8124, .bare = true}, false},
        {"GRE: a quote of UDP", 47, {}, false},
        {"GRE: an echo reply", 47, {.type = 0}, false},
        {"ICMP: a quote that ends exactly at the identifier, another run's", IPPROTO_ICMP,
         {.quoted_protocol = IPPROTO_ICMP, .quoted_echo_ident = 0x2381, .cut = 2}, false},
        {"ICMP: a quote that ends exactly at the identifier, this run's", IPPROTO_ICMP,
         {.quoted_protocol = IPPROTO_ICMP, .cut = 2}, true},
        {"parallel: time exceeded quoting this run's probe", IPPROTO_UDP, {}, true, true},
        {"parallel: a quote of TCP with the identifier as source port (another user's connect)", IPPROTO_UDP,
         {.quoted_protocol = IPPROTO_TCP}, false, true},
        {"parallel: an unreachable quoting protocol 0 with the identifier", IPPROTO_UDP,
         {.type = 3, .code = 3, .quoted_protocol = 0}, false, true},
        {"parallel: a quote of UDP to another destination", IPPROTO_UDP, {.quoted_to = 0xc6120102}, false, true},
        {"parallel: a quote of UDP from another source", IPPROTO_UDP, {.quoted_from = 0xc6120002}, false, true},

        // The quote is from the run's source to its destination, in every kind; an echo
        // reply comes from the destination.
        {"UDP: a quote to another destination", IPPROTO_UDP, {.quoted_to = 0xc6120102}, false},
        {"UDP: a quote from another source", IPPROTO_UDP, {.quoted_from = 0xc6120002}, false},
        {"ICMP: a quote to another destination", IPPROTO_ICMP,
         {.quoted_protocol = IPPROTO_ICMP, .quoted_to = 0xc6120102}, false},
        {"ICMP: a quote from another source", IPPROTO_ICMP,
         {.quoted_protocol = IPPROTO_ICMP, .quoted_from = 0xc6120002}, false},
        {"ICMP: an echo reply from another host (a router)", IPPROTO_ICMP, {.type = 0, .sender = 0xc6120102}, false},
        {"GRE: a quote to another destination", 47, {.quoted_protocol = 47, .bare = true, .quoted_to = 0xc6120102},
         false},
        {"GRE: a quote from another source", 47, {.quoted_protocol = 47, .bare = true, .quoted_from = 0xc6120002},
         false},
        {"parallel: another source port", IPPROTO_UDP, {.quoted_source = 0x1234}, false, true},
        {"parallel: another protocol and another source port", IPPROTO_UDP,
         {.quoted_protocol = IPPROTO_TCP, .quoted_source = 0x1234}, false, true},
        {"parallel: reassembly time exceeded (code 1)", IPPROTO_UDP, {.code = 1}, false, true},
        {"parallel: a quote cut before the source port", IPPROTO_UDP, {.cut = 8}, false, true},
        {"parallel: an echo reply", IPPROTO_UDP, {.type = 0}, false, true},

        // What the dump of a caller who is not root may show passes too, and nothing else.
        {"-v, not root: a redirect quoting this run's probe", IPPROTO_UDP, {.type = 5}, true, false, true},
        {"-v, not root: source quench quoting it", IPPROTO_UDP, {.type = 4}, true, false, true},
        {"-v, not root: parameter problem quoting it", IPPROTO_UDP, {.type = 12, .code = 1}, true, false, true},
        {"-v, not root: reassembly time exceeded quoting it", IPPROTO_UDP, {.code = 1}, true, false, true},
        {"-v, not root: time exceeded quoting it", IPPROTO_UDP, {}, true, false, true},
        {"-v, not root: port unreachable quoting it", IPPROTO_UDP, {.type = 3, .code = 3}, true, false, true},
        {"-v, not root: a redirect quoting another program's UDP", IPPROTO_UDP,
         {.type = 5, .quoted_source = 0x1234}, false, false, true},
        {"-v, not root: time exceeded quoting another program's UDP", IPPROTO_UDP, {.quoted_source = 0x1234}, false, false,
         true},
        {"-v, not root: an echo request", IPPROTO_UDP, {.type = 8}, false, false, true},
        {"-v, not root: an echo reply while probing UDP", IPPROTO_UDP, {.type = 0}, false, false, true},
        {"-v, not root: a timestamp request", IPPROTO_UDP, {.type = 13}, false, false, true},
        {"-v, not root: an echo reply to this run's echo probe", IPPROTO_ICMP, {.type = 0}, true, false, true},
        {"-v, not root: an echo reply to another program", IPPROTO_ICMP, {.type = 0, .echo_ident = 0x2381}, false, false,
         true},
        {"-v, not root: a redirect quoting this run's echo probe", IPPROTO_ICMP,
         {.type = 5, .quoted_protocol = IPPROTO_ICMP}, true, false, true},
        {"-v, not root: a redirect quoting another program's echo request", IPPROTO_ICMP,
         {.type = 5, .quoted_protocol = IPPROTO_ICMP, .quoted_echo_ident = 0x2381}, false, false, true},
        {"-v, not root: an error quoting this run's TCP probe", IPPROTO_TCP,
         {.type = 12, .quoted_protocol = IPPROTO_TCP, .bare = true}, true, false, true},
        {"-v, not root: an error quoting another user's TCP segment that hit this run's IP ID", IPPROTO_TCP,
         {.quoted_protocol = IPPROTO_TCP, .quoted_source = 80}, false, false, true},
        {"-v, not root: an error quoting another user's TCP segment", IPPROTO_TCP,
         {.quoted_protocol = IPPROTO_TCP, .quoted_source = 80, .quoted_id = 0x4d2e}, false, false, true},
        {"-v, not root: an error quoting another program's bare TCP header (zeros behind it, another IP ID)",
         IPPROTO_TCP, {.type = 12, .quoted_protocol = IPPROTO_TCP, .quoted_id = 0x4d2e, .bare = true}, false, false,
         true},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        state.ident = ident;
        settings.port = 33434;
        state.source4.s_addr = htonl(run_source);
        state.destination.sin_addr.s_addr = htonl(run_destination);
        std::vector<uint8_t> bytes = build(c.datagram);
        bool passed = passes(c.protocol, c.verbose_caller, bytes);
        EXPECT_EQ(passed, c.pass);
        if (c.parallel) {
            bool filed = false;
            run_captured([&] { filed = recorded(bytes); });
            if (!passed) {
                EXPECT_FALSE(filed) << "the filter dropped what the bookkeeping files";
            } else if (c.datagram.cut == 0) {
                EXPECT_TRUE(filed) << "the table's answer is not filed";
            }
            continue;
        }
        int code = 0;
        state.verbose = c.verbose_caller;
        state.unprivileged_caller = c.verbose_caller;
        Outcome o = run_captured([&] { code = matching(c.protocol, bytes); });
        if (!passed) {
            EXPECT_EQ(code, 0) << "the filter dropped an answer";
            EXPECT_EQ(o.err, "") << "the filter dropped what the dump shows";
        }
        if (c.pass && c.datagram.cut == 0) {
            EXPECT_TRUE(code != 0 || !o.err.empty()) << "the table's datagram is neither answer nor dumped";
        }
    }
}

TEST_F(ReplyFilter, WhatTheSocketQueuedBeforeTheFilterIsDropped) {
    // Queued before the filter, which would have passed it (an answer) and which it
    // would have dropped (another program's): no probe has left yet, so neither is read.
    state.source4.s_addr = htonl(run_source);
    state.destination.sin_addr.s_addr = htonl(run_destination);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    std::vector<uint8_t> answer = build({}), foreign = build({.quoted_source = 0x1234});
    ASSERT_EQ(send(pair[0], answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    ASSERT_EQ(send(pair[0], foreign.data(), foreign.size(), 0), static_cast<ssize_t>(foreign.size()));
    EXPECT_TRUE(attach_reply_filter(pair[1], IPPROTO_UDP, ident));
    uint8_t got[600];
    EXPECT_LT(recv(pair[1], got, sizeof got, MSG_DONTWAIT), 0) << "a datagram from before the filter was kept";
    // What comes afterwards is judged by the filter as usual.
    ASSERT_EQ(send(pair[0], answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(recv(pair[1], got, sizeof got, MSG_DONTWAIT), static_cast<ssize_t>(answer.size()));
    close(pair[0]);
    close(pair[1]);
}

TEST_F(ReplyFilter, EveryInstructionIsOneTheProgramCanRun) {
    // Jumps that lead past the end would make the kernel refuse the program.
    for (int protocol : {static_cast<int>(IPPROTO_UDP), static_cast<int>(IPPROTO_ICMP), 47})
    for (bool dumped_errors : {false, true}) {
        sock_filter program[reply_filter_room];
        size_t n = reply_filter_program(protocol, ident, program, dumped_errors);
        ASSERT_GT(n, 4u);
        ASSERT_LT(n, reply_filter_room);
        for (size_t i = 0; i < n; i++) {
            if (BPF_CLASS(program[i].code) != BPF_JMP) continue;
            EXPECT_LT(i + 1 + program[i].jt, n) << protocol << " at " << i;
            EXPECT_LT(i + 1 + program[i].jf, n) << protocol << " at " << i;
        }
        EXPECT_EQ(program[n - 1].code, BPF_RET | BPF_K);
    }
}

}  // namespace
