// The command line: accepted lines and the fields they set, refused lines with
// their exact message and status.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <cmath>

#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "records_fixture.h"

namespace {

// The usage text as the tool must print it, with the version in its first line.
const char* const expected_usage =
    "3.1.7 BASE+xq_alpha0.2+vk_beta0.1: HopVane\n"
    "Usage: hopscan [-adnruvAMOPQU] [-w wait] [-S start_ttl] [-m max_ttl] [-p port#] [-q nqueries] "
    "[-g gateway] [-t tos] [-s src_addr] [-g router] [-I proto] host [data size]\n"
    "      -a: Abort after 10 consecutive hops without answer\n"
    "      -d: Socket level debugging (root only)\n"
    "      -g: Use this gateway as an intermediate hop (uses LSRR)\n"
    "      -S: Set start TTL (default 1)\n"
    "      -m: Set maximum TTL (default 30)\n"
    "      -n: Report IP addresses only (not hostnames)\n"
    "      -p: Use an alternate UDP port\n"
    "      -q: Set the number of queries at each TTL (default 3)\n"
    "      -r: Set Dont Route option\n"
    "      -s: Set your source address\n"
    "      -t: Set the IP TOS field (default 0)\n"
    "      -u: Use microsecond timestamps\n"
    "      -v: Verbose\n"
    "      -w: Set timeout for replies (default 5 sec)\n"
    "      -A: Report AS# at each hop (from GRR)\n"
    "      -I: use this IP protocol instead of UDP\n"
    "      -M: Do RFC1191 path MTU discovery\n"
    "      -O: Report owner at each hop (from DNS)\n"
    "      -P: Parallel probing\n"
    "      -Q: Report delay statistics at each hop (min/avg+-stddev/max) (ms)\n"
    "      -T: Terminator (line end terminator)\n"
    "      -U: Go to next hop on any success\n";

// What one run of parse_options left behind. After a captured exit left stays -1 and rest stays
// empty, so a refused line cannot be mistaken for one that left zero elements. Protocol, TOS and
// the gateway count arrive in values; the other options are read from the globals settings and
// state.
struct Parsed {
    Outcome outcome;
    StartupValues values;
    int left = -1;
    std::vector<std::string> rest;
};

// Runs parse_options on "hopscan" followed by args.
Parsed parse(const std::vector<std::string>& args) {
    // Kept until the next parse: -s and -T leave pointers into the elements.
    static std::vector<std::string> storage;
    // This replaces the strings of the previous parse, so a state.src_addr set by that parse must
    // not be read after this point. Checks therefore have to finish before the next call of parse.
    storage.assign(1, "hopscan");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken once storage holds its last element. Adding a string later could move the
    // vector's elements and leave argv pointing at freed text.
    for (std::string& s : storage) argv.push_back(s.data());
    // Mirrors main, where argv[argc] is null. The count passed below comes from storage, so it
    // leaves this entry out.
    argv.push_back(nullptr);

    Parsed parsed;
    char** rest = nullptr;
    // The assignment to left completes when parse_options returns. If the run ends early through
    // the captured exit, left keeps its -1 and rest may still be null.
    parsed.outcome = run_captured([&] {
        parsed.left = parse_options(static_cast<int>(storage.size()), argv.data(), &parsed.values, &rest);
    });
    // Without a normal return there is no count and no list to walk, so the leftovers are copied
    // for lines that were accepted. The copies are strings and stay valid when storage is
    // refilled.
    if (!parsed.outcome.status)
        for (int i = 0; i < parsed.left; i++) parsed.rest.push_back(rest[i]);
    return parsed;
}

class Options : public RecordsTest {};

// One accepted line: args leaves out the program name, which parse adds, and rest is what must
// remain for the caller. The check is a function because the rows look at different fields, some
// in the globals and some in Parsed.
struct Accepted {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::function<void(const Parsed&)> check;
};

// Options are applied from left to right and tested against the values of that moment, so the
// order inside args is part of what a row checks. Parsing stops at the first element that is no
// option, which is why an -n behind the host is left over as the packet size.
TEST_F(Options, AcceptedLinesSetTheirFields) {
    // The port keeps the low 16 bits of the number: 65537 - 65536 = 1, -65535 + 65536 = 1, and
    // 2^64 + 1 leaves 1 as well because 65536 divides 2^64. The long -T text has 26 letters and 10
    // digits; the 31 characters kept are the letters and 01234.
    const Accepted cases[] = {
        {"no options keep the defaults", {"host"}, {"host"}, [](const Parsed& p) {
             EXPECT_EQ(settings.nprobes, 3u);
             EXPECT_EQ(settings.start_ttl, 1u);
             EXPECT_EQ(settings.max_ttl, 64u);
             EXPECT_EQ(settings.port, 33434);
             EXPECT_FLOAT_EQ(settings.wait, 3.0f);
             EXPECT_EQ(settings.print_each_time, 1);
             // 17 is the protocol number of UDP, which the tool uses unless -I names another.
             EXPECT_EQ(p.values.protocol, 17);
             EXPECT_EQ(p.values.tos, 0);
             EXPECT_EQ(p.values.gateways, 0u);
         }},
        {"the destination and the packet size are left, further elements too", {"host", "100", "x"},
         {"host", "100", "x"}, [](const Parsed&) {}},
        {"the bundle -nuA does what -n, -u and -A do", {"-nuA", "host"}, {"host"}, [](const Parsed&) {
             EXPECT_EQ(state.numeric, 1);
             EXPECT_EQ(state.usec_times, 1);
             EXPECT_EQ(state.as_lookup, 1);
         }},
        {"counting options add up: -nn -vvv -MM", {"-nn", "-vvv", "-MM", "host"}, {"host"}, [](const Parsed&) {
             // These fields are counters, not switches: each repeated letter adds one, whether the
             // letters stand in one bundle or in several elements.
             EXPECT_EQ(state.numeric, 2);
             EXPECT_EQ(state.verbose, 3);
             EXPECT_EQ(state.mtu_discovery, 2);
         }},
        {"each flag sets its field", {"-adrUOQ", "host"}, {"host"}, [](const Parsed&) {
             EXPECT_EQ(state.abort_on_silence, 1);
             // -d and -r share this field, and the two together give 3. Had the second letter
             // overwritten the first, the value would be that of one option alone.
             EXPECT_EQ(state.socket_options, 3);
             EXPECT_EQ(state.next_hop_on_success, 1);
             EXPECT_EQ(state.owner_lookup, 1);
             EXPECT_EQ(state.packet_stats, 1);
             // This starts as 1 after a reset, so the 0 is an effect of the bundle. spray_mode
             // below stays 0 because no -P was given.
             EXPECT_EQ(settings.print_each_time, 0);
             EXPECT_EQ(state.spray_mode, 0);
         }},
        {"-F sets flow-stable probing, also in a bundle", {"-nF", "host"}, {"host"}, [](const Parsed&) {
             EXPECT_EQ(state.flow_stable, 1);
             EXPECT_EQ(state.numeric, 1);
         }},
        {"-qw 5 host takes 5 for -q and never sees the w", {"-qw", "5", "host"}, {"host"}, [](const Parsed&) {
             // The first letter that needs an argument takes the next element and ends its bundle.
             // The w behind it is dropped, so wait is still the default 3.0 and host is not eaten
             // as its argument.
             EXPECT_EQ(settings.nprobes, 5u);
             EXPECT_FLOAT_EQ(settings.wait, 3.0f);
         }},
        {"a lone - holds no letters and is skipped", {"-", "host"}, {"host"}, [](const Parsed&) {}},
        {"a destination followed by -n takes -n as the packet size", {"host", "-n"}, {"host", "-n"},
         [](const Parsed&) { EXPECT_EQ(state.numeric, 0); }},
        {"-S 1 is accepted", {"-S", "1", "host"}, {"host"}, [](const Parsed&) { EXPECT_EQ(settings.start_ttl, 1u); }},
        {"-S equal to max_ttl is accepted", {"-S", "64", "host"}, {"host"},
         [](const Parsed&) { EXPECT_EQ(settings.start_ttl, 64u); }},
        {"-m 200 -S 100 is accepted", {"-m", "200", "-S", "100", "host"}, {"host"}, [](const Parsed&) {
             // Here -m has to come first. It raises the limit to 200, so 100 passes; against the
             // default limit of 64 the same -S 100 is refused, as the table of refused lines
             // shows.
             EXPECT_EQ(settings.max_ttl, 200u);
             EXPECT_EQ(settings.start_ttl, 100u);
         }},
        {"-m 255 is accepted", {"-m", "255", "host"}, {"host"}, [](const Parsed&) { EXPECT_EQ(settings.max_ttl, 255u); }},
        {"-m 1 equal to start_ttl is accepted", {"-m", "1", "host"}, {"host"},
         [](const Parsed&) { EXPECT_EQ(settings.max_ttl, 1u); }},
        {"-p 65537 stores 1", {"-p", "65537", "host"}, {"host"}, [](const Parsed&) { EXPECT_EQ(settings.port, 1); }},
        {"-p -1 stores 65535", {"-p", "-1", "host"}, {"host"}, [](const Parsed&) { EXPECT_EQ(settings.port, 65535); }},
        {"-p 4294967297 (2^32 + 1) stores 1, not a port held at INT_MAX", {"-p", "4294967297", "host"}, {"host"},
         [](const Parsed&) { EXPECT_EQ(settings.port, 1); }},
        {"-p 2147483649 (INT_MAX + 2) stores 1", {"-p", "2147483649", "host"},
         {"host"}, [](const Parsed&) { EXPECT_EQ(settings.port, 1); }},
        {"-p 18446744073709551617 (2^64 + 1), beyond every integer type, stores 1",
         {"-p", "18446744073709551617", "host"}, {"host"}, [](const Parsed&) { EXPECT_EQ(settings.port, 1); }},
        {"-p -65535 stores 1", {"-p", "-65535", "host"}, {"host"}, [](const Parsed&) { EXPECT_EQ(settings.port, 1); }},
        {"-p +33435 takes the sign as atoi does", {"-p", "+33435", "host"}, {"host"},
         [](const Parsed&) { EXPECT_EQ(settings.port, 33435); }},
        {"-p with leading blanks and trailing letters converts like atoi", {"-p", "  123abc", "host"}, {"host"},
         [](const Parsed&) { EXPECT_EQ(settings.port, 123); }},
        {"every number is decimal: 010 is ten, not octal 8",
         {"-m", "010", "-S", "010", "-q", "010", "-p", "010", "-t", "010", "-I", "010", "host"}, {"host"},
         [](const Parsed& p) {
             // Read as octal, 010 would give 8 in these six fields. With both TTLs at 10 the row
             // also passes through the equal case of the two limits, which is allowed.
             EXPECT_EQ(settings.max_ttl, 10u);
             EXPECT_EQ(settings.start_ttl, 10u);
             EXPECT_EQ(settings.nprobes, 10u);
             EXPECT_EQ(settings.port, 10);
             EXPECT_EQ(p.values.tos, 10);
             EXPECT_EQ(p.values.protocol, 10);
         }},
        {"-q 1000 is accepted without parallel mode", {"-q", "1000", "host"}, {"host"},
         [](const Parsed&) { EXPECT_EQ(settings.nprobes, 1000u); }},
        {"-q 511 after -P is accepted", {"-P", "-q", "511", "host"}, {"host"}, [](const Parsed&) {
             // 511 is the largest count that parallel mode takes. With -P already seen, -q makes
             // that test itself, and 512 would end the run instead of giving a warning.
             EXPECT_EQ(settings.nprobes, 511u);
             EXPECT_EQ(state.spray_mode, 1);
         }},
        {"-q 511 before -P turns parallel mode on", {"-q", "511", "-P", "host"}, {"host"}, [](const Parsed& p) {
             EXPECT_EQ(state.spray_mode, 1);
             EXPECT_EQ(p.outcome.err, "");
         }},
        {"-q 512 before -P warns and leaves parallel mode off", {"-q", "512", "-P", "host"}, {"host"},
         [](const Parsed& p) {
             // With -q first, the conflict shows up when -P is read. The count wins: 512 probes
             // are kept, parallel mode stays off, and parsing goes on to the host with a warning
             // on standard error.
             EXPECT_EQ(state.spray_mode, 0);
             EXPECT_EQ(settings.nprobes, 512u);
             EXPECT_EQ(p.outcome.err, "Warning - unable to use parallel mode with nprobes >=512\n");
         }},
        {"-w 0.011 is accepted", {"-w", "0.011", "host"}, {"host"},
         [](const Parsed&) { EXPECT_FLOAT_EQ(settings.wait, 0.011f); }},
        {"-w 2.5 keeps a single-precision wait", {"-w", "2.5", "host"}, {"host"},
         [](const Parsed&) { EXPECT_FLOAT_EQ(settings.wait, 2.5f); }},
        {"-w inf is accepted as an endless wait", {"-w", "inf", "host"}, {"host"},
         [](const Parsed&) { EXPECT_TRUE(std::isinf(settings.wait)); }},
        {"-w 1e39 is beyond a float and becomes an endless wait", {"-w", "1e39", "host"}, {"host"},
         [](const Parsed&) { EXPECT_TRUE(std::isinf(settings.wait)); }},
        {"-w 1e13 is accepted", {"-w", "1e13", "host"}, {"host"},
         [](const Parsed&) { EXPECT_FLOAT_EQ(settings.wait, 1e13f); }},
        {"-t 255 is accepted", {"-t", "255", "host"}, {"host"}, [](const Parsed& p) { EXPECT_EQ(p.values.tos, 255); }},
        {"-t 0 is accepted", {"-t", "0", "host"}, {"host"}, [](const Parsed& p) { EXPECT_EQ(p.values.tos, 0); }},
        {"-I icmp finds protocol 1 by name", {"-I", "icmp", "host"}, {"host"},
         [](const Parsed& p) { EXPECT_EQ(p.values.protocol, 1); }},
        {"-I 0 is accepted", {"-I", "0", "host"}, {"host"}, [](const Parsed& p) { EXPECT_EQ(p.values.protocol, 0); }},
        {"-I 254 is accepted", {"-I", "254", "host"}, {"host"}, [](const Parsed& p) { EXPECT_EQ(p.values.protocol, 254); }},
        {"-I gre finds protocol 47 by name", {"-I", "gre", "host"}, {"host"},
         [](const Parsed& p) { EXPECT_EQ(p.values.protocol, 47); }},
        {"-s keeps the argument text", {"-s", "10.1.1.1", "host"}, {"host"},
         [](const Parsed&) { EXPECT_STREQ(state.src_addr, "10.1.1.1"); }},
        {"-f takes an argument and changes nothing", {"-f", "7", "host"}, {"host"}, [](const Parsed&) {
             EXPECT_EQ(settings.nprobes, 3u);
             EXPECT_EQ(settings.max_ttl, 64u);
         }},
        {"-m 30 followed by -$ traces TTL 64 only with one probe", {"-m", "30", "-$", "host"}, {"host"},
         [](const Parsed&) {
             // -$ overwrites both ends of the TTL range and the probe count, so the earlier -m 30
             // is lost. Options behind it still act on the new values: -q 2 in the next row
             // replaces the single probe, while a later -m 30 is refused because start_ttl is now
             // 64.
             EXPECT_EQ(settings.start_ttl, 64u);
             EXPECT_EQ(settings.max_ttl, 64u);
             EXPECT_EQ(settings.nprobes, 1u);
             EXPECT_EQ(state.check_mode, 1);
         }},
        {"-$ followed by -q 2 changes the probes again", {"-$", "-q", "2", "host"}, {"host"},
         [](const Parsed&) { EXPECT_EQ(settings.nprobes, 2u); }},
        {"-T keeps the first 31 characters", {"-T", "abcdefghijklmnopqrstuvwxyz0123456789", "host"}, {"host"},
         [](const Parsed&) { EXPECT_STREQ(state.LineTerminator, "abcdefghijklmnopqrstuvwxyz01234"); }},
        {"-T takes an empty argument", {"-T", "", "host"}, {"host"},
         [](const Parsed&) { EXPECT_STREQ(state.LineTerminator, ""); }},
        {"-g 0.0.0.0 is accepted as the first gateway", {"-g", "0.0.0.0", "host"}, {"host"}, [](const Parsed& p) {
             EXPECT_EQ(p.values.gateways, 1u);
             // The layout is that of the IP loose source route option: type 131, the length byte,
             // then the pointer, whose smallest value 4 means the first address. Gateways follow
             // from index 3, four bytes each and in network byte order.
             const uint8_t expected[8] = {131, 0, 4, 0, 0, 0, 0, 0};
             EXPECT_EQ(hex_text(state.lsrr_option, 8), hex_text(expected, 8));
         }},
        {"three gateways fill the route data in order, the length byte left open",
         {"-g", "10.0.0.1", "-g", "10.0.0.2", "-g", "192.0.2.1", "host"}, {"host"}, [](const Parsed& p) {
             EXPECT_EQ(p.values.gateways, 3u);
             // Three header bytes and three addresses of four bytes make 15. The sixteenth byte is
             // compared too and must be 0, which shows that nothing was written behind the last
             // gateway.
             const uint8_t expected[16] = {131, 0, 4, 10, 0, 0, 1, 10, 0, 0, 2, 192, 0, 2, 1, 0};
             EXPECT_EQ(hex_text(state.lsrr_option, 16), hex_text(expected, 16));
         }},
        {"a gateway given by a name of the host database", {"-g", "localhost", "host"}, {"host"},
         [](const Parsed& p) {
             EXPECT_EQ(p.values.gateways, 1u);
             // Seven bytes cover the header and one address. The row relies on the machine
             // resolving localhost to 127.0.0.1.
             const uint8_t expected[7] = {131, 0, 4, 127, 0, 0, 1};
             EXPECT_EQ(hex_text(state.lsrr_option, 7), hex_text(expected, 7));
         }},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        // settings and state are globals that outlive a row. Without the reset, the counts of -vvv
        // or a changed max_ttl would leak into the rows that follow.
        reset_records();
        Parsed p = parse(c.args);
        // gtest evaluates the streamed text when the assertion fails, and it fails when a status
        // exists, so reading the optional there is valid. A failure leaves the whole test, and the
        // rows behind it do not run.
        ASSERT_FALSE(p.outcome.status.has_value()) << "ended with " << *p.outcome.status << ": " << p.outcome.err;
        EXPECT_EQ(p.rest, c.rest);
        EXPECT_EQ(p.left, static_cast<int>(c.rest.size()));
        EXPECT_EQ(p.outcome.out, "");
        // The check has to run before the next reset and the next parse, since it reads the
        // globals and, for -s, text that lives in the storage of parse.
        c.check(p);
    }
}

// One refused line with its exact message. The message ends with the line terminator in force at
// that moment, so rows that give -T first expect its text in place of the newline. usage stands
// last with a default, so rows without usage text can omit it.
struct Refused {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* err;
    bool usage = false;  // the usage text on standard output
};

// Numbers beyond the int range are held at its ends, so the option's own range test
// sees them; atoi would have cut them to their low 32 bits and let them pass.
TEST_F(Options, NumbersBeyondTheIntRangeMeetTheirOptionsTest) {
    // Each number is chosen so that its low 32 bits would be a valid value: 4294967306 is 2^32 +
    // 10, and -4294967286 is -2^32 + 10. Held at the ends, the first becomes INT_MAX and the
    // second INT_MIN. As an unsigned number INT_MIN is 2147483648, which is why the negative -m
    // gets the message about the upper limit.
    const Refused refused[] = {
        {"-I 99999999999999999999 is no protocol 255", {"-I", "99999999999999999999", "host"}, 1,
         "protocol must be <=254\n"},
        {"-I 4294967297 is no protocol 1", {"-I", "4294967297", "host"}, 1, "protocol must be <=254\n"},
        {"-m 4294967306 is no max ttl 10", {"-m", "4294967306", "host"}, 1, "max ttl must be <512\n"},
        {"-m -4294967286 is no max ttl 10", {"-m", "-4294967286", "host"}, 1, "max ttl must be <512\n"},
        {"-t 4294967328 is no TOS 32", {"-t", "4294967328", "host"}, 1, "tos must be 0 to 255\n"},
        {"-t -4294967264 is no TOS 32", {"-t", "-4294967264", "host"}, 1, "tos must be 0 to 255\n"},
        {"-S 4294967297 is no start ttl 1", {"-S", "4294967297", "host"}, 1, "min ttl must be <= max_ttl(64)\n"},
        {"-q -4294967294 is no 2 probes", {"-q", "-4294967294", "host"}, 1, "nprobes must be >0\n"},
        {"-P then -q 4294967298 is no 2 probes", {"-P", "-q", "4294967298", "host"}, 1,
         "nprobes must be >0 and <512\n"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        reset_records();
        Parsed p = parse(c.args);
        // The status is read through the optional on the next line, so the test has to stop here
        // when there is none.
        ASSERT_TRUE(p.outcome.status.has_value()) << "parsing went on";
        EXPECT_EQ(*p.outcome.status, c.status);
        EXPECT_EQ(p.outcome.err, c.err);
    }

    // A text given straight to number_argument, with the int it must return. No option's range
    // test stands between, so the held values themselves can be seen.
    struct Held {
        const char* what;
        const char* text;
        int value;
    };
    // 4294967298 is 2^32 + 2 and would be 2 if cut to 32 bits. The text of twenty nines does not
    // fit a 64-bit long either, so holding the value must not depend on a conversion to long
    // having succeeded. INT_MAX and INT_MIN themselves stand beside their neighbours because a
    // held value and an exact one look alike.
    const Held held[] = {
        {"beyond INT_MAX", "4294967298", INT_MAX},
        {"far beyond a long", "99999999999999999999", INT_MAX},
        {"below INT_MIN", "-4294967298", INT_MIN},
        {"INT_MAX itself", "2147483647", INT_MAX},
        {"one past INT_MAX", "2147483648", INT_MAX},
        {"INT_MIN itself", "-2147483648", INT_MIN},
        {"leading blanks, a sign and trailing text, as atoi", "  +42abc", 42},
        {"a minus sign", "-7", -7},
        {"no digits", "x12", 0},
        {"a leading zero is no octal", "010", 10},
        {"0x is no hex prefix: the x ends the number", "0x1f", 0},
        {"nothing", "", 0},
    };
    for (const Held& c : held) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(number_argument(c.text), c.value);
    }

    reset_records();
    // Without -P there is no upper limit on -q, so a number held at INT_MAX is accepted and
    // stored. This is the one case here where holding the number does not lead to a refusal.
    Parsed p = parse({"-q", "4294967298", "host"});
    ASSERT_FALSE(p.outcome.status.has_value()) << p.outcome.err;
    EXPECT_EQ(settings.nprobes, static_cast<uint32_t>(INT_MAX)) << "not 2";
}

// Refusals come in three kinds. Unknown letters and a missing destination print the usage on
// standard output with status 1, a missing argument gives status 666, and a bad value gives its
// own message with status 1. -T as the last element belongs to the first kind, unlike -q, -f, -g
// and -w.
TEST_F(Options, RefusedLinesEndWithTheirMessageAndStatus) {
    // Some rows turn on how numbers are stored. -S -3 is 4294967293 as an unsigned number, so the
    // test against max_ttl fails before the test for at least 1. The float nearest to 0.01 is
    // about 0.0099999998, just under the limit. A NaN compares false with any number, so a test
    // that merely asks whether the wait is too small would let it through.
    const Refused cases[] = {
        {"no element at all prints the usage", {}, 1, "", true},
        {"options without a destination print the usage", {"-n"}, 1, "", true},
        {"a letter outside the table prints the usage", {"-x", "host"}, 1, "", true},
        {"-- prints the usage", {"--", "host"}, 1, "", true},
        {"-5 prints the usage", {"-5", "host"}, 1, "", true},
        {"a bad letter after good ones in a bundle prints the usage", {"-nz", "host"}, 1, "", true},
        {"-T as the last element prints the usage", {"-T"}, 1, "", true},
        {"-q as the last element lacks its argument", {"-q"}, 666, "bad flags on that switch!\n"},
        {"-f as the last element lacks its argument", {"-f"}, 666, "bad flags on that switch!\n"},
        {"-g as the last element lacks its argument", {"-n", "-g"}, 666, "bad flags on that switch!\n"},
        {"-T changes the missing-argument message", {"-T", "<>", "-w"}, 666, "bad flags on that switch!<>"},
        {"-S 100 against the default max_ttl", {"-S", "100", "host"}, 1, "min ttl must be <= max_ttl(64)\n"},
        {"-S 20 -m 10 tests -m against the start_ttl of that moment", {"-S", "20", "-m", "10", "host"}, 1,
         "max ttl must be >= min ttl(20)\n"},
        {"-S 0 is below 1", {"-S", "0", "host"}, 1, "min ttl must be at least 1\n"},
        {"-S -3 fails the unsigned test against max_ttl first", {"-S", "-3", "host"}, 1,
         "min ttl must be <= max_ttl(64)\n"},
        {"-S without digits counts as 0", {"-S", "x", "host"}, 1, "min ttl must be at least 1\n"},
        {"-m 0 is below the start_ttl", {"-m", "0", "host"}, 1, "max ttl must be >= min ttl(1)\n"},
        {"-m 256 is beyond the real world", {"-m", "256", "host"}, 1, "in the real world, max ttl must be <256\n"},
        {"-m 511 is beyond the real world", {"-m", "511", "host"}, 1, "in the real world, max ttl must be <256\n"},
        {"-m 512 is beyond the limit", {"-m", "512", "host"}, 1, "max ttl must be <512\n"},
        {"-m -1 is beyond the limit as an unsigned number", {"-m", "-1", "host"}, 1, "max ttl must be <512\n"},
        {"-$ followed by -m 30 sees start_ttl 64", {"-$", "-m", "30", "host"}, 1, "max ttl must be >= min ttl(64)\n"},
        {"-p 65536 stores 0", {"-p", "65536", "host"}, 1, "port must be >0\n"},
        {"-p 4294967296 (2^32) stores 0, not 65535", {"-p", "4294967296", "host"}, 1, "port must be >0\n"},
        {"-p 2147483648 (INT_MAX + 1) stores 0", {"-p", "2147483648", "host"}, 1, "port must be >0\n"},
        {"-p -4294967296 stores 0", {"-p", "-4294967296", "host"}, 1, "port must be >0\n"},
        {"-p 0", {"-p", "0", "host"}, 1, "port must be >0\n"},
        {"-T \" | \" ends the port message with that text and no newline", {"-T", " | ", "-p", "0", "host"}, 1,
         "port must be >0 | "},
        {"-q 0", {"-q", "0", "host"}, 1, "nprobes must be >0\n"},
        {"-q -1", {"-q", "-1", "host"}, 1, "nprobes must be >0\n"},
        {"-P then -q 512", {"-P", "-q", "512", "host"}, 1, "nprobes must be >0 and <512\n"},
        {"-P then -q 0 gets the parallel-mode message", {"-P", "-q", "0", "host"}, 1, "nprobes must be >0 and <512\n"},
        {"-T after -P still ends the parallel-mode message", {"-P", "-T", "|", "-q", "600", "host"}, 1,
         "nprobes must be >0 and <512|"},
        {"-w 0.01 lies just below 0.01 as a float", {"-w", "0.01", "host"}, 1, "wait must be >10 msec\n"},
        {"-w x stores 0", {"-w", "x", "host"}, 1, "wait must be >10 msec\n"},
        {"-w -2 is refused", {"-w", "-2", "host"}, 1, "wait must be >10 msec\n"},
        {"-w nan is no wait", {"-w", "nan", "host"}, 1, "wait must be >10 msec\n"},
        {"-w -nan is no wait", {"-w", "-nan", "host"}, 1, "wait must be >10 msec\n"},
        {"-w -inf is refused", {"-w", "-inf", "host"}, 1, "wait must be >10 msec\n"},
        {"-t 256", {"-t", "256", "host"}, 1, "tos must be 0 to 255\n"},
        {"-t -1", {"-t", "-1", "host"}, 1, "tos must be 0 to 255\n"},
        {"-I 255", {"-I", "255", "host"}, 1, "protocol must be <=254\n"},
        {"-I with an unknown name", {"-I", "nosuchproto", "host"}, 1, "unknown protocol nosuchproto\n"},
        {"-I -5 is looked up as a name", {"-I", "-5", "host"}, 1, "unknown protocol -5\n"},
        {"a fourth gateway", {"-g", "10.0.0.1", "-g", "10.0.0.2", "-g", "10.0.0.3", "-g", "10.0.0.4", "host"}, 1,
         "No more than 3 gateway\n"},
        {"a fourth gateway is counted before its argument is read",
         {"-g", "10.0.0.1", "-g", "10.0.0.2", "-g", "10.0.0.3", "-g", "", "host"}, 1, "No more than 3 gateway\n"},
        {"an empty gateway", {"-g", "", "host"}, 1, "Hosts are not blank.\n"},
        {"the numeric gateway 10.0.0.300", {"-g", "10.0.0.300", "host"}, 1, "Unknown host 10.0.0.300\n"},
        {"the numeric gateway 255.255.255.255 is the failure value", {"-g", "255.255.255.255", "host"}, 1,
         "Unknown host 255.255.255.255\n"},
        {"options after a refused one are never read", {"-t", "300", "-x", "host"}, 1, "tos must be 0 to 255\n"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused line may have changed records before it failed, such as the terminator set by
        // -T or the TTLs set by -$. The reset also brings back the newline that rows without -T
        // expect at the end of their message.
        reset_records();
        Parsed p = parse(c.args);
        ASSERT_TRUE(p.outcome.status.has_value()) << "parsing went on";
        EXPECT_EQ(*p.outcome.status, c.status);
        EXPECT_EQ(p.outcome.err, c.err);
        // Standard output must hold the whole usage text or nothing at all, so a message sent to
        // the wrong stream fails the row even if its words are right.
        EXPECT_EQ(p.outcome.out, c.usage ? expected_usage : "");
    }
}

// Parses "hopscan" followed by args with the real exit in place of the hook.
void parse_for_real(std::vector<std::string> args) {
    // The callers are plain tests without a fixture, and this runs in the child of the death test,
    // so the records are prepared here.
    reset_records();
    // The name goes in before any pointer is taken, because inserting at the front moves the
    // strings. args is a copy owned by this function, which keeps the text writable and alive
    // during the parse.
    args.insert(args.begin(), "hopscan");
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    StartupValues values;
    char** rest;
    // The result is not needed, since both callers expect the process to end in this call. If it
    // returned, EXPECT_EXIT would report that the statement did not exit.
    parse_options(static_cast<int>(args.size()), argv.data(), &values, &rest);
}

// The status the parent sees, through a real exit.
TEST(OptionsExit, MissingArgumentExitsWith666SeenAs154) {
    // The parent receives the low 8 bits of an exit status: 666 - 2 * 256 = 154. The captured
    // tests above see the full 666 because no real exit takes place there.
    EXPECT_EXIT(parse_for_real({"-q"}), ::testing::ExitedWithCode(154), "^bad flags on that switch!\n$");
}

// Status 1 fits into the 8 bits and arrives unchanged. The pattern is anchored at both ends, so
// further text on standard error would fail the test.
TEST(OptionsExit, RefusedValueExitsWithStatus1) {
    EXPECT_EXIT(parse_for_real({"-t", "256", "host"}), ::testing::ExitedWithCode(1), "^tos must be 0 to 255\n$");
}

}  // namespace
