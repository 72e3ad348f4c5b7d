// The probe identifier is held by a socket of the run: one that another socket
// holds is passed over, and no other socket can bind the one chosen.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/probe_ident.h"
#include "records_fixture.h"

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

TEST_F(ProbeIdent, AnotherProtocolHoldsNothing) {
    EXPECT_EQ(reserve_ident(47, 0x8123), 0x8123);
    EXPECT_EQ(reserve_ident(6, 0x8123), 0x8123);
}

}  // namespace
