// MPLS label stacks in ICMP extensions: crafted extensions, and real router replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reply/match.h"
#include "reply/mpls.h"
#include "records_fixture.h"

namespace {

// Bytes 156 to 167 of a datagram: the extension header and its first object.
void put_extension(const char* hex) {
    // Clearing the whole area first makes everything outside byte 0 and the crafted extension read
    // as zero, so a case told to be 176 bytes long finds zeros from byte 168 on, not remains of an
    // earlier case.
    memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
    // Version 4 with a header length of 5 words, or 20 bytes. With 8 bytes of ICMP header and 128
    // of quoted datagram, that puts the extension at 20 + 8 + 128 = 156.
    state.ReplyPacket[0] = 0x45;
    std::vector<uint8_t> bytes = hex_bytes(hex);
    memcpy(state.ReplyPacket + 156, bytes.data(), bytes.size());
}

// One call of print_mpls_label: the reply it gets, the label and Exp remembered before it, the
// exact text it prints, and the pair remembered after it.
struct LabelCase {
    const char* what;
    // The length passed to the call, independent of the bytes written: put_extension fills up to
    // byte 167 even when a case claims 160 or 161 bytes.
    int length;
    const char* extension;  // bytes 156..167
    uint64_t label_before;
    uint32_t exp_before;
    // Compared whole, with the leading space that separates the text from whatever stands before
    // it.
    const char* printed;
    // Where no new label is printed, this pair equals the one before the call, so a rejected
    // extension must not disturb what is remembered.
    uint64_t label_after;
    uint32_t exp_after;
};

class MplsLabel : public RecordsTest {};

TEST_F(MplsLabel, CraftedExtensions) {
    // An entry holds 20 bits of label, 3 of Exp, the bottom-of-stack bit and 8 of TTL. In 00 01 0a
    // 00 the first five hex digits, 00010, give label 16; the next digit, a, is 1010 in binary, so
    // Exp is 101, or 5, and the bottom bit is 0. An object of length 8 is its 4-byte header and
    // one entry; 12 leaves room for a second entry, hence More labels.
    const LabelCase cases[] = {
        {"a datagram of exactly 160 bytes prints nothing", 160, "20 00 ab cd 00 0c 01 01 00 01 0a 00", 0, 0, "", 0, 0},
        {"00 01 0A give label 16 and Exp 5", 168, "20 00 ab cd 00 08 01 01 00 01 0a 00", 0, 0,
         " [MPLS: Label 16 Exp 5]", 16, 5},
        {"161 bytes pass; the object is read from what the area holds", 161, "20 00 ab cd 00 08 01 01 00 01 0a 00", 0,
         0, " [MPLS: Label 16 Exp 5]", 16, 5},
        {"167 bytes pass too", 167, "20 00 ab cd 00 08 01 01 00 01 0a 00", 0, 0, " [MPLS: Label 16 Exp 5]", 16, 5},
        {"the pair last printed prints nothing", 168, "20 00 ab cd 00 08 01 01 00 01 0a 00", 16, 5, "", 16, 5},
        {"the same label with another Exp prints", 168, "20 00 ab cd 00 08 01 01 00 01 0a 00", 16, 4,
         " [MPLS: Label 16 Exp 5]", 16, 5},
        {"the same Exp with another label prints", 168, "20 00 ab cd 00 08 01 01 00 01 0a 00", 17, 5,
         " [MPLS: Label 16 Exp 5]", 16, 5},
        {"label 0 with Exp 0 in a first reply prints nothing", 168, "20 00 ab cd 00 08 01 01 00 00 00 00", 0, 0, "", 0,
         0},
        {"the largest label and Exp", 168, "20 00 ab cd 00 08 01 01 ff ff fe 00", 0, 0,
         " [MPLS: Label 1048575 Exp 7]", 1048575, 7},
        {"the bottom-of-stack bit and the entry's TTL are not read", 168, "20 00 ab cd 00 08 01 01 00 01 0b ff", 0, 0,
         " [MPLS: Label 16 Exp 5]", 16, 5},
        {"a label of 100704 as routers send it", 168, "20 00 ab cd 00 08 01 01 18 96 01 ff", 0, 0,
         " [MPLS: Label 100704 Exp 0]", 100704, 0},
        {"object length 12 prints the label and More labels", 176, "20 00 ab cd 00 0c 01 01 00 01 0a 00", 0, 0,
         " [MPLS: Label 16 Exp 5] More labels", 16, 5},
        {"object length 12 prints More labels also when the label is not repeated", 176,
         "20 00 ab cd 00 0c 01 01 00 01 0a 00", 16, 5, " More labels", 16, 5},
        {"object length 11 prints the label only", 176, "20 00 ab cd 00 0b 01 01 00 01 0a 00", 0, 0,
         " [MPLS: Label 16 Exp 5]", 16, 5},
        {"object length 65535 prints both", 176, "20 00 ab cd ff ff 01 01 00 01 0a 00", 0, 0,
         " [MPLS: Label 16 Exp 5] More labels", 16, 5},
        {"class 2 with length 16 prints only More labels", 176, "20 00 ab cd 00 10 02 01 00 01 0a 00", 0, 0,
         " More labels", 0, 0},
        {"class 1 with C-Type 2 and length 8 prints nothing", 168, "20 00 ab cd 00 08 01 02 00 01 0a 00", 0, 0, "", 0,
         0},
        {"object length 7 prints nothing", 168, "20 00 ab cd 00 07 01 01 00 01 0a 00", 0, 0, "", 0, 0},
        {"version 1 prints nothing at all", 176, "10 00 ab cd 00 10 01 01 00 01 0a 00", 0, 0, "", 0, 0},
        {"version 3 prints nothing at all", 176, "30 00 ab cd 00 10 01 01 00 01 0a 00", 0, 0, "", 0, 0},
        {"reserved bits in byte 156 print nothing at all", 176, "28 00 ab cd 00 10 01 01 00 01 0a 00", 0, 0, "", 0, 0},
        {"reserved bits in byte 157 print nothing at all", 176, "20 01 ab cd 00 10 01 01 00 01 0a 00", 0, 0, "", 0, 0},
        {"a zero checksum prints nothing at all", 176, "20 00 00 00 00 10 01 01 00 01 0a 00", 0, 0, "", 0, 0},
        {"a checksum with only its low byte set counts as present", 168, "20 00 00 01 00 08 01 01 00 01 0a 00", 0, 0,
         " [MPLS: Label 16 Exp 5]", 16, 5},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset comes before the reply bytes and the remembered pair are set, so nothing it
        // does can undo them.
        reset_records();
        put_extension(c.extension);
        state.last_mpls_label = c.label_before;
        state.last_mpls_exp = c.exp_before;
        Outcome o = run_captured([&] { print_mpls_label(state.ReplyPacket, c.length); });
        EXPECT_EQ(o.out, c.printed);
        // Rejected extensions must be silent on the error stream too, not just leave the output
        // empty.
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(state.last_mpls_label, c.label_after);
        EXPECT_EQ(state.last_mpls_exp, c.exp_after);
    }
}

// The remembered pair carries over from one reply to the next because nothing in the loop resets
// it; put_extension rewrites only the reply area.
TEST_F(MplsLabel, ThreeRepliesWithOneStackPrintTheLabelOnce) {
    std::string printed;
    for (int i = 0; i < 3; i++) {
        put_extension("20 00 ab cd 00 0c 01 01 00 01 0a 00");
        // The bar closes each reply's output, so the comparison shows which of the three printed
        // what.
        printed += run_captured([] { print_mpls_label(state.ReplyPacket, 176); }).out + "|";
    }
    // The object length of 12 is judged anew for each reply, so More labels comes three times,
    // while label 16 with Exp 5 is new only the first time.
    EXPECT_EQ(printed, " [MPLS: Label 16 Exp 5] More labels| More labels| More labels|");
}

// One datagram per line of a fixture file next to this source.
std::vector<std::vector<uint8_t>> fixture_datagrams(const char* name) {
    // The path starts from this source's own name as the compiler was given it, so the fixtures
    // must still lie beside the source when the test runs.
    std::filesystem::path path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
    std::ifstream in(path);
    // An ASSERT cannot be used in a function that returns a value, so an unreadable file is
    // reported here and yields an empty list; the callers' ASSERT on the count then stops the test
    // before it indexes anything.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<std::vector<uint8_t>> datagrams;
    std::string line;
    // Blank lines are skipped, so a trailing one does not add an empty datagram to the count.
    while (std::getline(in, line))
        if (!line.empty()) datagrams.push_back(hex_bytes(line));
    return datagrams;
}

// The code from match_reply, with the text captured while one datagram was handled.
struct Routed {
    int code;
    std::string labels;
};

// What the hop loop does for each datagram: match it against its probe, then
// decode the labels of a time-exceeded answer.
Routed route(const std::vector<uint8_t>& datagram, int seq) {
    // The run of the fixtures: from 12.4.4.4 to 12.1.1.1.
    state.source4.s_addr = htonl(0x0c040404);
    state.destination.sin_addr.s_addr = htonl(0x0c010101);
    // Only the datagram's own bytes are overwritten, so the size passed along below is what tells
    // where it ends.
    memcpy(state.ReplyPacket, datagram.data(), datagram.size());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The sender is read from bytes 12 to 15, the source address of the IPv4 header, and copied as
    // is because both sides are in network order.
    memcpy(&from.sin_addr, datagram.data() + 12, 4);
    Routed r{};
    r.labels = run_captured([&] {
                   r.code = match_reply(state.ReplyPacket, static_cast<int>(datagram.size()), &from, seq, 17);
                   // Only -1, the time-exceeded answer, goes on to the label decoder; with another
                   // code the labels stay empty.
                   if (r.code == -1) print_mpls_label(state.ReplyPacket, static_cast<int>(datagram.size()));
               }).out;
    return r;
}

// Nothing is reset between the nine datagrams, so the pair remembered from one counts for the
// next: 100704 prints once for three replies, then 102672 differs and prints once.
TEST_F(MplsLabel, RealRouterRepliesPrintEachLabelOnce) {
    std::vector<std::vector<uint8_t>> datagrams = fixture_datagrams("mpls-time-exceeded.hex");
    ASSERT_EQ(datagrams.size(), 9u);
    state.ident = 0xa54b;
    const Routed expected[] = {
        {-1, " [MPLS: Label 100704 Exp 0]"}, {-1, ""}, {-1, ""},
        {-1, " [MPLS: Label 102672 Exp 0]"}, {-1, ""}, {-1, ""},
        {4, ""},                             {4, ""}, {4, ""},
    };
    for (size_t i = 0; i < datagrams.size(); i++) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        // Sequence numbers start at 1, so the first datagram is matched against probe 1 and the
        // ninth against probe 9.
        Routed got = route(datagrams[i], static_cast<int>(i) + 1);
        EXPECT_EQ(got.code, expected[i].code);
        EXPECT_EQ(got.labels, expected[i].labels);
    }
    // 168 is 156 plus a 4-byte extension header and an 8-byte object with one entry; 56 is 20 + 8
    // + 28, which ends long before byte 156.
    EXPECT_EQ(datagrams[0].size(), 168u);
    EXPECT_EQ(datagrams[6].size(), 56u);
}

// route would not call the decoder for code 4, so these three go to print_mpls_label directly to
// show that their 56 bytes alone keep it quiet.
TEST_F(MplsLabel, PortUnreachableWithoutExtensionPrintsNothing) {
    std::vector<std::vector<uint8_t>> datagrams = fixture_datagrams("mpls-time-exceeded.hex");
    ASSERT_EQ(datagrams.size(), 9u);
    for (size_t i = 6; i < 9; i++) {
        memcpy(state.ReplyPacket, datagrams[i].data(), datagrams[i].size());
        Outcome o = run_captured([&] { print_mpls_label(state.ReplyPacket, static_cast<int>(datagrams[i].size())); });
        EXPECT_EQ(o.out, "") << "line " << i + 1;
    }
}

// The real counterpart of the crafted class 2 case: an object that is no label stack but is longer
// than 8 bytes.
TEST_F(MplsLabel, InterfaceInformationObjectPrintsOnlyMoreLabels) {
    std::vector<std::vector<uint8_t>> datagrams = fixture_datagrams("icmp-interface-info.hex");
    ASSERT_EQ(datagrams.size(), 1u);
    ASSERT_EQ(datagrams[0].size(), 240u);
    state.ident = 0xa54b;
    Routed got = route(datagrams[0], 6);
    EXPECT_EQ(got.code, -1);
    EXPECT_EQ(got.labels, " More labels");
    // Still 0, so this object is not remembered as a label and cannot suppress a real one later.
    EXPECT_EQ(state.last_mpls_label, 0u);
}

}  // namespace
