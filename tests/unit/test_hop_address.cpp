// The responder piece of a hop line and the name it shows. The reverse names and
// the local host name come from the host's databases; so that the name rules can be
// tested, this test program replaces gethostbyaddr and gethostname by stand-ins that
// answer from a table while a test has switched them on, and pass every call on to
// the system otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "hopinfo/hop_address.h"
#include "records_fixture.h"

namespace {

// Feeds responder addresses to print_hop_address, hop_name and hop_name6, and checks the printed
// text, the names kept in state and the lookups made on the way. names_ links the tests with the
// two replaced library functions: a test fills its tables and sets on, the functions answer from
// it and note each call, and the test reads the notes back. The local domain is worked out at the
// first name shown without -n and then kept, so the host name must be set before that call, and
// reset_records must run before a case that needs another domain. Returned names sit in shared
// buffers that the next call overwrites.
struct FakeNames {
    bool on = false;
    std::map<uint32_t, std::string> reverse;  // address in network order -> official name
    // Keyed by raw bytes in a string, which a map can order without a comparison written for
    // in6_addr.
    std::map<std::string, std::string> reverse6;  // the 16 bytes of an IPv6 address -> official name
    std::vector<std::string> looked_up6;
    const char* host_name = "vm";             // nullptr: gethostname fails
    std::vector<uint32_t> looked_up;
    // Counts failed reads too, so a test can tell a read that failed from one that was never
    // tried.
    int host_name_reads = 0;
    // The replaced gethostbyaddr returns a pointer to this entry, so it has to outlive the call.
    // The next successful lookup reuses it.
    hostent entry{};
    // Owns the characters h_name points at.
    std::string entry_name;
} names_;

}  // namespace

// Same name, signature and C linkage as the library function, so the program's calls are bound to
// this definition.
extern "C" hostent* gethostbyaddr(const void* addr, socklen_t len, int type) {
    if (!names_.on) {
        using Real = hostent* (*)(const void*, socklen_t, int);
        // RTLD_NEXT finds the definition after this one in the search order, the system's. Calling
        // gethostbyaddr by name here would recurse without end. The static keeps the pointer after
        // the first search.
        static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gethostbyaddr"));
        return real(addr, len, type);
    }
    if (type == AF_INET6) {
        const std::string key(static_cast<const char*>(addr), len);
        // Noted before the table is searched, so lookups that find nothing count as well.
        names_.looked_up6.push_back(key);
        auto found = names_.reverse6.find(key);
        if (len != 16 || found == names_.reverse6.end()) return nullptr;
        // The string is assigned before its pointer is taken, since assignment may move the
        // characters. Only h_name is filled; the other fields of the entry stay zero, so the
        // caller can rely on the name alone.
        names_.entry_name = found->second;
        names_.entry.h_name = names_.entry_name.data();
        return &names_.entry;
    }
    uint32_t a;
    // Copies the address in network order, the form of the map's keys, without assuming that addr
    // is aligned.
    memcpy(&a, addr, 4);
    names_.looked_up.push_back(a);
    auto found = names_.reverse.find(a);
    if (len != 4 || type != AF_INET || found == names_.reverse.end()) return nullptr;
    names_.entry_name = found->second;
    names_.entry.h_name = names_.entry_name.data();
    return &names_.entry;
}

// noexcept agrees with the C library's own declaration of the function, which a differing
// redeclaration would clash with.
extern "C" int gethostname(char* name, size_t len) noexcept {
    if (!names_.on) {
        using Real = int (*)(char*, size_t);
        static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gethostname"));
        return real(name, len);
    }
    // Counted before the failure return, which is how a test can see that a failed read is not
    // tried again.
    names_.host_name_reads++;
    if (!names_.host_name) return -1;
    snprintf(name, len, "%s", names_.host_name);
    return 0;
}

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

class HopAddress : public RecordsTest {
  protected:
    void TearDown() override {
        names_ = FakeNames{};
        RecordsTest::TearDown();
    }
};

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
        // Set after reset_records, which puts the records back to their start for each case and so
        // forgets the previous responder.
        state.numeric = 1;
        Outcome o = run_captured([&] {
            for (const char* r : c.responders) {
                sockaddr_in a = address(r);
                print_hop_address(&a);
            }
        });
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(o.err, "");
        // Compares the kept address after the whole sequence. For A, B, A that is A again: one
        // address is remembered, not the set of those seen, which is why A prints twice.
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
    // A port is set so that copying the whole sockaddr would show: port and family must still be 0
    // afterwards.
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
        // Compares pointers, not text: the name is returned in state.hop_name_text, so a caller
        // must use or copy it before asking for the next one.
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
    // The domain is what follows the first dot: "vm.lab.example" gives "lab.example", and a name
    // without a dot gives an empty domain.
    std::string expected = dot ? dot + 1 : "";

    // Address 0 needs no reverse lookup, yet asking for its name still works out the local domain.
    EXPECT_STREQ(hop_name(0), "0.0.0.0");
    EXPECT_EQ(settings.domain_pending, 0);
    EXPECT_EQ(state.local_domain, expected);

    // Not computed again: a domain put there stays.
    snprintf(state.local_domain, sizeof state.local_domain, "example.test");
    EXPECT_STREQ(hop_name(0), "0.0.0.0");
    EXPECT_STREQ(state.local_domain, "example.test");
}

// The address in network order, as hop_name takes it and as the reverse table is keyed.
uint32_t net(const char* dotted) { return address(dotted).sin_addr.s_addr; }

struct ReverseNameCase {
    const char* what;
    const char* host_name;  // nullptr: the host name cannot be read
    const char* reverse;    // nullptr: no entry
    const char* shown;
};

// A name loses its domain when the text after its first dot equals the local domain exactly,
// letter case included. With an empty domain "r1." still matches, as nothing follows its dot, and
// becomes "r1". The cut to 49 characters comes after that.
TEST_F(HopAddress, ReverseNamesAndTheLocalDomainCut) {
    const std::string sixty(60, 'a');
    const ReverseNameCase cases[] = {
        {"R.D prints as R", "vm.lab.example", "r1.lab.example", "r1"},
        {"R.S.D prints whole", "vm.lab.example", "r1.core.lab.example", "r1.core.lab.example"},
        {"a name differing from R.D in letter case prints whole", "vm.lab.example", "r1.LAB.example",
         "r1.LAB.example"},
        {"a name in another domain prints whole", "vm.lab.example", "r1.other.example", "r1.other.example"},
        {"a name that is the domain's tail only prints whole", "vm.lab.example", "lab.example", "lab.example"},
        {"a name without a dot prints whole", "vm.lab.example", "gateway", "gateway"},
        {"no entry shows the dotted address", "vm.lab.example", nullptr, "10.0.0.1"},
        {"a host name without a dot cuts only a name ending in a dot after its first label", "vm", "r1.", "r1"},
        {"a host name without a dot leaves R.D whole", "vm", "r1.lab.example", "r1.lab.example"},
        {"an unreadable host name leaves the domain empty", nullptr, "r1.", "r1"},
        {"a host name ending in its first dot gives an empty domain", "vm.", "r1.", "r1"},
        {"a name of 60 characters shows its first 49", "vm", sixty.c_str(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"a first label left by the domain cut is then cut to 49 characters", "vm.lab.example",
         "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijXYZ.lab.example",
         "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghi"},
    };
    for (const ReverseNameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes the local domain pending again. Without it each case would be cut by the first
        // case's domain.
        reset_records();
        names_ = FakeNames{};
        names_.on = true;
        names_.host_name = c.host_name;
        // With no entry added the lookup fails, and the dotted address has to appear as the name.
        if (c.reverse) names_.reverse[net("10.0.0.1")] = c.reverse;
        EXPECT_STREQ(hop_name(net("10.0.0.1")), c.shown);
        EXPECT_EQ(names_.looked_up, std::vector<uint32_t>{net("10.0.0.1")});
        EXPECT_EQ(names_.host_name_reads, 1);
    }
}

TEST_F(HopAddress, TheNamedPieceAndItsLookups) {
    names_.on = true;
    names_.host_name = "vm.lab.example";
    names_.reverse[net("10.0.0.1")] = "r1.lab.example";
    names_.reverse[net("10.0.0.2")] = "r2.far.example";
    sockaddr_in a = address("10.0.0.1"), b = address("10.0.0.2"), zero = address("0.0.0.0");
    // The second a prints nothing and asks nothing. The a after b is a change, so it prints and is
    // looked up again, which makes three lookups for five calls.
    Outcome o = run_captured([&] {
        print_hop_address(&a);
        print_hop_address(&a);
        print_hop_address(&b);
        print_hop_address(&a);
        print_hop_address(&zero);
    });
    EXPECT_EQ(o.out, " r1 (10.0.0.1) r2.far.example (10.0.0.2) r1 (10.0.0.1) 0.0.0.0 (0.0.0.0)");
    EXPECT_EQ(names_.looked_up, (std::vector<uint32_t>{net("10.0.0.1"), net("10.0.0.2"), net("10.0.0.1")}))
        << "nothing is cached, no lookup for a repeat or for 0.0.0.0";
    EXPECT_EQ(names_.host_name_reads, 1) << "the local domain is computed once per run";
}

TEST_F(HopAddress, NumericOutputLooksNothingUp) {
    names_.on = true;
    // The entry is there so that a lookup made in spite of -n would show up as a name in the
    // output.
    names_.reverse[net("10.0.0.1")] = "r1.lab.example";
    state.numeric = 1;
    sockaddr_in a = address("10.0.0.1");
    Outcome o = run_captured([&] { print_hop_address(&a); });
    EXPECT_EQ(o.out, " 10.0.0.1");
    EXPECT_STREQ(hop_name(a.sin_addr.s_addr), "10.0.0.1");
    EXPECT_TRUE(names_.looked_up.empty());
    EXPECT_EQ(names_.host_name_reads, 0);
}

TEST_F(HopAddress, AFailedHostNameReadIsNotRepeated) {
    names_.on = true;
    names_.host_name = nullptr;
    // This call meets the failing read and settles the domain as empty.
    hop_name(net("10.0.0.1"));
    names_.host_name = "vm.lab.example";
    names_.reverse[net("10.0.0.1")] = "r1.lab.example";
    // A second read would find "lab.example" as the domain and cut the name to "r1". The whole
    // name shows that the empty domain was kept.
    EXPECT_STREQ(hop_name(net("10.0.0.1")), "r1.lab.example");
    EXPECT_EQ(names_.host_name_reads, 1);
    EXPECT_STREQ(state.local_domain, "");
}

in6_addr address6(const char* text) {
    in6_addr a{};
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

std::string bytes6(const char* text) {
    const in6_addr a = address6(text);
    // The length is given because the address contains zero bytes: 2001:db8::1 would otherwise end
    // after its first four.
    return std::string(reinterpret_cast<const char*>(a.s6_addr), 16);
}

TEST_F(HopAddress, IPv6NamesFollowTheSameRules) {
    const std::string sixty(60, 'b');
    const struct {
        const char* what;
        const char* host_name;
        const char* address;
        const char* reverse;  // nullptr: no entry
        const char* shown;
        bool looked_up;
    } cases[] = {
        {"R.D prints as R", "vm.lab.example", "2001:db8::1", "r1.lab.example", "r1", true},
        {"R.S.D prints whole", "vm.lab.example", "2001:db8::1", "r1.core.lab.example", "r1.core.lab.example", true},
        {"a name differing from R.D in letter case prints whole", "vm.lab.example", "2001:db8::1", "r1.Lab.example",
         "r1.Lab.example", true},
        {"no entry shows the address text in its short form", "vm.lab.example", "2001:db8:0:0:0:0:0:1", nullptr,
         "2001:db8::1", true},
        {"the longest address text fits whole", "vm", "2001:db8:1111:2222:3333:4444:5555:6666", nullptr,
         "2001:db8:1111:2222:3333:4444:5555:6666", true},
        {"a name of 60 characters shows its first 49", "vm", "2001:db8::1", sixty.c_str(),
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", true},
        {"the unspecified address is not looked up", "vm", "::", "never.example", "::", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        names_ = FakeNames{};
        names_.on = true;
        names_.host_name = c.host_name;
        if (c.reverse) names_.reverse6[bytes6(c.address)] = c.reverse;
        EXPECT_STREQ(hop_name6(address6(c.address)), c.shown);
        EXPECT_EQ(hop_name6(address6(c.address)), state.hop_name_text);
        // The two hop_name6 calls above make two lookups, so nothing is cached for IPv6 either.
        // For "::" the table does hold a name, and the count of 0 shows it was never asked for.
        EXPECT_EQ(names_.looked_up6.size(), c.looked_up ? 2u : 0u);
        // Guards the index: for the unspecified address the vector is empty.
        if (c.looked_up) {
            EXPECT_EQ(names_.looked_up6[0], bytes6(c.address));
        }
        EXPECT_TRUE(names_.looked_up.empty()) << "no IPv4 lookup";
        EXPECT_EQ(names_.host_name_reads, 1) << "the local domain is computed once, for both families";
    }
}

// Beside the shown name, hop_whole_name keeps it as the -j document gives it: cut by
// the local domain, but not to 49 characters (and to 1024, the most it holds).
TEST_F(HopAddress, TheWholeNameIsKeptBesideTheCutOne) {
    const std::string sixty(60, 'a'), long_label(53, 'c'), huge(1100, 'h');
    // A label of 53 characters is longer than the 49 shown, so after the domain is cut the whole
    // name and the shown one still differ.
    const std::string in_domain = long_label + ".lab.example";
    const struct {
        const char* what;
        const char* reverse;  // nullptr: no entry
        std::string whole;
    } cases[] = {
        {"a name of 60 characters is whole", sixty.c_str(), sixty},
        {"the local domain is cut, the label left is whole", in_domain.c_str(), long_label},
        {"no entry keeps the dotted address", nullptr, "10.0.0.1"},
        {"a name beyond the room keeps its first 1024 bytes", huge.c_str(), huge.substr(0, 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        names_ = FakeNames{};
        names_.on = true;
        names_.host_name = "vm.lab.example";
        if (c.reverse) names_.reverse[net("10.0.0.1")] = c.reverse;
        hop_name(net("10.0.0.1"));
        EXPECT_EQ(std::string(state.hop_whole_name), c.whole);
        EXPECT_EQ(std::string(state.hop_name_text), c.whole.substr(0, 49));
    }
    // The IPv6 path needs a fresh start, since the domain from the last case would otherwise stay.
    // The host name "vm" gives an empty domain, and sixty has no dot, so nothing is cut from the
    // whole name.
    reset_records();
    names_ = FakeNames{};
    names_.on = true;
    names_.host_name = "vm";
    names_.reverse6[bytes6("2001:db8::1")] = sixty.c_str();
    hop_name6(address6("2001:db8::1"));
    EXPECT_EQ(std::string(state.hop_whole_name), sixty);
}

TEST_F(HopAddress, NumericIPv6NamesLookNothingUp) {
    names_.on = true;
    // An entry that must not be used: the address text is expected although a name is available.
    names_.reverse6[bytes6("2001:db8::1")] = "r1.lab.example";
    state.numeric = 1;
    EXPECT_STREQ(hop_name6(address6("2001:db8::1")), "2001:db8::1");
    EXPECT_TRUE(names_.looked_up6.empty());
    EXPECT_EQ(names_.host_name_reads, 0);
}

}  // namespace
