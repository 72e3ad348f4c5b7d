// The probe identifier is held by a socket of the run: one that another socket
// holds is passed over, and no other socket can bind the one chosen.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/probe_ident.h"
#include "records_fixture.h"
#include "bound_socket.h"

namespace {

// A socket of kind (UDP or ICMP datagram) bound to port, or -errno.
int bound(int protocol, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, protocol);
    if (s < 0) return -errno;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = protocol == IPPROTO_ICMP ? port : htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return s;
    int error = errno;
    close(s);
    return -error;
}

// A port of the identifier range that nothing holds at the moment, at or above from.
uint16_t free_port(int protocol, uint16_t from) {
    for (uint32_t p = from; p <= 0xffff; p++) {
        int s = bound(protocol, static_cast<uint16_t>(p));
        if (s >= 0) {
            close(s);
            return static_cast<uint16_t>(p);
        }
    }
    return 0;
}

class ProbeIdent : public RecordsTest {};

TEST_F(ProbeIdent, AFreeIdentifierIsKeptAndHeld) {
    for (int protocol : {static_cast<int>(IPPROTO_UDP), static_cast<int>(IPPROTO_ICMP)}) {
        SCOPED_TRACE(protocol);
        int probe = socket(AF_INET, SOCK_DGRAM, protocol);
        if (probe < 0) {
            EXPECT_EQ(protocol, IPPROTO_ICMP) << "no UDP socket";
            // ICMP datagram sockets closed to this caller: nothing to hold, the pid's value stays.
            EXPECT_EQ(reserve_ident(protocol, 0x9abc), 0x9abc);
            continue;
        }
        close(probe);
        uint16_t port = free_port(protocol, 0x9000);
        ASSERT_NE(port, 0);
        EXPECT_EQ(reserve_ident(protocol, port), port);
        EXPECT_EQ(bound(protocol, port), -EADDRINUSE) << "another socket could take the identifier";
        // An ICMP datagram socket that asks to share it (SO_REUSEADDR, its default) may not either.
        int sharer = socket(AF_INET, SOCK_DGRAM, protocol);
        int on = 1;
        setsockopt(sharer, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = protocol == IPPROTO_ICMP ? port : htons(port);
        EXPECT_NE(bind(sharer, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << "shared with SO_REUSEADDR";
        close(sharer);
    }
}

TEST_F(ProbeIdent, AnEchoIdentifierTakenByASharingSocketGivesTheNextFreeOne) {
    int holder = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (holder < 0) GTEST_SKIP() << "ICMP datagram sockets are closed to this caller (net.ipv4.ping_group_range)";
    close(holder);
    uint16_t taken = free_port(IPPROTO_ICMP, 0xb000);
    holder = bound(IPPROTO_ICMP, taken);  // with the socket's default SO_REUSEADDR
    ASSERT_GE(holder, 0);
    EXPECT_NE(reserve_ident(IPPROTO_ICMP, taken), taken);
    close(holder);
}

TEST_F(ProbeIdent, ATakenIdentifierGivesTheNextFreeOne) {
    uint16_t taken = free_port(IPPROTO_UDP, 0xa000);
    int holder = bound(IPPROTO_UDP, taken);
    ASSERT_GE(holder, 0);
    uint16_t next = free_port(IPPROTO_UDP, static_cast<uint16_t>(taken + 1));
    EXPECT_EQ(reserve_ident(IPPROTO_UDP, taken), next);
    close(holder);
}

TEST_F(ProbeIdent, TheSearchWrapsWithinTheUpperHalf) {
    int holder = bound(IPPROTO_UDP, 0xffff);
    if (holder < 0) GTEST_SKIP() << "port 65535 is held on this host";
    uint16_t next = free_port(IPPROTO_UDP, 0x8000);
    EXPECT_EQ(reserve_ident(IPPROTO_UDP, 0xffff), next);
    close(holder);
}

// A UDP probe to this host goes to the socket bound to its destination port, so the
// identifier keeps clear of every port the run's probes go to.
TEST_F(ProbeIdent, TheProbePortsOfTheRunAreNoIdentifier) {
    struct Row {
        const char* what;
        uint32_t nprobes, max_ttl;
        int flow_stable;
        uint16_t port, ident;
        bool probe_port;
    };
    const Row rows[] = {
        {"the base port (the interface-MTU search)", 3, 64, 0, 33434, 33434, true},
        {"the last probe's port", 3, 64, 0, 33434, 33434 + 192, true},
        {"one past it", 3, 64, 0, 33434, 33434 + 193, false},
        {"below the base port", 3, 64, 0, 33434, 33433, false},
        {"-F: the base port", 3, 64, 1, 33434, 33434, true},
        {"-F: every other port", 3, 64, 1, 33434, 33435, false},
        {"ports that wrap past 65535", 3, 30, 0, 65500, 65535, true},
        {"the last wrapped port", 3, 30, 0, 65500, 54, true},
        {"past the wrapped ports", 3, 30, 0, 65500, 55, false},
        {"a run whose probes would cover the upper half keeps every identifier", 200, 255, 0, 33434, 33500, false},
        {"a product beyond 32 bits does not wrap into a small range", 0x01000000, 255, 0, 33434, 40000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        settings.nprobes = row.nprobes;
        settings.max_ttl = row.max_ttl;
        settings.port = row.port;
        state.flow_stable = row.flow_stable;
        EXPECT_EQ(is_probe_port(IPPROTO_UDP, row.ident), row.probe_port);
        EXPECT_FALSE(is_probe_port(IPPROTO_ICMP, row.ident)) << "an echo identifier is no port";
        EXPECT_FALSE(is_probe_port(IPPROTO_TCP, row.ident)) << "a SYN probe's own port answers as closed";
    }
}

TEST_F(ProbeIdent, AnIdentifierFromThePidOnAProbePortMovesPastThem) {
    settings.nprobes = 3;
    settings.max_ttl = 4;
    settings.port = free_port(IPPROTO_UDP, 0xc000);
    ASSERT_NE(settings.port, 0);
    uint16_t past = free_port(IPPROTO_UDP, static_cast<uint16_t>(settings.port + 13));
    EXPECT_EQ(reserve_ident(IPPROTO_UDP, static_cast<uint16_t>(settings.port + 5)), past);
    state.flow_stable = 1;
    uint16_t next = free_port(IPPROTO_UDP, static_cast<uint16_t>(settings.port + 1));
    EXPECT_EQ(reserve_ident(IPPROTO_UDP, settings.port), next) << "-F: only the base port is passed over";
}

// A probe of another protocol carries the identifier in its IP ID, which no other
// user can write; a UDP socket on it is the lock that keeps a second run of the tool,
// whose pid gives the same identifier, off it.
TEST_F(ProbeIdent, AnotherProtocolHoldsItsIdentifierAgainstOtherRuns) {
    uint16_t first = free_port(IPPROTO_UDP, 0xc400);
    ASSERT_NE(first, 0);
    EXPECT_EQ(reserve_ident(47, first), first);
    EXPECT_EQ(bound(IPPROTO_UDP, first), -EADDRINUSE) << "the lock is not held";
    uint16_t next = free_port(IPPROTO_UDP, static_cast<uint16_t>(first + 1));
    EXPECT_EQ(reserve_ident(6, first), next) << "a second run shares the identifier";
}

// Where no ICMP datagram socket may be opened the identifier stays the pid's, unheld,
// and the run's echo sequence numbers start at a random base instead of 0; a held
// identifier keeps base 0 (the probes' bytes as they were).
TEST_F(ProbeIdent, AnEchoIdentifierThatCannotBeHeldGetsARandomSequenceBase) {
    auto refused = [](int, uint16_t) { return -EACCES; };
    auto held = [](int, uint16_t) { return 5; };
    EXPECT_EQ(hold_free_ident(held, IPPROTO_ICMP, true, 0x8123), 0x8123);
    EXPECT_EQ(state.echo_sequence_base, 0);
    bool drawn = false;
    for (int i = 0; i < 4; i++) {  // four draws of 0 in a row: one chance in 2^64
        state.echo_sequence_base = 0;
        EXPECT_EQ(hold_free_ident(refused, IPPROTO_ICMP, true, 0x8123), 0x8123);
        drawn |= state.echo_sequence_base != 0;
    }
    EXPECT_TRUE(drawn) << "no random base where the identifier is not held";
}

class ProbeIdentSyn : public RecordsTest {};

TEST_F(ProbeIdentSyn, SynProbesHoldTheirSourcePortWithATcpSocket) {
    state.syn_port = 443;
    uint16_t port = 0;
    for (uint32_t p = 0xa000; p < 0xffff && !port; p++) {
        int a = tcp_bound(static_cast<uint16_t>(p)), b = tcp_bound(static_cast<uint16_t>(p + 1));
        if (a >= 0 && b >= 0) port = static_cast<uint16_t>(p);
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    ASSERT_NE(port, 0);
    int taken = tcp_bound(port);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(reserve_ident(IPPROTO_TCP, port), port + 1) << "a port another TCP socket holds is passed over";
    EXPECT_EQ(tcp_bound(static_cast<uint16_t>(port + 1)), -EADDRINUSE) << "the chosen port is held";
    close(taken);
    // Without -k a protocol-6 probe is a bare header: nothing to hold.
    state.syn_port = 0;
    EXPECT_EQ(reserve_ident(IPPROTO_TCP, port), port);
}

}  // namespace
