// The responder piece of a hop line and the name it shows. Reverse names come
// from the host's own databases, which a unit test cannot control; the cases with
// names (local-domain cut, 49-character cut, letter case) belong to the
// end-to-end cases with a fixture resolver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hopinfo/hop_address.h"
#include "records_fixture.h"

namespace {

sockaddr_in address(const char* dotted) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

struct SequenceCase {
    const char* what;
    std::vector<const char*> responders;
    const char* printed;
    const char* last_printed;
};

class HopAddress : public RecordsTest {};

TEST_F(HopAddress, NumericPiecesPrintOnlyWhenTheResponderChanges) {
    const SequenceCase cases[] = {
        {"one answer prints a blank and the dotted address", {"192.0.2.1"}, " 192.0.2.1", "192.0.2.1"},
        {"three answers from one router print it once", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}, " 10.0.0.1", "10.0.0.1"},
        {"A, B, A print three pieces", {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, " 10.0.0.1 10.0.0.2 10.0.0.1",
         "10.0.0.1"},
        {"A, A, B print two pieces", {"10.0.0.1", "10.0.0.1", "10.0.0.2"}, " 10.0.0.1 10.0.0.2", "10.0.0.2"},
        {"0.0.0.0 while nothing was printed at the hop prints nothing", {"0.0.0.0"}, "", "0.0.0.0"},
        {"0.0.0.0 after another responder prints its dotted text", {"10.0.0.1", "0.0.0.0"}, " 10.0.0.1 0.0.0.0",
         "0.0.0.0"},
        {"the largest address", {"255.255.255.255"}, " 255.255.255.255", "255.255.255.255"},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        state.numeric = 1;
        Outcome o = run_captured([&] {
            for (const char* r : c.responders) {
                sockaddr_in a = address(r);
                print_hop_address(&a);
            }
        });
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(state.last_hop_addr.sin_addr.s_addr, address(c.last_printed).sin_addr.s_addr);
        EXPECT_EQ(settings.domain_pending, 1) << "-n never reads the local host name";
    }
}

TEST_F(HopAddress, ClearingTheLastResponderPrintsItAgain) {
    state.numeric = 1;
    sockaddr_in a = address("10.0.0.1");
    Outcome o = run_captured([&] {
        print_hop_address(&a);
        memset(&state.last_hop_addr, 0, sizeof state.last_hop_addr);  // the next hop begins
        print_hop_address(&a);
    });
    EXPECT_EQ(o.out, " 10.0.0.1 10.0.0.1");
}

TEST_F(HopAddress, OnlyTheAddressOfTheLastResponderIsKept) {
    state.numeric = 1;
    sockaddr_in a = address("10.0.0.1");
    a.sin_port = htons(4242);
    run_captured([&] { print_hop_address(&a); });
    EXPECT_EQ(state.last_hop_addr.sin_addr.s_addr, a.sin_addr.s_addr);
    EXPECT_EQ(state.last_hop_addr.sin_port, 0);
    EXPECT_EQ(state.last_hop_addr.sin_family, 0);
}

struct NameCase {
    const char* dotted;
    const char* name;
};

TEST_F(HopAddress, NumericNamesAreDottedWithoutLookup) {
    const NameCase cases[] = {
        {"192.0.2.1", "192.0.2.1"}, {"10.0.0.1", "10.0.0.1"}, {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"}, {"1.2.3.4", "1.2.3.4"},
    };
    state.numeric = 1;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.dotted);
        EXPECT_STREQ(hop_name(address(c.dotted).sin_addr.s_addr), c.name);
        EXPECT_EQ(hop_name(address(c.dotted).sin_addr.s_addr), state.hop_name_text);
    }
    EXPECT_EQ(settings.domain_pending, 1);
}

TEST_F(HopAddress, ZeroAddressIsNotLookedUpAndShowsTwice) {
    // Without -n: 0.0.0.0 differing from the last printed responder shows its
    // dotted text as the name and in the parentheses.
    state.last_hop_addr = address("10.0.0.1");
    sockaddr_in zero = address("0.0.0.0");
    Outcome o = run_captured([&] { print_hop_address(&zero); });
    EXPECT_EQ(o.out, " 0.0.0.0 (0.0.0.0)");
    EXPECT_EQ(state.last_hop_addr.sin_addr.s_addr, 0u);
}

TEST_F(HopAddress, TheLocalDomainIsComputedOnceWithoutNumeric) {
    char host[257] = {};
    ASSERT_EQ(gethostname(host, 256), 0);
    const char* dot = strchr(host, '.');
    std::string expected = dot ? dot + 1 : "";

    EXPECT_STREQ(hop_name(0), "0.0.0.0");
    EXPECT_EQ(settings.domain_pending, 0);
    EXPECT_EQ(state.local_domain, expected);

    // Not computed again: a domain put there stays.
    snprintf(state.local_domain, sizeof state.local_domain, "example.test");
    EXPECT_STREQ(hop_name(0), "0.0.0.0");
    EXPECT_STREQ(state.local_domain, "example.test");
}

}  // namespace
