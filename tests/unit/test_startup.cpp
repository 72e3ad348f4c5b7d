// Start-up inside one process, against loopback only: the source-route option
// bytes, the size floor, the probe buffer, the banner and start-up's refusals.
// Start-up opens raw sockets first, so these tests need the privilege to do so
// and are skipped without it. Each run traces one TTL of 127.0.0.1 briefly.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/startup.h"
#include "records_fixture.h"

namespace {

// Whether a UDP socket may bind port now (and leaves it free again).
bool udp_port_free(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The address stays zero, the wildcard, so a socket holding the port on any local address
    // makes the bind fail.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    bool free = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    close(s);
    return free;
}

bool raw_sockets_available() {
    // Opening a raw socket is itself the test of privilege: the kernel refuses it to a process
    // without the right.
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (s < 0) return false;
    close(s);
    return true;
}

// Each test calls run, which clears what the last run left, starts the program with its arguments
// and captures its output, and then reads the option, probe buffer and sockets that start-up left
// in state. These stay valid until the next run or TearDown gives them back.
class Startup : public RecordsTest {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once and the test body is not run, but TearDown still
        // is.
        if (!raw_sockets_available()) GTEST_SKIP() << "raw sockets need privilege";
        RecordsTest::SetUp();
    }
    void TearDown() override {
        release();
        RecordsTest::TearDown();
    }
    // Runs the whole program on "hopscan -n -q 1 -m 1 -w 0.02" followed by args.
    Outcome run(const std::vector<std::string>& args) {
        // release needs the descriptors and the buffer pointer that state still holds, so it comes
        // before the reset.
        release();
        reset_records();
        // Static, so the argument text still exists when a test reads state after run has
        // returned. The next run replaces it.
        static std::vector<std::string> storage;
        storage = {"hopscan", "-n", "-q", "1", "-m", "1", "-w", "0.02"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers are taken once storage is complete, because inserting more strings could
        // move them.
        for (std::string& s : storage) argv.push_back(s.data());
        // As for a real main, argv ends in a null pointer that the argument count leaves out.
        argv.push_back(nullptr);
        return run_captured([&] { hopscan_main(static_cast<int>(storage.size()), argv.data()); });
    }
    // What start-up acquired for the run, given back between runs.
    void release() {
        // 0 means no socket here, which keeps descriptor 0 open and makes a second call do
        // nothing: the fields are zeroed below and free accepts a null pointer.
        if (state.icmp_socket > 0) close(state.icmp_socket);
        if (state.send_socket > 0) close(state.send_socket);
        state.icmp_socket = state.send_socket = 0;
        free(state.ProbePacket);
        state.ProbePacket = nullptr;
    }
    // The range is half open: bytes(16, 20) shows the four bytes 16 to 19.
    std::string bytes(size_t from, size_t to) const { return hex_text(state.ProbePacket + from, to - from); }
    // Keeps the newline. Text without one gives an empty string, because npos + 1 wraps to 0, so a
    // banner with another ending does not match by accident.
    static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }
};

TEST_F(Startup, TwoGatewaysCompleteTheOptionAndTheProbeCarriesIt) {
    Outcome o = run({"-g", "127.0.0.2", "-g", "127.0.0.3", "127.0.0.1"});
    ASSERT_NE(o.status, std::optional<int>(5)) << o.err;
    // Type 131 is loose source routing, 15 its length (3 + 3 addresses of 4 bytes) and 4 the
    // pointer to the first address. The destination follows the gateways as the last stop, and a
    // zero byte pads the option to 16, a multiple of 4.
    const uint8_t option[16] = {131, 15, 4, 127, 0, 0, 2, 127, 0, 0, 3, 127, 0, 0, 1, 0};
    EXPECT_EQ(hex_text(state.lsrr_option, 16), hex_text(option, 16));
    EXPECT_EQ(state.ip_option_length, 16);
    EXPECT_EQ(state.packet_size, 68) << "the floor: 20 + 16 + 32";
    EXPECT_EQ(first_line(o.err), "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 68 byte packets\n");
    // In the probe: header length 9 words, the first gateway as destination, the
    // rest of the route in the option behind the 20-byte header.
    EXPECT_EQ(bytes(0, 4), "49 00 00 44");
    EXPECT_EQ(bytes(16, 20), "7f 00 00 02");
    // With the first gateway moved to the destination field, two addresses remain: length 3 + 2 *
    // 4 = 11, or 0x0b. The zeros behind them keep the option area at 16 bytes, as the header
    // length requires.
    EXPECT_EQ(bytes(20, 36), "83 0b 04 7f 00 00 03 7f 00 00 01 00 00 00 00 00");
    char ident[8];
    // The high byte is printed first, the network order in which the port stands in the packet.
    snprintf(ident, sizeof ident, "%02x %02x", state.ident >> 8, state.ident & 0xff);
    EXPECT_EQ(bytes(36, 38), ident) << "the UDP source port at 36";
    EXPECT_EQ(bytes(40, 42), "00 20") << "UDP length 68 - 20 - 16";
}

TEST_F(Startup, OneGatewayGivesATwelveByteOptionAndSize64) {
    Outcome o = run({"-g", "127.0.0.2", "127.0.0.1"});
    ASSERT_NE(o.status, std::optional<int>(5)) << o.err;
    // One gateway and the destination make 3 + 2 * 4 = 11 bytes, padded to 12. The size floor is
    // then 20 + 12 + 32 = 64.
    const uint8_t option[12] = {131, 11, 4, 127, 0, 0, 2, 127, 0, 0, 1, 0};
    EXPECT_EQ(hex_text(state.lsrr_option, 12), hex_text(option, 12));
    EXPECT_EQ(state.ip_option_length, 12);
    EXPECT_EQ(first_line(o.err), "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 64 byte packets\n");
    // Version 4 and 8 words: 20 bytes of header and 12 of option are 32.
    EXPECT_EQ(bytes(0, 1), "48");
    // Only the destination is left in the route, so the length is 3 + 4 = 7 and five zero bytes
    // fill up the 12.
    EXPECT_EQ(bytes(20, 32), "83 07 04 7f 00 00 01 00 00 00 00 00");
}

struct SizeCase {
    const char* what;
    std::vector<std::string> args;
    const char* banner;
    int packet_size;
    size_t buffer_length;
};

TEST_F(Startup, PacketSizeFloorBufferAndBanner) {
    // The floor depends on the protocol: 20 + 32 = 52 for UDP, 20 + 8 = 28 for ICMP and the bare
    // 20-byte header for protocol 6. The buffer is the size rounded up to an even number, but at
    // least 92: 93 gives 94, 100 stays 100 and 40 gives 92.
    const SizeCase cases[] = {
        {"no size: 52 for UDP", {"127.0.0.1"}, "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 52 byte packets\n", 52,
         92},
        {"40 is raised to 52 for UDP", {"127.0.0.1", "40"}, "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 52 byte packets\n",
         52, 92},
        {"a size without digits counts as 0", {"127.0.0.1", "abc"},
         "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 52 byte packets\n", 52, 92},
        {"40 stays for ICMP", {"-I", "1", "127.0.0.1", "40"},
         "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 40 byte packets\n", 40, 92},
        {"10 is raised to 28 for ICMP", {"-I", "1", "127.0.0.1", "10"},
         "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 28 byte packets\n", 28, 92},
        {"10 is raised to 20 for protocol 6", {"-I", "6", "127.0.0.1", "10"},
         "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 20 byte packets\n", 20, 92},
        {"93 gives a buffer of 94", {"127.0.0.1", "93"},
         "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 93 byte packets\n", 93, 94},
        {"1500 gives a buffer of 1500", {"127.0.0.1", "1500"},
         "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 1500 byte packets\n", 1500, 1500},
        {"0100 is a hundred bytes, not octal 64", {"127.0.0.1", "0100"},
         "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 100 byte packets\n", 100, 100},
        {"-s puts its piece between destination and hops", {"-s", "127.0.0.1", "127.0.0.1"},
         "hopscan to 127.0.0.1 (127.0.0.1) from 127.0.0.1, 1 hops max, 52 byte packets\n", 52, 92},
        {"-T ends the banner", {"-T", "<>\n", "127.0.0.1"},
         "hopscan to 127.0.0.1 (127.0.0.1), 1 hops max, 52 byte packets<>\n", 52, 92},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.args);
        // A failed ASSERT leaves the whole test, so the remaining cases are not run after it.
        ASSERT_NE(o.status, std::optional<int>(5)) << o.err;
        EXPECT_EQ(first_line(o.err), c.banner);
        EXPECT_EQ(state.packet_size, c.packet_size);
        EXPECT_EQ(state.probe_buffer_length, c.buffer_length);
    }
}

// Without probing mode Linux would size header-included sends by a path MTU it cached
// from an earlier fragmentation-needed error, not by the interface.
TEST_F(Startup, SendSocketIgnoresTheCachedPathMtu) {
    Outcome o = run({"127.0.0.1"});
    ASSERT_NE(o.status, std::optional<int>(5)) << o.err;
    // -1 is no valid mode, so the value compared below has to come from getsockopt.
    int mode = -1;
    socklen_t length = sizeof mode;
    ASSERT_EQ(getsockopt(state.send_socket, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &length), 0);
    EXPECT_EQ(mode, IP_PMTUDISC_PROBE);
}

TEST_F(Startup, BufferPrefillSourceTosAndIdent) {
    Outcome o = run({"-s", "127.0.0.1", "-t", "16", "127.0.0.1"});
    ASSERT_NE(o.status, std::optional<int>(5)) << o.err;
    // Byte 1 of the IP header is the type of service, and decimal 16 is 0x10.
    EXPECT_EQ(bytes(1, 2), "10");
    // Source address at 12 and destination at 16. Both are already in the buffer when the probes
    // are built, and here they are the same host.
    EXPECT_EQ(bytes(12, 20), "7f 00 00 01 7f 00 00 01");
    // The identifier from the pid, unless a socket of this host held that port (this
    // test shares the host's ports): then one above it. Either way it is ours now.
    uint16_t from_pid = static_cast<uint16_t>((getpid() & 0xffff) | 0x8000);
    // Setting the top bit keeps the identifier in the upper half of the ports: pid 0x1234 gives
    // 0x9234. An identifier below from_pid can come from a search that wrapped round, so there the
    // bound is 0x8000.
    EXPECT_GE(state.ident, from_pid < state.ident ? from_pid : 0x8000) << state.ident;
    // The bind has to fail because start-up still holds the port. This must be asked before the
    // next release.
    EXPECT_FALSE(udp_port_free(state.ident)) << "the identifier is not held";
    EXPECT_STREQ(state.destination_name, "127.0.0.1");
}

struct RefusedCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;
};

TEST_F(Startup, RefusedStartUps) {
    // The largest size accepted is 65482. 4294967348 is 2^32 + 52 and -4294967244 is -2^32 + 52,
    // so both would turn into a valid 52 if the number were cut to 32 bits before the range check.
    const RefusedCase cases[] = {
        {"packet size 65483", {"127.0.0.1", "65483"}, 1, "hopscan: packet size must be 0 <= s < 65483\n"},
        {"packet size -1", {"127.0.0.1", "-1"}, 1, "hopscan: packet size must be 0 <= s < 65483\n"},
        {"packet size 4294967348 is not 52", {"127.0.0.1", "4294967348"}, 1,
         "hopscan: packet size must be 0 <= s < 65483\n"},
        {"packet size -4294967244 is not 52", {"127.0.0.1", "-4294967244"}, 1,
         "hopscan: packet size must be 0 <= s < 65483\n"},
        {"-T ends the size message", {"-T", "|", "127.0.0.1", "70000"}, 1,
         "hopscan: packet size must be 0 <= s < 65483|"},
        {"-s with a host name", {"-s", "localhost", "127.0.0.1"}, 1, "hopscan: unknown host localhost\n"},
        {"-s with 255.255.255.255", {"-s", "255.255.255.255", "127.0.0.1"}, 1,
         "hopscan: unknown host 255.255.255.255\n"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.args);
        // A run that did not exit has no status to read, so this check must come before the
        // dereference below.
        ASSERT_TRUE(o.status.has_value());
        EXPECT_EQ(*o.status, c.status);
        // The error text is compared whole, so a refused start-up prints no banner, and the empty
        // output shows that no hop was traced.
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Startup, ParallelModeIsSwitchedOffWithEveryReasonThatHolds) {
    Outcome o = run({"-P", "-Q", "-I", "1", "127.0.0.1"});
    // rfind with position 0 can match only at the start, so this is a prefix test and whatever is
    // printed later does not matter. Both reasons appear, one after the other, before the banner.
    EXPECT_EQ(o.err.rfind("spray and packet stats are incompatible.\n"
                          "spray mode requires UDP packets.  Disabled.\n"
                          "hopscan to 127.0.0.1",
                          0),
              0u)
        << o.err;
    EXPECT_EQ(state.spray_mode, 0);

    // The -m here replaces the -m 1 that run puts in front, while -q 1 stays: 200 * 1 = 200
    // probes, so loose source is the one reason given. Starting at TTL 200 keeps the trace to a
    // single hop.
    o = run({"-P", "-m", "200", "-S", "200", "-g", "127.0.0.2", "127.0.0.1"});
    EXPECT_EQ(o.err.rfind("spray and loose source are incompatible.\n"
                          "hopscan to 127.0.0.1 (127.0.0.1), 200 hops max, 64 byte packets\n",
                          0),
              0u)
        << "200 probes are within the limit: " << o.err;
}

struct SprayLimitCase {
    const char* what;
    std::vector<std::string> args;
    const char* err;
};

TEST_F(Startup, TooManyParallelProbesPrintTheProduct) {
    // The product is taken from the maximum TTL, not from the TTLs really probed: -S 200 leaves 3
    // probes to send, yet 200 * 3 = 600 is refused. The limit itself is excluded, so 64 * 8 = 512
    // is refused too.
    const SprayLimitCase cases[] = {
        {"3 probes up to TTL 200 are 600", {"-P", "-q", "3", "-m", "200", "-S", "200", "127.0.0.1"},
         "Spray mode limited to 512 packets.\n"
         "Max TTL of 200 with 3 probes = 600\n"
         "Disabling spray mode.\n"
         "hopscan to 127.0.0.1 (127.0.0.1), 200 hops max, 52 byte packets\n"},
        {"8 probes up to TTL 64 are exactly 512, one too many", {"-P", "-q", "8", "-m", "64", "-S", "64", "127.0.0.1"},
         "Spray mode limited to 512 packets.\n"
         "Max TTL of 64 with 8 probes = 512\n"
         "Disabling spray mode.\n"
         "hopscan to 127.0.0.1 (127.0.0.1), 64 hops max, 52 byte packets\n"},
    };
    for (const SprayLimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.args);
        // The messages must open the error text in this order and be followed by the banner, so
        // start-up goes on after switching parallel mode off.
        EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
        EXPECT_EQ(state.spray_mode, 0) << "the hop loop traces, not parallel probing";
    }
}

}  // namespace
