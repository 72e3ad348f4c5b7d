// The SOA walk of crafted DNS replies, the name expansion, and the mailbox shaping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_records.h"
#include "hopinfo/owner.h"

namespace {

// Builds DNS messages byte by byte, crafted ones included.
struct Message {
    // The builder methods only append, so size() is the message offset of whatever is added next.
    // The cases below compute their pointer targets from that.
    std::vector<uint8_t> bytes;

    // The two record counts behind flags come last so that they can default to 0; on the wire the
    // order is ID, flags, questions, answers, authorities, additionals, 12 bytes in all. The
    // counts are written as told and not compared with the records added later, which lets a case
    // claim more or fewer records than it holds. The default 0x8180 is a response with RCODE 0;
    // 0x8183 carries NXDOMAIN and 0x8182 SERVFAIL.
    Message& header(uint16_t questions, uint16_t answers, uint16_t flags = 0x8180, uint16_t authorities = 0,
                    uint16_t additionals = 0) {
        u16(0x1234).u16(flags).u16(questions).u16(answers).u16(authorities).u16(additionals);
        return *this;
    }
    Message& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // High byte first, the network order of DNS: 0xC00C becomes C0 0C.
    Message& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Message& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    // Adds no length byte and goes by the string's size, so 0 bytes inside it are kept.
    Message& raw(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Labels, then the root label unless the name ends in a pointer added by the caller.
    Message& labels(std::initializer_list<std::string> ls, bool root = true) {
        // The length byte is the text's size without a check against the 63 bytes DNS allows,
        // which is how the case with a 100-byte label is built. A text over 255 bytes would wrap
        // in the cast.
        for (const std::string& l : ls) u8(static_cast<uint8_t>(l.size())).raw(l);
        if (root) u8(0);
        return *this;
    }
    // The two top bits mark a pointer, the lower 14 hold an offset from the start of the message:
    // 12, the first byte behind the header, gives C0 0C. An offset above 0x3FFF would spill into
    // the mark bits.
    Message& pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
    // Type 6 is SOA, class 1 is IN. The name starts at offset 12 and its label "1" takes two
    // bytes, so "64" starts at 14, the target of the 12 + 2 pointers below. With 23 bytes of name
    // and 4 of type and class, a header and this question end at 39.
    Message& question() { return labels({"1", "64", "100", "in-addr", "arpa"}).u16(6).u16(1); }
    // The question for the nibble name of 2001:db8::1.
    Message& question6() {
        // One "1" and 23 "0" labels are 24 nibbles of two bytes each, 48 bytes, so the "8" label
        // lands at 12 + 48 = 60. The eight nibbles after them complete the 32 of an address, and a
        // header and this question end at 90.
        labels({"1"}, false);
        for (int i = 0; i < 23; i++) labels({"0"}, false);
        return labels({"8", "b", "d", "0", "1", "0", "0", "2", "ip6", "arpa"}).u16(6).u16(1);
    }
    // A record's fixed part behind its name: TYPE, CLASS, TTL, RDLENGTH.
    Message& fixed(uint16_t type, uint16_t rdlength, uint16_t klass = 1) {
        // These are 10 bytes. RDLENGTH is whatever the caller says, so a case can make it disagree
        // with the data that follows.
        return u16(type).u16(klass).u32(3600).u16(rdlength);
    }
    // An SOA record owned by the name at owner (the question name unless told), with plain
    // MNAME and the given RNAME bytes.
    Message& soa(const Message& rname, uint16_t klass = 1, uint16_t owner = 12) {
        // The MNAME encodes to 3 + 8 + 1 = 12 bytes. Together with the 2-byte owner pointer and
        // the 10-byte fixed part, RNAME therefore starts 24 bytes behind the start of the record,
        // the + 12 + 12 of the looping cases.
        Message mname;
        mname.labels({"ns", "example"});
        const size_t rdlength = mname.bytes.size() + rname.bytes.size() + 20;
        pointer(owner).fixed(6, static_cast<uint16_t>(rdlength), klass);
        bytes.insert(bytes.end(), mname.bytes.begin(), mname.bytes.end());
        bytes.insert(bytes.end(), rname.bytes.begin(), rname.bytes.end());
        // Serial, refresh, retry, expire and minimum: five 32-bit numbers, the 20 bytes counted
        // into rdlength above.
        return u32(2026121801).u32(7200).u32(3600).u32(1209600).u32(300);
    }
    size_t size() const { return bytes.size(); }
};

// Gives a bare encoded name without a header, for use as RNAME bytes or as input to expand_name.
// An empty list leaves the root label alone, a single 0 byte.
Message name(std::initializer_list<std::string> ls) {
    Message m;
    m.labels(ls);
    return m;
}

class SoaWalk : public ::testing::Test {
  protected:
    // The walks leave their result in the global state, so it starts blank here. gtest calls this
    // once per test; tests that loop over cases call it again themselves.
    void SetUp() override {
        settings = RunSettings{};
        state = RunState{};
    }
};

// The expected text carries the blank that the expansion puts behind the name, so "a.b" is written
// here as "a.b. ".
struct WalkCase {
    const char* what;
    Message reply;
    std::optional<std::string> expected;  // nullopt: no result
};

std::vector<WalkCase> walk_cases() {
    std::vector<WalkCase> cases;
    cases.push_back({"a plain SOA answer gives its RNAME with a dot per label and a blank",
                     Message().header(1, 1).question().soa(name({"hostmaster", "example", "net"})),
                     "hostmaster.example.net. "});
    // The answer count in the header decides, not the bytes present: the SOA behind the question
    // is well formed but not counted.
    cases.push_back({"no answers gives no result even when records follow",
                     Message().header(1, 0).question().soa(name({"a", "b"})), std::nullopt});
    {
        Message m;
        m.header(1, 2).question();
        m.pointer(12).fixed(5, 12).labels({"other", "zone"});  // CNAME first, passed over by RDLENGTH
        m.soa(name({"dns", "example", "org"}));
        cases.push_back({"a CNAME before the SOA is passed over", m, "dns.example.org. "});
    }
    // The walk has to go on after a match, since a later SOA in the same section replaces the
    // earlier one.
    cases.push_back({"of two SOA answers the second one counts",
                     Message().header(1, 2).question().soa(name({"first", "a"})).soa(name({"second", "b"})),
                     "second.b. "});
    {
        Message m;
        m.header(1, 1).question();
        // RNAME "admin", then a pointer to the "example" label of MNAME.
        const uint16_t mname_at = static_cast<uint16_t>(m.size() + 12);
        Message rname;
        // MNAME starts with a length byte and "ns", three bytes, so + 3 is the length byte of
        // "example". Here the message holds 39 bytes, MNAME starts at 51 and the pointer goes to
        // 54.
        rname.labels({"admin"}, false).pointer(static_cast<uint16_t>(mname_at + 3));
        m.soa(rname);
        cases.push_back({"an RNAME partly reached through a pointer reads as uncompressed", m, "admin.example. "});
    }
    {
        Message m;
        m.header(1, 1).question();
        Message rname;
        rname.pointer(12 + 2);  // "64.100.in-addr.arpa." of the question
        m.soa(rname);
        cases.push_back({"an RNAME that is a pointer alone", m, "64.100.in-addr.arpa. "});
    }
    // Class 3 instead of 1 and RCODE 3 in the flags: neither of them is a reason to pass over the
    // record.
    cases.push_back({"an SOA of another class and an error code still counts",
                     Message().header(1, 1, 0x8183).question().soa(name({"ch", "example"}), 3), "ch.example. "});
    cases.push_back({"a root RNAME gives a lone blank", Message().header(1, 1).question().soa(name({})), " "});
    cases.push_back({"a first label holding a dot byte is copied as it is",
                     Message().header(1, 1).question().soa(name({"john.doe", "example"})), "john.doe.example. "});
    // 100 is 0x64, whose two top bits are 01 and so no pointer mark. The walk must still step over
    // all 100 bytes, or "example" would not be found behind them.
    cases.push_back({"a length byte of 100 is a label length; 63 of its bytes are kept",
                     Message().header(1, 1).question().soa(name({std::string(100, 'x'), "example"})),
                     std::string(63, 'x') + ".example. "});
    {
        Message m;
        // Type 1 is an A record; its four bytes of data are the address 100.64.1.1.
        m.header(1, 1).question().pointer(12).fixed(1, 4).u32(0x64400101);
        cases.push_back({"an answer of another type only gives no result", m, std::nullopt});
    }
    {
        Message m;
        m.header(1, 1).question();
        Message rname;
        // The record starts at 39, so RNAME is at 39 + 24 = 63 and the pointer holds that same
        // offset. Only a bound on the pointers followed lets such a walk end.
        const uint16_t at = static_cast<uint16_t>(m.size() + 12 + 12);
        rname.pointer(at);  // points at itself
        m.soa(rname);
        cases.push_back({"a pointer to itself ends the walk with no result", m, std::nullopt});
    }
    {
        Message m;
        m.header(1, 1).question();
        Message rname;
        const uint16_t at = static_cast<uint16_t>(m.size() + 12 + 12);
        // Unlike the bare pointer above, each round also yields a label, so text added is no sign
        // that the walk gets anywhere.
        rname.labels({"loop"}, false).pointer(at);  // a label, then back to that label
        m.soa(rname);
        cases.push_back({"a label and a pointer back to it end the walk with no result", m, std::nullopt});
    }
    {
        Message m;
        m.header(1, 1).question();
        Message rname;
        // The reply is 39 + 2 + 10 + 12 + 2 + 20 = 85 bytes long, so offset 500 lies outside it.
        rname.pointer(500);
        m.soa(rname);
        cases.push_back({"a pointer past the end of the reply gives no result", m, std::nullopt});
    }
    {
        Message m;
        // RDLENGTH promises 40 bytes, but only MNAME's 12 and six more follow.
        m.header(1, 1).question().pointer(12).fixed(6, 40).labels({"ns", "example"});
        m.u8(30).raw("short");  // RNAME label of 30 bytes, the reply ends after 5
        cases.push_back({"an RNAME label running past the end gives no result", m, std::nullopt});
    }
    {
        Message m;
        // The label claims 40 bytes and three are there, so the question cannot be skipped and the
        // start of the answers is unknown.
        m.header(1, 1).u8(40).raw("abc");
        cases.push_back({"a question name running past the end gives no result", m, std::nullopt});
    }
    {
        Message m;
        // TYPE and CLASS are there, 4 of the 10 bytes; TTL and RDLENGTH are missing.
        m.header(1, 1).question().pointer(12).u16(6).u16(1);
        cases.push_back({"an answer whose fixed part is cut gives no result", m, std::nullopt});
    }
    cases.push_back({"an SOA in the authority section only gives no result for in-addr.arpa",
                     Message().header(1, 0, 0x8183, 1).question().soa(name({"parent", "example"})), std::nullopt});
    // With no question, the answer would begin at offset 12, which is already the end of the
    // reply.
    cases.push_back({"a 12-byte reply with ANCOUNT 1 gives no result", Message().header(0, 1), std::nullopt});
    {
        Message m;
        m.header(0, 1);
        // One byte short of a full header, although ANCOUNT itself is complete.
        m.bytes.pop_back();
        cases.push_back({"an 11-byte reply gives no result", m, std::nullopt});
    }
    return cases;
}

TEST_F(SoaWalk, CraftedReplies) {
    for (const WalkCase& c : walk_cases()) {
        // Clears the result of the case before, so that a walk which stores nothing cannot pass on
        // leftover text.
        SetUp();
        const char* got = soa_rname_from_reply(c.reply.bytes.data(), c.reply.size());
        if (!c.expected) {
            // Streaming a null char pointer is undefined, hence the empty text in its place.
            EXPECT_EQ(got, nullptr) << c.what << ": got \"" << (got ? got : "") << "\"";
        } else {
            ASSERT_NE(got, nullptr) << c.what;
            // The result must point into the shared state and not at a copy; the stored length
            // read next belongs to that same area.
            EXPECT_EQ(got, state.owner_mailbox) << c.what;
            EXPECT_EQ(std::string(got, state.owner_mailbox_length), *c.expected) << c.what;
        }
    }
}

// Replies to the SOA question for an ip6.arpa nibble name. The owner offset 12 + 48 is
// the "8.b.d.0.1.0.0.2.ip6.arpa" tail of the question name: the zone of 2001:db8::/32.
constexpr uint16_t zone32 = 12 + 48;

std::vector<WalkCase> walk6_cases() {
    std::vector<WalkCase> cases;
    cases.push_back({"an SOA in the answer section: the name is the apex of its zone",
                     Message().header(1, 1).question6().soa(name({"apex", "example"})), "apex.example. "});
    cases.push_back({"NXDOMAIN with the enclosing zone's SOA in the authority section",
                     Message().header(1, 0, 0x8183, 1).question6().soa(name({"parent", "example"}), 1, zone32),
                     "parent.example. "});
    cases.push_back({"no data: NOERROR, no answers, the zone's SOA in the authority section",
                     Message().header(1, 0, 0x8180, 1).question6().soa(name({"nodata", "example"}), 1, zone32),
                     "nodata.example. "});
    // The authority SOA stands later in the reply, so the rule that the last SOA counts has to
    // stay within one section.
    cases.push_back({"an answer SOA wins over one in the authority section",
                     Message().header(1, 1, 0x8180, 1).question6().soa(name({"apex", "a"})).soa(name({"auth", "b"})),
                     "apex.a. "});
    {
        Message m;
        m.header(1, 1, 0x8183, 1).question6();
        m.pointer(12).fixed(5, 12).labels({"other", "zone"});  // a CNAME whose target does not exist
        m.soa(name({"target", "example"}), 1, zone32);
        cases.push_back({"a CNAME answer, then the SOA in the authority section", m, "target.example. "});
    }
    {
        Message m;
        // Type 2 is NS. "ns1.example" encodes to 4 + 8 + 1 = 13 bytes, the RDLENGTH given.
        m.header(1, 0, 0x8180, 2).question6();
        m.pointer(zone32).fixed(2, 13).labels({"ns1", "example"});  // NS records of a referral
        m.pointer(zone32).fixed(2, 13).labels({"ns2", "example"});
        cases.push_back({"a referral (NS records only) gives no result", m, std::nullopt});
    }
    {
        Message m;
        m.header(1, 0, 0x8180, 2).question6();
        m.pointer(zone32).fixed(2, 13).labels({"ns1", "example"});
        m.soa(name({"after", "ns"}), 1, zone32);
        cases.push_back({"an NS record before the authority SOA is passed over by RDLENGTH", m, "after.ns. "});
    }
    cases.push_back({"of two authority SOAs the second one counts",
                     Message().header(1, 0, 0x8183, 2).question6().soa(name({"one", "a"}), 1, zone32).soa(
                         name({"two", "b"}), 1, zone32),
                     "two.b. "});
    // The last header argument is the additional count. The SOA follows the question directly
    // here, so only the counts tell which section it belongs to.
    cases.push_back({"an SOA in the additional section never counts",
                     Message().header(1, 0, 0x8183, 0, 1).question6().soa(name({"extra", "a"}), 1, zone32),
                     std::nullopt});
    cases.push_back({"no answers and no authority records give no result",
                     Message().header(1, 0, 0x8183).question6(), std::nullopt});
    cases.push_back({"an authority count with nothing behind the question gives no result",
                     Message().header(1, 0, 0x8183, 1).question6(), std::nullopt});
    cases.push_back({"an authority SOA of another class and SERVFAIL still counts",
                     Message().header(1, 0, 0x8182, 1).question6().soa(name({"ch", "example"}), 3, zone32),
                     "ch.example. "});
    {
        Message m;
        m.header(1, 0, 0x8183, 1).question6();
        Message rname;
        rname.labels({"hostmaster"}, false).pointer(zone32);  // the rest from the question name
        m.soa(rname, 1, zone32);
        cases.push_back({"an authority RNAME compressed into the question name", m,
                         "hostmaster.8.b.d.0.1.0.0.2.ip6.arpa. "});
    }
    {
        Message m;
        m.header(1, 0, 0x8183, 1).question6();
        Message rname;
        // Counted as in the in-addr.arpa case, but behind the longer question: 90 + 24 = 114.
        const uint16_t at = static_cast<uint16_t>(m.size() + 12 + 12);
        rname.labels({"loop"}, false).pointer(at);
        m.soa(rname, 1, zone32);
        cases.push_back({"an authority RNAME that loops gives no result", m, std::nullopt});
    }
    {
        Message m;
        // Six of the fixed part's 10 bytes: the TTL is cut in half and RDLENGTH is missing.
        m.header(1, 0, 0x8183, 1).question6().pointer(zone32).u16(6).u16(1).u16(0);
        cases.push_back({"an authority record whose fixed part is cut gives no result", m, std::nullopt});
    }
    {
        Message m;
        m.header(1, 0, 0x8183, 1).question6().pointer(zone32).fixed(6, 60).labels({"ns", "example"});
        m.u8(40).raw("cut");
        cases.push_back({"an authority RNAME label running past the end gives no result", m, std::nullopt});
    }
    {
        Message m;
        m.header(1, 1, 0x8183, 1).question6();
        m.u8(50).raw("broken");  // the answer's name runs past the end
        cases.push_back({"a broken answer section ends the walk before the authority section", m, std::nullopt});
    }
    {
        Message m;
        m.header(1, 1, 0x8183, 1).question6();
        // The answer's data would run from 102 to 302, while the whole reply ends at 166. The
        // well-formed SOA behind it must not be found by going on from anywhere else.
        m.pointer(12).fixed(1, 200).u32(0);  // an RDLENGTH far past the reply
        m.soa(name({"hidden", "example"}), 1, zone32);
        cases.push_back({"an answer RDLENGTH past the reply leaves nothing to walk", m, std::nullopt});
    }
    {
        Message m;
        m.header(1, 0, 0x8183, 1).question6();
        Message rname;
        // The largest offset that the 14 bits of a pointer can hold, 16383.
        rname.pointer(0x3FFF);
        m.soa(rname, 1, zone32);
        cases.push_back({"an authority RNAME pointing past the reply gives no result", m, std::nullopt});
    }
    cases.push_back({"a 12-byte reply with an authority count gives no result",
                     Message().header(0, 0, 0x8183, 1), std::nullopt});
    return cases;
}

// Applies the checks of CraftedReplies to the walk that also reads the authority section.
TEST_F(SoaWalk, CraftedIp6ArpaReplies) {
    for (const WalkCase& c : walk6_cases()) {
        SetUp();
        const char* got = soa_rname_from_reply6(c.reply.bytes.data(), c.reply.size());
        if (!c.expected) {
            EXPECT_EQ(got, nullptr) << c.what << ": got \"" << (got ? got : "") << "\"";
        } else {
            ASSERT_NE(got, nullptr) << c.what;
            EXPECT_EQ(got, state.owner_mailbox) << c.what;
            EXPECT_EQ(std::string(got, state.owner_mailbox_length), *c.expected) << c.what;
        }
    }
}

TEST_F(SoaWalk, TheIp6ArpaWalkTakesWhatTheInAddrWalkTakes) {
    // Every reply with its SOA in the answer section reads the same under both walks.
    for (const WalkCase& c : walk_cases()) {
        SetUp();
        const char* v4 = soa_rname_from_reply(c.reply.bytes.data(), c.reply.size());
        // Copied out before the next SetUp, because both walks write to the same area in state.
        const std::string v4_text = v4 ? std::string(v4, state.owner_mailbox_length) : "";
        SetUp();
        const char* v6 = soa_rname_from_reply6(c.reply.bytes.data(), c.reply.size());
        // Bytes 6 and 7 of the header are the answer count, 8 and 9 the authority count; the size
        // test keeps these reads inside the reply.
        const bool authority_only = c.reply.size() >= 10 && c.reply.bytes[6] == 0 && c.reply.bytes[7] == 0 &&
                                    (c.reply.bytes[8] || c.reply.bytes[9]);
        if (authority_only) continue;  // the one difference, covered above
        // The broken replies are compared as well: both walks must give up on the same ones.
        EXPECT_EQ(v4 != nullptr, v6 != nullptr) << c.what;
        if (v4 && v6) {
            EXPECT_EQ(std::string(v6, state.owner_mailbox_length), v4_text) << c.what;
        }
    }
}

TEST_F(SoaWalk, OnlyTheFirst512BytesCountInTheAuthoritySection) {
    // Padding in a first authority record puts the second one past byte 512.
    Message m;
    m.header(1, 0, 0x8183, 2).question6();
    // The first record starts at 90, so its data starts at 102. An RDLENGTH of 514 - 102 = 412
    // makes the second record begin at 514, two bytes past the area.
    const size_t rdata = m.size() + 12;
    m.pointer(zone32).fixed(99, static_cast<uint16_t>(514 - rdata));
    m.bytes.resize(514, 0);
    m.soa(name({"beyond", "example"}), 1, zone32);
    ASSERT_GT(m.size(), 512u);
    EXPECT_EQ(soa_rname_from_reply6(m.bytes.data(), m.size()), nullptr);
    // The same reply with the first record shortened brings the SOA inside the area.
    Message inside;
    // With an RDLENGTH of 0 the SOA starts at 102 and ends at 162. That it is found shows that the
    // null above comes from the position, not from the unknown type 99.
    inside.header(1, 0, 0x8183, 2).question6().pointer(zone32).fixed(99, 0);
    inside.soa(name({"inside", "example"}), 1, zone32);
    EXPECT_STREQ(soa_rname_from_reply6(inside.bytes.data(), inside.size()), "inside.example. ");
}

TEST(ReverseName6, NibblesFromTheLastToTheFirst) {
    // Within each byte the low nibble comes first: the last address byte 0xfe gives "e.f". The
    // mapped address ends in the bytes 64 40 00 01, which read backwards as 1.0.0.0.0.4.4.6.
    const struct {
        const char* address;
        const char* name;
    } cases[] = {
        {"2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
        {"2001:db8:0:1ab::fe", "e.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.a.1.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
        {"::", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.f.ip6.arpa"},
        {"::ffff:100.64.0.1", "1.0.0.0.0.4.4.6.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
    };
    for (const auto& c : cases) {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, c.address, &a), 1);
        // One byte more than the function may use. Filled with a value that is not 0, it shows
        // both a missing terminator and a write too far.
        char out[ip6_name_size + 1];
        memset(out, 'Z', sizeof out);
        EXPECT_STREQ(reverse_name6(a, out), c.name) << c.address;
        // Each name has the same length: 32 nibbles with their dots are 64 characters, "ip6.arpa"
        // adds 8 and the terminator 1, so 73.
        EXPECT_EQ(strlen(out) + 1, ip6_name_size) << c.address;
        EXPECT_EQ(out[ip6_name_size], 'Z') << "nothing written past the area";
    }
}

TEST_F(SoaWalk, OnlyTheFirst512BytesCount) {
    // The first SOA's RDATA is padded so that the second answer begins at 520.
    Message m;
    m.header(1, 2).question();
    const size_t rdata = m.size() + 12;
    // The data starts at 39 + 12 = 51, which makes the RDLENGTH 469. The two names fill 28 bytes
    // of it and the resize below fills the rest with zeros.
    m.pointer(12).fixed(6, static_cast<uint16_t>(520 - rdata));
    m.labels({"ns", "example"}).labels({"inside", "example"});
    m.bytes.resize(520, 0);
    m.soa(name({"beyond", "example"}));
    ASSERT_GT(m.size(), 512u);
    // Of two SOA answers the second would count, so getting the first one proves that the record
    // at 520 was not read.
    EXPECT_STREQ(soa_rname_from_reply(m.bytes.data(), m.size()), "inside.example. ");
}

TEST_F(SoaWalk, ALongRnameIsCutToTheMailboxArea) {
    const std::string l63(63, 'm');
    Message m;
    // Expanded whole, this is four times 64 characters, "tail." and a blank: 262.
    m.header(1, 1).question().soa(name({l63, l63, l63, l63, "tail"}));
    const char* got = soa_rname_from_reply(m.bytes.data(), m.size());
    ASSERT_NE(got, nullptr);
    // The last byte of the area stays the terminator. The cut takes the end of the name, and the
    // first label with its dot is still whole.
    EXPECT_EQ(strlen(got), sizeof state.owner_mailbox - 1);
    EXPECT_EQ(std::string(got, 64), l63 + ".");
}

TEST_F(SoaWalk, TheEndOfTheFirstLabelAndZeroBytesAreKept) {
    Message pointed;
    pointed.header(1, 1).question();
    Message to_question;
    to_question.pointer(12 + 2);  // "64.100.in-addr.arpa." of the question
    pointed.soa(to_question);
    const struct {
        const char* what;
        Message reply;
        std::string text;
        // The index in the text of the dot that closes the first label, which equals that label's
        // length: 3 for "noc", 8 for "john.doe". It is -1 when there is no label.
        long label_end;
    } cases[] = {
        {"plain labels", Message().header(1, 1).question().soa(name({"noc", "example"})), "noc.example. ", 3},
        {"a dot byte inside the first label", Message().header(1, 1).question().soa(name({"john.doe", "ex"})),
         "john.doe.ex. ", 8},
        {"a 0 byte inside a label", Message().header(1, 1).question().soa(name({std::string("a\0b", 3), "ex"})),
         std::string("a\0b.ex. ", 8), 3},
        {"the first label reached through a pointer", pointed, "64.100.in-addr.arpa. ", 2},
        {"the root name has no label", Message().header(1, 1).question().soa(name({})), " ", -1},
    };
    for (const auto& c : cases) {
        SetUp();
        ASSERT_NE(soa_rname_from_reply(c.reply.bytes.data(), c.reply.size()), nullptr) << c.what;
        // Built from the stored length, since a plain C string would end at the 0 byte inside
        // "a\0b".
        EXPECT_EQ(std::string(state.owner_mailbox, state.owner_mailbox_length), c.text) << c.what;
        EXPECT_EQ(state.owner_label_end, c.label_end) << c.what;
    }
}

// The position behind is that of the encoding at pos, not of the place a pointer leads to. For
// "www" at 6 with a pointer to 0 it is 6 + 4 + 2 = 12. A null text stands for the 63 kept bytes of
// the 191-byte label.
struct ExpandCase {
    const char* what;
    Message bytes;
    size_t pos;
    const char* text;  // appended text
    long behind;       // -1: the walk ends
};

TEST(ExpandName, Cases) {
    Message chain;  // "a." at 0, then pointers each to the one before
    chain.labels({"a"});
    // "a." takes bytes 0 to 2, so pointer i sits at 3 + 2 * i and a walk that starts there follows
    // i + 1 pointers.
    for (int i = 0; i < name_pointer_limit + 1; i++) chain.pointer(i == 0 ? 0 : static_cast<uint16_t>(3 + 2 * (i - 1)));
    // The pointer with index name_pointer_limit - 1, from which exactly the limit is followed. Two
    // bytes further on, one more is needed.
    const size_t last_allowed = 3 + 2 * (name_pointer_limit - 1);
    const ExpandCase cases[] = {
        {"labels end at the root label", name({"abc", "de"}), 0, "abc.de. ", 8},
        {"the root name alone is a blank", name({}), 0, " ", 1},
        {"a pointer ends the encoding two bytes behind it",
         Message().labels({"zone"}).labels({"www"}, false).pointer(0), 6, "www.zone. ", 12},
        {"pointers up to the limit are followed", chain, last_allowed, "a. ", static_cast<long>(last_allowed + 2)},
        {"one pointer more than the limit ends the walk", chain, last_allowed + 2, "", -1},
        {"a forward pointer inside the reply is followed",
         Message().pointer(4).u16(0).labels({"fw"}), 0, "fw. ", 2},
        {"a position past the reply ends the walk", name({"a"}), 3, "", -1},
        {"a pointer cut in half ends the walk", Message().u8(0xC0), 0, "", -1},
        {"a label of 191 bytes is read but only 63 are kept",
         Message().u8(191).raw(std::string(191, 'q')).u8(0), 0, nullptr, 193},
    };
    for (const ExpandCase& c : cases) {
        char area[256] = "";
        NameText text{area};
        const long behind = expand_name(c.bytes.bytes, c.pos, &text);
        EXPECT_EQ(behind, c.behind) << c.what;
        const std::string expected = c.text ? c.text : std::string(63, 'q') + ". ";
        // For a walk that ended early, the text it may have left behind is not part of what is
        // tested.
        if (c.behind >= 0) {
            EXPECT_EQ(std::string(area, text.length), expected) << c.what;
        }
    }
}

TEST(ExpandName, AppendsAndStaysInsideTheTextArea) {
    const Message m = name({"abcdef", "ghij"});
    char area[8] = "xy";
    // Appending starts at 2, behind "xy". Of the area's 8 bytes one is kept for the terminator, so
    // five letters of "abcdef" fit.
    NameText text{area, 2};
    // 13 is the whole encoding, 7 + 5 + 1 bytes: running out of room cuts the text but not the
    // walk.
    EXPECT_EQ(expand_name(m.bytes, 0, &text), 13);
    EXPECT_STREQ(area, "xyabcde");
    EXPECT_EQ(text.length, 7u);
    EXPECT_EQ(text.label_end, -1) << "the first label's dot did not fit";

    // No text only walks the name; an empty area keeps nothing.
    EXPECT_EQ(expand_name(m.bytes, 0, nullptr), 13);
    NameText none{};
    EXPECT_EQ(expand_name(m.bytes, 0, &none), 13);
    EXPECT_EQ(none.length, 0u);
}

TEST(ShapeMailbox, Cases) {
    const struct {
        const char* what;
        std::string rname;
        long label_end;
        std::string owner;
    } cases[] = {
        {"the end of the first label becomes the at sign, the trailing dot and blank go",
         "hostmaster.example.net. ", 10, "hostmaster@example.net"},
        {"one label gives the label and the at sign", "admin. ", 5, "admin@"},
        {"the root name gives the empty text", " ", -1, ""},
        {"a dot inside the first label stays, the label's end takes the at sign",
         "john.doe.sixteen.example. ", 8, "john.doe@sixteen.example"},
        {"a first label ending in a dot", "trail..example. ", 6, "trail.@example"},
        {"trailing blanks and dots in any mix go", "a.b. . ..  ", 1, "a@b"},
        {"a 0 byte inside a label is kept", std::string("a\0b.example. ", 13), 3, std::string("a\0b@example", 11)},
        {"nothing to shape", "", -1, ""},
    };
    for (const auto& c : cases) {
        char text[256] = {};
        // Copied by size because one case holds a 0 byte. The text is shaped in place, so it needs
        // an array that can be written.
        memcpy(text, c.rname.data(), c.rname.size());
        const size_t length = shape_mailbox(text, c.rname.size(), c.label_end);
        EXPECT_EQ(std::string(text, length), c.owner) << c.what;
    }
}

TEST(EscapeOwner, Cases) {
    // The escapes are three decimal digits, not octal: ESC is 27 and prints as \027, though the
    // input spells it \033. The range kept runs from 0x20 to 0x7e, less the backslash.
    const struct {
        const char* what;
        std::string text;
        const char* printed;
    } cases[] = {
        {"printable ASCII stays as it is", "noc@net-1.example ~!", "noc@net-1.example ~!"},
        {"ESC, CR and LF", "x\033[31m\r\nred", "x\\027[31m\\013\\010red"},
        {"a 0 byte", std::string("a\0b", 3), "a\\000b"},
        {"DEL and bytes from 0x80 up", "\x7f\xc3\xa9\xff", "\\127\\195\\169\\255"},
        {"the backslash itself, so that the form stays unambiguous", "a\\b", "a\\092b"},
        {"the last byte below the printable range and the first in it", "\x1f\x20", "\\031 "},
    };
    for (const auto& c : cases) {
        // Four characters for each of up to 255 bytes, and the terminator.
        char out[4 * 255 + 1];
        EXPECT_STREQ(escape_owner(c.text.data(), c.text.size(), out), c.printed) << c.what;
    }
}

TEST(EscapeOwner, TheLongestStoredTextFitsEscapedWhole) {
    // The byte 1 needs an escape everywhere, so each stored byte grows to four characters, the
    // longest form. This ties the sizes of the two areas in state together: enlarging
    // owner_mailbox alone breaks the test.
    const std::string stored(sizeof state.owner_mailbox - 1, '\x01');
    char out[sizeof state.owner_printed + 1];
    memset(out, 'Z', sizeof out);
    escape_owner(stored.data(), stored.size(), out);
    EXPECT_EQ(strlen(out), 4 * stored.size());
    EXPECT_EQ(strlen(out) + 1, sizeof state.owner_printed);
    EXPECT_EQ(out[sizeof state.owner_printed], 'Z') << "nothing written past the area";
}

}  // namespace
