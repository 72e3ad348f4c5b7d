// Start-up of -k over IPv6: an IPv6 run with -k needs the raw IPv6 TCP socket that
// was opened before the privilege went, and ends with its message when it is missing.
#include <gtest/gtest.h>

#include <errno.h>

#include "cli/family.h"
#include "cli/options.h"
#include "cli/startup6.h"
#include "records_fixture.h"

namespace {

class SynSetup6 : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // The IPv6 pair opened; the raw IPv6 TCP socket refused.
        state.icmp6_socket = 100;
        state.send6_socket = 101;
        state.segment6_socket = -1;
        state.segment6_error = EACCES;
    }
    void TearDown() override {
        family = &ipv4_family;
        RecordsTest::TearDown();
    }
};

TEST_F(SynSetup6, AnIpv6RunWithKNeedsTheRawTcpSocket) {
    StartupValues values;
    values.protocol = IPPROTO_TCP;
    state.syn_port = 443;
    Outcome o = run_captured([&] { choose_ipv6(&values); });
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.err, "hopscan: tcp6 socket: Permission denied\n");
    EXPECT_EQ(family, &ipv4_family) << "no IPv6 run was begun";
}

TEST_F(SynSetup6, WithoutKTheMissingSocketDoesNotMatter) {
    StartupValues values;
    values.protocol = IPPROTO_UDP;
    Outcome o = run_captured([&] { choose_ipv6(&values); });
    EXPECT_FALSE(o.status.has_value());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(family, &ipv6_family);
}

TEST_F(SynSetup6, WithKAndTheSocketOpenTheRunIsIpv6AndKeepsTcp) {
    StartupValues values;
    values.protocol = IPPROTO_TCP;
    state.syn_port = 443;
    state.segment6_socket = 102;
    Outcome o = run_captured([&] { choose_ipv6(&values); });
    EXPECT_FALSE(o.status.has_value());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(family, &ipv6_family);
    EXPECT_EQ(values.protocol, IPPROTO_TCP);
}

}  // namespace
