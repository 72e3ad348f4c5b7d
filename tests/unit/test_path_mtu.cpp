// Sends refused as too big: the interface-MTU search and the step down during the
// trace. The system's sendto is replaced in this test program by one that plays
// an interface of a chosen MTU for the descriptor fake_socket, and passes every
// other descriptor on to the kernel unchanged.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "probe/probe_packet.h"
#include "records_fixture.h"

namespace {

// Compared by value only and not opened by these tests; each send to this number ends in the fake
// interface.
const int fake_socket = 1000;

struct FakeInterface {
    size_t mtu = 65535;         // longest datagram sent whole
    int other_error = 0;        // when set, every send fails with it
    ssize_t short_result = -1;  // when 0 or more, a send of that many bytes
    // Each length tried, in order, refused sends included.
    std::vector<size_t> lengths;
} interface_;

}  // namespace

// Defined outside the unnamed namespaces, since a name in there has internal linkage and the
// program's own calls would not reach it. other_error comes before the size check, and
// short_result applies only to a datagram that fits.
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
    // Goes to the kernel by system call number, because calling sendto here would call this
    // function again.
    if (fd != fake_socket) return syscall(SYS_sendto, fd, buf, len, flags, to, tolen);
    interface_.lengths.push_back(len);
    if (interface_.other_error) {
        errno = interface_.other_error;
        return -1;
    }
    if (len > interface_.mtu) {
        errno = EMSGSIZE;
        return -1;
    }
    return interface_.short_result >= 0 ? interface_.short_result : static_cast<ssize_t>(len);
}

namespace {

// Summed over a message with its checksum field filled in, a correct checksum gives 0xffff. An odd
// last byte counts as the high half of a word, and carries are added back in: 0x10000 folds to 1.
uint16_t ones_complement_sum(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < n ? bytes[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

class PathMtu : public RecordsTest {
  protected:
    // Replaces the whole fake interface, so a test has to set its MTU or error after this call.
    // The loops below run it again for each case.
    void SetUp() override {
        RecordsTest::SetUp();
        interface_ = FakeInterface{};
        state.send_socket = fake_socket;
        state.ident = 0x8123;
        state.destination.sin_family = AF_INET;
        state.destination_name = "10.1.2.3";
    }
    int be16_at(size_t off) const { return state.ProbePacket[off] << 8 | state.ProbePacket[off + 1]; }
};

struct SearchCase {
    const char* what;
    size_t mtu;
    std::vector<size_t> sends;  // empty: not checked
    int found;
};

TEST_F(PathMtu, InterfaceSearchIsABinarySearchOfRealSends) {
    // The lengths can be followed by hand: (68 + 65535) / 2 gives 32801, and after its refusal (68
    // + 32800) / 2 gives 16434. For 1500 the first send to pass is 1089, and at the end 1500
    // passes and 1501 is refused.
    const SearchCase cases[] = {
        {"an interface of 1500 bytes",
         1500,
         {32801, 16434, 8250, 4158, 2112, 1089, 1600, 1344, 1471, 1535, 1502, 1486, 1493, 1497, 1499, 1500, 1501},
         1500},
        {"an interface that refuses every size ends at 68 after 15 sends",
         0,
         {32801, 16434, 8250, 4158, 2112, 1089, 578, 322, 194, 130, 98, 82, 74, 70, 69},
         68},
        {"an interface that sends 65535", 65535, {}, 65535},
        {"an interface of 69 bytes", 69, {}, 69},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        SetUp();
        interface_.mtu = c.mtu;
        allocate_probe_buffer(65535);
        state.mtu_discovery = 1;
        // A TTL of -1 together with mtu_discovery asks for the search instead of a normal probe;
        // 17 is UDP.
        Outcome o = run_captured([] { send_probe(0, -1, 17); });
        EXPECT_FALSE(o.status.has_value());
        EXPECT_EQ(o.out, "") << "the search prints nothing itself";
        EXPECT_EQ(o.err, "");
        if (!c.sends.empty()) {
            EXPECT_EQ(interface_.lengths, c.sends);
        }
        // There are 65468 sizes from 68 to 65535, which 16 halvings nearly exhaust; 17 leaves room
        // for one more send.
        EXPECT_LE(interface_.lengths.size(), 17u);
        EXPECT_EQ(state.packet_size, c.found);
        EXPECT_EQ(state.pending_mtu, c.found);
        EXPECT_EQ(state.ProbePacket[8], 0) << "time to live 0";
        // Behind 20 bytes of IP header and 8 of UDP, this is the second payload byte. The TTL of
        // -1 is stored there as 255, while the IP header gets 0.
        EXPECT_EQ(state.ProbePacket[29], 255) << "payload TTL byte of the search";
    }
}

TEST_F(PathMtu, ASearchWhoseSendsKeepFailingGivesUp) {
    // This error says nothing about the size, so it can move neither end of the search.
    interface_.other_error = ENETUNREACH;
    allocate_probe_buffer(65535);
    state.mtu_discovery = 1;
    Outcome o = run_captured([] { send_probe(0, -1, 17); });
    ASSERT_TRUE(o.status.has_value()) << "a failing send must not repeat without end";
    EXPECT_EQ(*o.status, 1);
    EXPECT_LT(interface_.lengths.size(), 100u);
    const std::string tail = "hopscan: unable to determine interface MTU";
    ASSERT_GE(o.err.size(), tail.size());
    EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << "no terminator and no newline";
    // With position 0, rfind tests whether the text starts with this line.
    EXPECT_EQ(o.err.rfind("sendto: Network is unreachable\n", 0), 0u);
}

struct StepCase {
    const char* what;
    int protocol;
    int packet_size;
    size_t mtu;
    const char* printed;
    std::vector<size_t> sends;
    int size_after;
};

TEST_F(PathMtu, TooBigProbesStepDownAndLeaveAgainAtOnce) {
    // Each refusal moves to the next lower step and prints it before the resend. At an MTU of
    // 1000, 1492 and 1006 are still refused and 508 passes, so three sizes are printed for four
    // sends.
    const StepCase cases[] = {
        {"1500 refused, 1492 sent", 17, 1500, 1492, " MTU=1492", {1500, 1492}, 1492},
        {"three refusals in a row", 17, 1500, 1000, " MTU=1492 MTU=1006 MTU=508", {1500, 1492, 1006, 508}, 508},
        {"an echo probe steps down the same way", 1, 1500, 1400, " MTU=1492 MTU=1006", {1500, 1492, 1006}, 1006},
        {"a probe that is sent whole prints nothing", 17, 1500, 1500, "", {1500}, 1500},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        SetUp();
        interface_.mtu = c.mtu;
        allocate_probe_buffer(c.packet_size);
        state.mtu_discovery = 1;
        Outcome o = run_captured([&] { send_probe(4, 3, c.protocol); });
        EXPECT_FALSE(o.status.has_value());
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(interface_.lengths, c.sends);
        EXPECT_EQ(state.packet_size, c.size_after);
        EXPECT_EQ(state.pending_mtu, 0);
        EXPECT_EQ(be16_at(2), c.size_after) << "the resent header has the new total length";
        EXPECT_EQ(state.ProbePacket[8], 3) << "same TTL";
        if (c.protocol == 17) {
            // Bytes 22 and 23 are the UDP destination port, which carries the sequence number:
            // 33434 + 4 = 33438.
            EXPECT_EQ(be16_at(22), 33434 + 4) << "same sequence number";
            EXPECT_EQ(be16_at(24), c.size_after - 20) << "UDP length for the new size";
        } else {
            // The ICMP message starts behind the 20-byte IP header, and its checksum covers the
            // whole length, so a step down requires a new one.
            EXPECT_EQ(ones_complement_sum(state.ProbePacket + 20, c.size_after - 20), 0xffff)
                << "checksum over the new message length";
        }
    }
}

TEST_F(PathMtu, RefusalsBelowTheLastPlateauEndTheRun) {
    // Even 68 is refused, and no lower step is left. The size is printed before its send is tried,
    // so " MTU=68" still appears.
    interface_.mtu = 0;
    allocate_probe_buffer(100);
    Outcome o = run_captured([] { send_probe(1, 1, 17); });
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(*o.status, 1);
    EXPECT_EQ(o.out, " MTU=68");
    EXPECT_EQ(o.err, " No valid MTU!!!\n");
    EXPECT_EQ(interface_.lengths, (std::vector<size_t>{100, 68}));
}

TEST_F(PathMtu, TheTooBigBranchWorksWithoutMtuDiscoveryToo) {
    interface_.mtu = 1492;
    allocate_probe_buffer(1500);
    Outcome o = run_captured([] { send_probe(1, 1, 17); });
    EXPECT_EQ(o.out, " MTU=1492");
    // The high byte of the flags and fragment offset field, where Don't Fragment would be 0x40.
    EXPECT_EQ(state.ProbePacket[6], 0) << "no Don't Fragment without -M";
}

TEST_F(PathMtu, AShortWriteIsReportedAndTheTraceGoesOn) {
    // Ten of 60 bytes count as sent and errno is not set, so the report gives both numbers instead
    // of a system error text.
    interface_.short_result = 10;
    allocate_probe_buffer(60);
    Outcome o = run_captured([] { send_probe(1, 1, 17); });
    EXPECT_FALSE(o.status.has_value());
    EXPECT_EQ(o.err, "hopscan: wrote 10.1.2.3 60 chars, ret=10\n");
    EXPECT_EQ(interface_.lengths, (std::vector<size_t>{60}));
}

TEST_F(PathMtu, ANetworkUnreachableSendIsReportedOnce) {
    interface_.other_error = ENETUNREACH;
    allocate_probe_buffer(60);
    Outcome o = run_captured([] { send_probe(1, 1, 17); });
    // The same error that ends the run during the interface search only costs a normal probe: one
    // message, no resend.
    EXPECT_FALSE(o.status.has_value());
    EXPECT_EQ(o.err, "sendto: Network is unreachable\n");
    EXPECT_EQ(interface_.lengths.size(), 1u);
}

}  // namespace
