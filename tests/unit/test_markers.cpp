// The TOS note and the marker behind an accepted reply, the per-hop counters,
// and the fragmentation-needed branch under -M.
#include <gtest/gtest.h>

#include <span>

#include "cli/wire.h"
#include "reply/markers.h"
#include "records_fixture.h"

namespace {

// The defaults describe a plain time-exceeded reply behind a 20-byte header, so a row names just
// the fields that matter to it. The value -1 marks a field left to put_reply or to the test loop.
struct Reply {
    int h = 20;              // outer header length
    uint8_t reply_ttl = 64;  // time to live of the reply datagram itself
    uint8_t quoted_tos = 0;  // byte 1 of the quoted header (of the echoed data for an echo reply)
    int next_hop_mtu = -1;   // bytes 6 and 7 of the ICMP header, when given
    int type = -1;           // the ICMP type; -1: time exceeded
};

// Writes the reply into the receive area as matching leaves it, reply_icmp included.
void put_reply(const Reply& r) {
    // Bytes of the previous row would otherwise stay in the area, such as an MTU that the next row
    // does not set.
    memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
    std::span<uint8_t> a(state.ReplyPacket, sizeof state.ReplyPacket);
    // The division binds before the bitwise or: a header of 24 bytes gives 0x46, which is version
    // 4 and six words of four bytes.
    write_u8(a, 0, static_cast<uint8_t>(0x40 | r.h / 4));
    write_u8(a, 8, r.reply_ttl);
    write_u8(a, r.h, static_cast<uint8_t>(r.type < 0 ? 11 : r.type));
    // The quote begins 8 bytes behind the ICMP header, so its TOS is at h + 9. In an echo reply
    // the same bytes are echoed data.
    write_u8(a, r.h + 8, 0x45);
    write_u8(a, r.h + 9, r.quoted_tos);
    write_be16(a, r.h + 4, 0xffff);  // unused word: never read as the MTU
    // With -1 nothing is written and the two bytes stay zero, which reads the same as a next-hop
    // MTU of 0.
    if (r.next_hop_mtu >= 0) write_be16(a, r.h + 6, static_cast<uint16_t>(r.next_hop_mtu));
    // match_reply does not run in these tests, so the offset it would have stored is set by hand.
    state.reply_icmp = r.h;
}

struct MarkerCase {
    const char* what;
    // This is the result of match_reply and not the ICMP code: -1 for time exceeded, otherwise the
    // unreachable code plus one. Unreachable code 6 is therefore given as 7. An echo reply also
    // has 4, the value of port unreachable.
    int code;
    Reply reply;
    const char* printed;
    int reached;
    int unreachable;
    int last_tos_before = 0;
    int mtu_discovery = 0;
    int packet_size = 1500;
    // This is the value expected afterwards, whereas the three fields before it are set ahead of
    // the call.
    int pending_mtu = 0;
};

class Markers : public RecordsTest {};

// Under -M a next-hop MTU from 68 up to below the packet size is taken as it is. A smaller one
// counts as unknown and gives a guess marked with a question mark, so 40 at 1492 leads to 1006.
// One at or above the size prints a marker but leaves nothing pending.
TEST_F(Markers, NoteMarkerAndCounterPerCode) {
    const MarkerCase cases[] = {
        {"with -t 16 a quoted TOS 16 prints no note", -1, {.quoted_tos = 16}, "", 0, 0, 16},
        {"with -t 16 a quoted TOS 0 prints the note with 0", -1, {.quoted_tos = 0}, " (TOS=0!)", 0, 0, 16},
        {"a time-exceeded reply prints no marker and counts nothing", -1, {}, "", 0, 0},
        {"the note comes before the marker", 2, {.quoted_tos = 4}, " (TOS=4!) !H", 0, 1},
        {"network unreachable", 1, {}, " !N", 0, 1},
        {"host unreachable", 2, {}, " !H", 0, 1},
        {"protocol unreachable comes from the destination", 3, {}, " !P", 1, 0},
        {"port unreachable arriving with time to live 1", 4, {.reply_ttl = 1}, " !", 1, 0},
        {"port unreachable arriving with time to live 0", 4, {.reply_ttl = 0}, " !", 1, 0},
        {"port unreachable arriving with time to live 2", 4, {.reply_ttl = 2}, "", 1, 0},
        {"port unreachable arriving with time to live 64", 4, {.reply_ttl = 64}, "", 1, 0},
        {"an echo reply quotes no TOS: no note, last_tos kept", 4, {.quoted_tos = 8, .type = 0}, "", 1, 0, 16},
        {"an echo reply arriving with time to live 1", 4, {.reply_ttl = 1, .quoted_tos = 0, .type = 0}, " !", 1, 0, 16},
        {"fragmentation needed without -M", 5, {}, " !F", 0, 1},
        {"source route failed", 6, {}, " !S", 0, 1},
        {"unreachable code 6 (destination network unknown) prints its code", 7, {}, " !6", 0, 1},
        {"unreachable code 9 (network prohibited) prints its code and counts", 10, {}, " !9", 0, 1},
        {"unreachable code 10 (host prohibited) prints its code and counts", 11, {}, " !10", 0, 1},
        {"unreachable code 12 prints its code", 13, {}, " !12", 0, 1},
        {"the note comes before a code marker", 11, {.quoted_tos = 4}, " (TOS=4!) !10", 0, 1},
        {"administratively prohibited", 14, {}, " !A", 0, 1},
        {"unreachable code 14 prints its code", 15, {}, " !14", 0, 1},
        {"unreachable code 15 prints its code", 16, {}, " !15", 0, 1},
        {"unreachable code 255 prints its code", 256, {}, " !255", 0, 1},
        {"the note is read behind an outer header with options", 1, {.h = 24, .quoted_tos = 32}, " (TOS=32!) !N", 0,
         1},
        {"-M: a next-hop MTU of 1400 at 1500", 5, {.next_hop_mtu = 1400}, " !M=1400", 0, 0, 0, 1, 1500, 1400},
        {"-M: a next-hop MTU of 0 guesses the plateau below 1500", 5, {.next_hop_mtu = 0}, " !M?1492", 0, 0, 0, 1, 1500,
         1492},
        {"-M: a next-hop MTU equal to the size", 5, {.next_hop_mtu = 1500}, " !M>", 0, 0, 0, 1, 1500, 0},
        {"-M: a next-hop MTU above the size", 5, {.next_hop_mtu = 9000}, " !M>", 0, 0, 0, 1, 1500, 0},
        {"-M: a next-hop MTU of 1 is no MTU: the plateau below 1500", 5, {.next_hop_mtu = 1}, " !M?1492", 0, 0, 0, 1,
         1500, 1492},
        {"-M: a next-hop MTU of 67 is no MTU either", 5, {.next_hop_mtu = 67}, " !M?1492", 0, 0, 0, 1, 1500, 1492},
        {"-M: a next-hop MTU of 40 below a 52-byte probe is no MTU", 5, {.next_hop_mtu = 40}, " !M?1006", 0, 0, 0, 1,
         1492, 1006},
        {"-M: a next-hop MTU of 68, the smallest IPv4 allows, is taken", 5, {.next_hop_mtu = 68}, " !M=68", 0, 0, 0, 1,
         1500, 68},
        {"-M: the MTU is read behind an outer header with options", 5, {.h = 28, .next_hop_mtu = 576}, " !M=576", 0, 0,
         0, 1, 1500, 576},
        {"-M: the note still comes first", 5, {.quoted_tos = 1, .next_hop_mtu = 1280}, " (TOS=1!) !M=1280", 0, 0, 0, 1,
         1500, 1280},
        {"-M changes nothing for other codes", 2, {.next_hop_mtu = 1400}, " !H", 0, 1, 0, 1, 1500, 0},
    };
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows expect counters that start from zero, so what one row counted must not reach
        // the next.
        reset_records();
        Reply reply = c.reply;
        // A row that leaves the type open gets the one its code implies, 11 for -1 and 3
        // otherwise. Rows for an echo reply set 0 themselves, because code 4 alone does not tell
        // the two kinds apart.
        if (reply.type < 0) reply.type = c.code == -1 ? 11 : 3;
        put_reply(reply);
        state.last_tos = static_cast<uint8_t>(c.last_tos_before);
        state.mtu_discovery = c.mtu_discovery;
        state.packet_size = c.packet_size;
        Outcome o = run_captured([&] { print_markers(state.ReplyPacket, c.code); });
        EXPECT_FALSE(o.status.has_value());
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(state.reached_count, c.reached);
        EXPECT_EQ(state.unreachable_count, c.unreachable);
        // An error leaves its quoted TOS behind for the next comparison, also when no note is
        // printed. An echo reply quotes no header and must leave the record alone.
        EXPECT_EQ(state.last_tos, reply.type == 0 ? c.last_tos_before : c.reply.quoted_tos);
        EXPECT_EQ(state.pending_mtu, c.pending_mtu);
        EXPECT_EQ(state.packet_size, c.packet_size) << "the hop loop applies the new size, not the markers";
    }
}

// The records are not reset between replies, since the comparison is with the previous reply and
// not with the TOS first set. That is why the return from 4 to 16 is reported although the test
// started at 16.
TEST_F(Markers, ATosChangeIsReportedOnceUntilItChangesAgain) {
    state.last_tos = 16;
    const struct {
        uint8_t tos;
        const char* printed;
    } replies[] = {{0, " (TOS=0!)"}, {0, ""}, {0, ""}, {4, " (TOS=4!)"}, {16, " (TOS=16!)"}, {16, ""}};
    for (const auto& r : replies) {
        put_reply({.quoted_tos = r.tos});
        Outcome o = run_captured([] { print_markers(state.ReplyPacket, -1); });
        EXPECT_EQ(o.out, r.printed) << "TOS " << int(r.tos);
    }
}

TEST_F(Markers, CountersAddUpOverAHop) {
    // Codes 2, 1, 14, 10 and 6 count as unreachable, which makes five. Codes 4 and 3 count as
    // reached. Code 4 prints nothing because the reply arrives with time to live 64, and -1
    // neither prints nor counts.
    const int codes[] = {2, 1, 4, -1, 14, 3, 10, 6};
    std::string printed;
    for (int code : codes) {
        put_reply({});
        printed += run_captured([&] { print_markers(state.ReplyPacket, code); }).out;
    }
    EXPECT_EQ(printed, " !H !N !A !P !9 !S");
    EXPECT_EQ(state.unreachable_count, 5);
    EXPECT_EQ(state.reached_count, 2);
}

struct EndCase {
    const char* what;
    int packet_size;
    const char* terminator;
    const char* err;
    int next_hop_mtu = 0;
};

// With no usable MTU in the reply a smaller plateau is needed, and at 68 or 40 bytes there is
// none. The run then ends with status 1, and its message closes with the line terminator in force.
TEST_F(Markers, NoPlateauBelowTheSizeEndsTheRun) {
    const EndCase cases[] = {
        {"a next-hop MTU of 0 at 68", 68, "\n", " No valid MTU!!!\n"},
        {"a next-hop MTU of 0 at 40 with -T", 40, "<T>", " No valid MTU!!!<T>"},
        {"a next-hop MTU of 20 at 68 counts as 0", 68, "\n", " No valid MTU!!!\n", 20},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        snprintf(state.LineTerminator, sizeof state.LineTerminator, "%s", c.terminator);
        put_reply({.next_hop_mtu = c.next_hop_mtu});
        state.mtu_discovery = 1;
        state.packet_size = c.packet_size;
        Outcome o = run_captured([] { print_markers(state.ReplyPacket, 5); });
        // This has to be an ASSERT, because the next line reads the optional, which is empty if
        // the call returned normally.
        ASSERT_TRUE(o.status.has_value());
        EXPECT_EQ(*o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "") << "no marker before the end";
    }
}

}  // namespace
