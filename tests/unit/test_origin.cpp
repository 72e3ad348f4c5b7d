// The origin search over whois reply texts, and the list's room.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli/run_records.h"
#include "hopinfo/origin.h"

namespace {

// The tests build whois reply text, run it through the search and compare both the returned text
// and what the search leaves in the global state: origin_list, origin_query_text and
// origin_numbers. Because settings and state are globals, each case has to start from fresh ones,
// or a value left by the case before could make it pass or fail.
class OriginSearch : public ::testing::Test {
  protected:
    // gtest runs this once before each TEST_F body. Tests that run several searches call it again
    // by hand between them, so it must stay cheap and repeatable.
    void SetUp() override {
        settings = RunSettings{};
        state = RunState{};
    }
};

// The defaults are the keys of an RPSL route object, so a test names a key only when it varies
// one. The pointer returned for a found list lies in state.origin_list, not in the reply, so
// callers may pass a temporary string and still read the result on the next line. The next search
// or SetUp changes that text, so compare it before then.
const char* search(const std::string& reply, const char* route = "route:", const char* prefix = "/",
                   const char* origin = "origin:") {
    // The length goes along explicitly, so a zero byte inside the reply reaches the search instead
    // of ending the text here.
    return origins_from_reply(reply.data(), reply.size(), route, prefix, origin);
}

// One RPSL route object as registries print it.
std::string route_object(const std::string& prefix, const std::string& origin) {
    // The descr line stands between the two keys on purpose: the origin has to be found by its
    // key, not by its place. The blanks after the origin key matter as well. With an empty origin
    // they are skipped and the value ends at the line break, so the mnt-by text is not taken for
    // an origin.
    return "route:          " + prefix + "\ndescr:          test block\norigin:         " + origin +
           "\nmnt-by:         MAINT-TEST\nsource:         TEST\n\n";
}

// A row is filled by position. The keys come last and have defaults, so most rows stop after
// expected, while a row that changes the origin key must also spell out route and prefix.
struct Case {
    const char* what;
    std::string reply;
    // An empty string is a different result from nullptr: an entry was chosen, but its origin
    // value was empty.
    const char* expected;  // nullptr: no origin found
    const char* route = "route:";
    const char* prefix = "/";
    const char* origin = "origin:";
};

TEST_F(OriginSearch, CasesOfTheSearch) {
    const std::string no_entries = "%%  No entries found for the selected source(s).";
    // The rules these rows pin down: a longer prefix length replaces the list, an equal one
    // appends, a shorter one is ignored. For /16 AS1 then /24 AS2, 24 beats 16 and only AS2 stays.
    // Repeats are looked up in the list text, so AS1 is found within AS12 and dropped, while AS12
    // is not found within AS1 and is added. One character behind the origin key is skipped unseen,
    // even a line break, which is why AS77 is taken from the next line.
    const Case cases[] = {
        {"the registry's no-entries answer gives NONE", no_entries + "\n", "NONE"},
        {"the no-entries answer is recognised at the very start only",
         "% comment\n" + no_entries + "\n", nullptr},
        {"the no-entries answer needs both blanks", "%% No entries found for the selected source(s).\n",
         nullptr},
        {"an empty reply has no origin", "", nullptr},
        {"one route object gives its origin", route_object("198.18.0.0/15", "AS64500"), "AS64500"},
        {"a /16 then a /24 gives the /24's origin alone",
         route_object("100.64.0.0/16", "AS1") + route_object("100.64.1.0/24", "AS2"), "AS2"},
        {"a /24 then a /16 gives the /24's origin alone",
         route_object("100.64.1.0/24", "AS2") + route_object("100.64.0.0/16", "AS1"), "AS2"},
        {"equal prefixes with two origins list both in reply order",
         route_object("100.64.1.0/24", "AS7") + route_object("100.64.1.0/24", "AS3"), "AS7/AS3"},
        {"equal prefixes with one origin list it once",
         route_object("100.64.1.0/24", "AS7") + route_object("100.64.1.0/24", "AS7"), "AS7"},
        {"AS12 then AS1 gives AS12 alone, AS1 being part of the list text",
         route_object("100.64.1.0/24", "AS12") + route_object("100.64.1.0/24", "AS1"), "AS12"},
        {"AS1 then AS12 gives both", route_object("100.64.1.0/24", "AS1") + route_object("100.64.1.0/24", "AS12"),
         "AS1/AS12"},
        {"a prefix length of 0 never counts", route_object("0.0.0.0/0", "AS5"), nullptr},
        {"a negative prefix length never counts", route_object("100.64.0.0/-8", "AS5"), nullptr},
        {"a route key with no prefix delimiter behind it never counts",
         "route: 100.64.0.0\norigin: AS5\n", nullptr},
        {"a prefix length read as atoi does: blanks and a sign", "route: 100.64.0.0/ +24\norigin: AS5\n", "AS5"},
        {"an empty origin value at a new best length empties the list",
         route_object("100.64.0.0/16", "AS1") + route_object("100.64.1.0/24", "   "), ""},
        {"an empty origin value, then a token of the same length",
         route_object("100.64.1.0/24", "") + route_object("100.64.1.0/24", "AS9"), "AS9"},
        {"an origin key at the line end takes the token of the next line",
         "route: 100.64.1.0/24\norigin:\nAS77\n", "AS77"},
        {"an origin key at the very end of the text gives an empty value", "route: 100.64.1.0/24\norigin:", ""},
        {"the skipped character may be a tab, then tabs and blanks are skipped",
         "route: 100.64.1.0/24\norigin:\t\t AS8\n", "AS8"},
        {"an origin with a dash ends at the dash", route_object("100.64.1.0/24", "AS65000-EXAMPLE"), "AS65000"},
        {"an origin with a dot ends at the dot", route_object("100.64.1.0/24", "AS1.5"), "AS1"},
        {"an origin ends at a byte of 0x80 or above", route_object("100.64.1.0/24", "AS4\xc3\xa9"), "AS4"},
        {"an origin ends at a DEL byte, as at the other control bytes",
         route_object("100.64.1.0/24", "AS4\x7f\x1b[2J"), "AS4"},
        {"an origin starting with DEL is empty", route_object("100.64.1.0/24", "\x7f" "AS4"), ""},
        {"an origin starting below 0 is empty", route_object("100.64.1.0/24", "-AS4"), ""},
        {"the search runs through the whole reply: a route without origin borrows the next one's",
         "route: 100.64.1.0/24\ndescr: x\n\nroute: 100.64.0.0/16\norigin: AS2\n", "AS2"},
        {"the route key is matched inside other words too", "xroute: 100.64.1.0/24\norigin: AS6\n", "AS6"},
        {"an entry without any origin key is passed over",
         route_object("100.64.0.0/16", "AS1") + "route: 100.64.1.0/24\ndescr: none\n", "AS1"},
        {"other keys: a longer prefix delimiter and origin key",
         "*rt 100.64.1.0 prefixlen: 24\nasn== AS44\n", "AS44", "*rt", "prefixlen:", "asn=="},
        {"other keys: the value starts one character behind the whole origin key",
         "*rt 100.64.1.0 prefixlen: 24\nasn==XAS44\n", "AS44", "*rt", "prefixlen:", "asn=="},
        {"an empty route key matches everywhere and still ends", route_object("100.64.1.0/24", "AS5"), "AS5", ""},
    };
    for (const Case& c : cases) {
        // gtest does not call SetUp between rows of one test. Without this call a list from an
        // earlier row could stand in for a result the current row failed to produce.
        SetUp();
        const char* got = search(c.reply, c.route, c.prefix, c.origin);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.what << ": got " << (got ? got : "");
        } else {
            // The assertion ends the whole test at a null result, so the rows behind it are not
            // tried in that run.
            ASSERT_NE(got, nullptr) << c.what;
            EXPECT_STREQ(got, c.expected) << c.what;
        }
    }
}

// The origin numbers found beside the printed list, for the -j document.
TEST_F(OriginSearch, OriginNumbersBesideTheList) {
    const std::string no_entries = "%%  No entries found for the selected source(s).\n";
    // These rows compare parsed numbers, not text, so AS12 and AS1 stay apart here though the
    // printed list merges them, and AS7 and as7 count as one. 4294967295 is the largest value a
    // uint32_t holds; one more would wrap to 0, so that token has to be rejected rather than
    // stored.
    struct {
        const char* what;
        std::string reply;
        std::vector<uint32_t> numbers;
    } const cases[] = {
        {"equal prefixes with two origins give both, in reply order",
         route_object("100.64.1.0/24", "AS7") + route_object("100.64.1.0/24", "AS3"), {7, 3}},
        {"AS12 then AS1 gives both numbers, though the list text shows AS12 alone",
         route_object("100.64.1.0/24", "AS12") + route_object("100.64.1.0/24", "AS1"), {12, 1}},
        {"a number given twice is listed once",
         route_object("100.64.1.0/24", "AS7") + route_object("100.64.1.0/24", "as7"), {7}},
        {"a more specific route starts the numbers afresh",
         route_object("100.64.0.0/16", "AS1") + route_object("100.64.1.0/24", "AS2"), {2}},
        {"the largest 32-bit number", route_object("100.64.1.0/24", "AS4294967295"), {4294967295u}},
        {"a number past 32 bits is no number", route_object("100.64.1.0/24", "AS4294967296"), {}},
        {"a token without AS is no number", route_object("100.64.1.0/24", "64500"), {}},
        {"a token with letters behind the digits is no number", route_object("100.64.1.0/24", "AS12X"), {}},
        {"the registry's no-entries answer has none", no_entries, {}},
        {"a reply without a route has none", "% nothing here\n", {}},
    };
    for (const auto& c : cases) {
        SetUp();
        // The leftovers are set after SetUp, which would clear them. The rows that expect no
        // numbers depend on this: a search that returned early without resetting the count would
        // show 9, 9, 9.
        state.origin_numbers = OriginNumbers{3, {9, 9, 9}};  // what an earlier lookup left
        search(c.reply);
        // Only the first count entries are copied, as whatever lies behind them in the array is
        // not part of the result.
        std::vector<uint32_t> got(state.origin_numbers.numbers,
                                  state.origin_numbers.numbers + state.origin_numbers.count);
        EXPECT_EQ(got, c.numbers) << c.what;
    }
}

TEST_F(OriginSearch, OriginNumbersAreBoundedByTheirRoom) {
    std::string reply;
    // All entries share one /24, so none of them starts the numbers afresh, and the reply offers
    // six distinct origins more than the array has room for.
    for (int n = 1; n <= origin_number_limit + 6; n++) reply += route_object("100.64.1.0/24", "AS" + std::to_string(n));
    search(reply);
    ASSERT_EQ(state.origin_numbers.count, origin_number_limit);
    // The origins run from 1 upwards, so the last slot holding the limit itself shows that the
    // first ones in reply order are kept and the later ones dropped, not written over them.
    EXPECT_EQ(state.origin_numbers.numbers[origin_number_limit - 1], static_cast<uint32_t>(origin_number_limit));
}

TEST_F(OriginSearch, ResultIsTheListWithoutItsLeadingSlash) {
    const char* got = search(route_object("100.64.1.0/24", "AS1") + route_object("100.64.1.0/24", "AS2"));
    EXPECT_STREQ(state.origin_list, "/AS1/AS2");
    // This compares pointers, not text: the result is a view into the state's own list, one past
    // its leading slash, and not a copy.
    EXPECT_EQ(got, state.origin_list + 1);
}

TEST_F(OriginSearch, TextEndsAtTheFirstZeroByteOrTheGivenLength) {
    // The entry behind the zero byte is a /25, which would beat the /24 if it were read, so AS1 as
    // the result proves that the search stopped. The zero is built with a count because a "\0"
    // literal would append nothing.
    const std::string with_zero = route_object("100.64.1.0/24", "AS1") + std::string(1, '\0') +
                                  route_object("100.64.1.0/25", "AS2");
    EXPECT_STREQ(search(with_zero), "AS1");

    // The length bounds the text even without a terminator: the token is cut there.
    const std::string whole = "route: 100.64.1.0/24\norigin: AS123456";
    char unterminated[64];
    // No zero byte is left anywhere in the buffer, so only the length passed in can end the text.
    memset(unterminated, 'X', sizeof unterminated);
    memcpy(unterminated, whole.data(), whole.size());
    // The text is 37 bytes long, so the cut falls at 33, right behind AS12. Reading on would add
    // 3456 and then the X filler to the token.
    const size_t cut = whole.size() - 4;
    EXPECT_STREQ(origins_from_reply(unterminated, cut, "route:", "/", "origin:"), "AS12");
}

TEST_F(OriginSearch, TokenIsCutToNinetyNineBytes) {
    // The token is 152 bytes long, and 99 of them are kept: AS and 97 sevens. With its slash that
    // makes 100 characters, which fit the list's 111, so the cut tested here is the token's own
    // limit and not the list's.
    const std::string long_token = "AS" + std::string(150, '7');
    const char* got = search(route_object("100.64.1.0/24", long_token));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), long_token.substr(0, 99));
}

TEST_F(OriginSearch, ATokenThatWouldNotFitTheListIsDroppedWhole) {
    // Twelve 8-character tokens with their slashes fill 108 of the 111 characters.
    std::string reply, expected;
    for (int i = 1; i <= 20; i++) {
        // The padding zero keeps each token at 8 characters, from AS100001 to AS100020, so each
        // takes 9 with its slash. After twelve the list holds 108, and a thirteenth would need
        // 117.
        const std::string token = "AS1000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        reply += route_object("100.64.1.0/24", token);
        if (i <= 12) expected += (expected.empty() ? "" : "/") + token;
    }
    const std::string after_drops = reply;
    EXPECT_EQ(std::string(search(reply)), expected);
    EXPECT_LE(strlen(state.origin_list), sizeof state.origin_list - 1);

    // A token short enough for the three characters left still gets in after the drops.
    SetUp();
    // The three characters left are exactly a slash and A1. The token must not occur in the list
    // text already, or it would be skipped as a repeat; AS1 would be, A1 is not.
    EXPECT_EQ(std::string(search(after_drops + route_object("100.64.1.0/24", "A1"))), expected + "/A1");
    EXPECT_EQ(strlen(state.origin_list), sizeof state.origin_list - 1);

    // A more specific entry after the overflow starts the list anew.
    SetUp();
    // Length 25 beats 24, so the full list is discarded and its lack of room no longer counts.
    EXPECT_STREQ(search(after_drops + route_object("100.64.1.128/25", "AS9")), "AS9");
}

// This is a plain TEST without the fixture, so it resets both globals itself. The line terminator
// has to be set after the reset because the expected message on standard error ends with it.
TEST(OriginText, FallsBackToTheNoOriginTextWhenTheServerIsUnknown) {
    settings = RunSettings{};
    state = RunState{};
    strcpy(state.LineTerminator, "\n");
    // An empty server name fails the host lookup before anything is sent.
    setenv("RA_SERVER", "", 1);
    state.origin_numbers = OriginNumbers{1, {64500}};  // the numbers of the lookup before
    testing::internal::CaptureStderr();
    const char* got = origin_text(htonl(0x64400101));
    const std::string err = testing::internal::GetCapturedStderr();
    // The environment belongs to the whole process, so the variable is removed before later tests
    // can see it.
    unsetenv("RA_SERVER");
    EXPECT_STREQ(got, "<NONE>");
    EXPECT_STREQ(state.origin_query_text, "100.64.1.1");
    EXPECT_EQ(err, "get_origin: localhost unknown\n");
    EXPECT_EQ(state.origin_numbers.count, 0);  // a failed lookup found none
}

// One RPSL route6 object (RFC 4012) as registries print it.
std::string route6_object(const std::string& prefix, const std::string& origin) {
    // Neither key text contains the other, "route:" and "route6:", so a reply may mix both kinds
    // of object and each search finds only its own.
    return "route6:         " + prefix + "\ndescr:          test block\norigin:         " + origin +
           "\nmnt-by:         MAINT-TEST\nsource:         TEST\n\n";
}

// A text that does not parse is recorded as a failure, but the helper still returns an address; an
// ASSERT cannot be used in a function that returns a value.
in6_addr ip6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// Unlike Case, a row carries the address looked up, because the IPv6 search itself checks that a
// prefix holds it before comparing lengths.
struct Case6 {
    const char* what;
    const char* address;
    std::string reply;
    const char* expected;  // nullptr: no origin found
    const char* route = "route6:";
    const char* prefix = "/";
    const char* origin = "origin:";
};

TEST_F(OriginSearch, Route6PrefixesThatHoldTheAddress) {
    // The /45 rows check a mask that ends inside a hex digit. Its last 13 bits fall in the third
    // group, under mask fff8: f becomes 8 and matches 2001:db8:8::, while 10 stays 10 and does
    // not, so the /32 wins. An entry whose prefix is unreadable, too long or beside the address is
    // passed over with its origin, and the search goes on.
    const Case6 cases[] = {
        {"one route6 object that holds the address gives its origin", "2001:db8::1",
         route6_object("2001:db8::/32", "AS64500"), "AS64500"},
        {"a /32 then a /48, both holding it, gives the /48's origin alone", "2001:db8:1::1",
         route6_object("2001:db8::/32", "AS1") + route6_object("2001:db8:1::/48", "AS2"), "AS2"},
        {"a /48 then a /32 gives the /48's origin alone", "2001:db8:1::1",
         route6_object("2001:db8:1::/48", "AS2") + route6_object("2001:db8::/32", "AS1"), "AS2"},
        {"a longer prefix beside the address is passed over, first or last", "2001:db8:1::1",
         route6_object("2001:db8:2::/48", "AS9") + route6_object("2001:db8::/32", "AS1") +
             route6_object("2001:db8:3::/64", "AS8"),
         "AS1"},
        {"no prefix that holds the address gives no origin", "2001:db8:1::1",
         route6_object("2001:db9::/32", "AS9"), nullptr},
        {"equal prefixes list their distinct origins in reply order", "2001:db8:1::1",
         route6_object("2001:db8:1::/48", "AS7") + route6_object("2001:db8:1::/48", "AS3") +
             route6_object("2001:db8:1::/48", "AS7"),
         "AS7/AS3"},
        {"a prefix off the nibble grid: /45 holds :f: but not :10:", "2001:db8:f::1",
         route6_object("2001:db8:8::/45", "AS45") + route6_object("2001:db8::/32", "AS32"), "AS45"},
        {"the same /45 does not hold the next block", "2001:db8:10::1",
         route6_object("2001:db8:8::/45", "AS45") + route6_object("2001:db8::/32", "AS32"), "AS32"},
        {"a /128 of the address itself", "2001:db8::5",
         route6_object("2001:db8::5/128", "AS128") + route6_object("2001:db8::/32", "AS32"), "AS128"},
        {"a /128 of another address is passed over", "2001:db8::5",
         route6_object("2001:db8::6/128", "AS128") + route6_object("2001:db8::/32", "AS32"), "AS32"},
        {"a prefix length beyond 128 is passed over", "2001:db8::5",
         route6_object("2001:db8::5/129", "AS129") + route6_object("2001:db8::/32", "AS32"), "AS32"},
        {"::/0 holds everything but a length of 0 never counts", "2001:db8::5", route6_object("::/0", "AS0"),
         nullptr},
        {"a prefix text that is no IPv6 address is passed over", "2001:db8::5",
         route6_object("2001:db8::zz/64", "AS64") + route6_object("2001:db8::/32", "AS32"), "AS32"},
        {"an IPv4 prefix under the route6 key is passed over", "2001:db8::5",
         "route6: 100.64.0.0/24\norigin: AS24\n" + route6_object("2001:db8::/32", "AS32"), "AS32"},
        {"upper-case digits, tabs and blanks around the prefix text", "2001:db8:ab::1",
         "route6:\t 2001:DB8:AB:: \t/48\norigin: AS48\n", "AS48"},
        {"IPv4 route objects are not route6 entries", "2001:db8::5",
         route_object("100.64.0.0/24", "AS24") + route6_object("2001:db8::/32", "AS32"), "AS32"},
        {"the registry's no-entries answer gives NONE", "2001:db8::5",
         "%%  No entries found for the selected source(s).\n", "NONE"},
        {"a route6 line without a delimiter takes the text up to a later one, which is no address",
         "2001:db8::5", "route6: 2001:db8::\norigin: AS1\nremarks: see /48\n", nullptr},
        {"the prefix delimiter inside the route key itself holds nothing", "2001:db8::5",
         "route6/ 2001:db8::/32\norigin: AS32\n", nullptr, "route6/"},
        {"other keys through the variables", "2001:db8::5", "rt6=2001:db8:: pfx=32 asn=AS5\n", "AS5", "rt6=",
         "pfx=", "asn"},
        {"a prefix text too long for any address is passed over", "2001:db8::5",
         "route6: 2001:0db8:0000:0000:0000:0000:0000:0005:0000:0000/128\norigin: AS9\n", nullptr},
        {"an IPv4-mapped prefix holds the mapped address", "::ffff:100.64.0.1",
         route6_object("::ffff:100.64.0.0/120", "AS120"), "AS120"},
    };
    for (const Case6& c : cases) {
        SetUp();
        const in6_addr a = ip6(c.address);
        const char* got = origins6_from_reply(c.reply.data(), c.reply.size(), c.route, c.prefix, c.origin, a);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.what << ": got " << (got ? got : "");
        } else {
            ASSERT_NE(got, nullptr) << c.what;
            EXPECT_STREQ(got, c.expected) << c.what;
        }
    }
}

TEST(OriginText, AnIPv6QueryIsTheAddressText) {
    settings = RunSettings{};
    state = RunState{};
    strcpy(state.LineTerminator, "\n");
    setenv("RA_SERVER", "", 1);
    testing::internal::CaptureStderr();
    // The address has no zero group to shorten, so its text is the full 39 characters: eight
    // groups of four digits and seven colons. The query text must hold it uncut.
    const char* got = origin_text6(ip6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"));
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("RA_SERVER");
    EXPECT_STREQ(got, "<NONE>");
    EXPECT_STREQ(state.origin_query_text, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
    EXPECT_EQ(err, "get_origin: localhost unknown\n");

    // The line terminator is left empty from here on, since standard error is captured only to
    // keep it out of the test's output and is not compared.
    state = RunState{};
    setenv("RA_SERVER", "", 1);
    testing::internal::CaptureStderr();
    origin_text6(ip6("2001:DB8:0:0:0:0:0:1"));
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(state.origin_query_text, "2001:db8::1") << "the RFC 5952 form";
    testing::internal::CaptureStderr();
    // No reset comes between the two lookups, so this one must also replace the query text of the
    // one before.
    origin_text6(ip6("::ffff:100.64.0.1"));
    testing::internal::GetCapturedStderr();
    unsetenv("RA_SERVER");
    EXPECT_STREQ(state.origin_query_text, "::ffff:100.64.0.1");
}

}  // namespace
