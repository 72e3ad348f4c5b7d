// Parallel-mode bookkeeping: which replies are filed under which TTL, and the
// early stop of the collection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/time.h>

#include <span>
#include <vector>

#include "cli/wire.h"
#include "probe/probe_packet.h"
#include "probe/spray.h"
#include "reply/match.h"
#include "records_fixture.h"

namespace {

// Replays the sending phase of parallel mode without a network, then feeds hand-made ICMP errors
// to the bookkeeping and looks at what it filed. send_all() numbers the probes and fills their
// records, put_reply() writes an error into state.ReplyPacket, and record() files it; all of them
// share the fixture's state, so the sends have to come first. The quoted destination port minus
// the base port gives the probe number, and that number leads to the TTL. The last two tests need
// no state: they check the early stop from a word of answered bits and the lowest unreachable TTL.
const uint16_t probe_ident = 0x8123;

class SprayRecordTest : public RecordsTest {
  protected:
    // Phase 1 as parallel mode runs it: every probe of every TTL, numbered from 1.
    // The sends fail harmlessly on descriptor -1; the records are filled on the way.
    void send_all(uint32_t start, uint32_t max, uint32_t nprobes, uint16_t port = 33434) {
        settings.start_ttl = start;
        settings.max_ttl = max;
        settings.nprobes = nprobes;
        settings.port = port;
        state.spray_mode = 1;
        state.ident = probe_ident;
        state.send_socket = -1;
        // 513 stands for no unreachable reply so far; the TTLs used here all compare lower, so the
        // first such reply replaces it.
        state.lowest_unreach_ttl = 513;
        allocate_probe_buffer(60);
        for (uint32_t ttl = start; ttl <= max; ttl++)
            for (uint32_t i = 0; i < nprobes; i++) transmit_probe(++state.sequence, ttl, 17);
        // A reply stamped before its probe's before_send is not filed, so this stamp has to be
        // taken after the loop.
        gettimeofday(&state.reply_arrival, nullptr);  // replies arrive after the sends
    }
    // An ICMP error quoting a UDP datagram to port; returns its length.
    int put_reply(uint8_t type, uint16_t port) {
        // Layout: outer IPv4 header at 0, ICMP header at 20, quoted IPv4 header at 28 with its TTL
        // at 36 and protocol at 37, quoted UDP ports at 48 and 50. Type 3 gets code 3, port
        // unreachable.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        std::span<uint8_t> a(state.ReplyPacket, sizeof state.ReplyPacket);
        write_u8(a, 0, 0x45);
        write_u8(a, 20, type);
        write_u8(a, 21, type == 3 ? 3 : 0);
        write_u8(a, 28, 0x45);
        write_u8(a, 36, 1);
        write_u8(a, 37, 17);
        write_be16(a, 48, probe_ident);
        write_be16(a, 50, port);
        return 56;
    }
    // Files the reply as matching does: quoted header at 28, 20 bytes long.
    bool record(uint8_t type, uint16_t port, uint32_t sender, int l = 36) {
        put_reply(type, port);
        in_addr from{htonl(sender)};
        return record_spray_reply(17, type, 28, 20, l, from);
    }
    // The reply slots of ttl, laid out per probed TTL from start_ttl on.
    std::vector<int> slots(uint32_t ttl) const {
        // With start 2 and 3 probes per TTL, the slots of TTL 5 are rtn[9] to rtn[11]. A ttl below
        // start_ttl would wrap the unsigned difference.
        const int* first = state.rtn + (ttl - settings.start_ttl) * settings.nprobes;
        return std::vector<int>(first, first + settings.nprobes);
    }
    bool nothing_recorded() const {
        for (int v : state.rtn)
            if (v) return false;
        // The ttl of a record is left out of the check, since the sends have already filled it.
        for (const SprayRecord& r : state.spray)
            if (r.responder.sin_addr.s_addr || r.received.tv_sec) return false;
        return state.answered_ttls == 0 && state.lowest_unreach_ttl == 513;
    }
};

TEST_F(SprayRecordTest, ProbesAreNumberedAcrossTtls) {
    send_all(1, 5, 3);
    EXPECT_EQ(state.sequence, 15);
    // Entries 0 and 16 lie on either side of the 15 probes and must stay 0: numbering starts at 1,
    // and the last send is the end of it.
    const int ttl_of[17] = {0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 0};
    for (int seq = 0; seq <= 16; seq++) EXPECT_EQ(state.spray[seq].ttl, ttl_of[seq]) << "probe " << seq;
}

struct FilingCase {
    const char* what;
    uint32_t start, max, nprobes;
    uint16_t port;
    uint16_t quoted_port;
    int l;
    uint32_t filed_ttl;  // 0: not recorded
    int seq;
};

TEST_F(SprayRecordTest, RepliesAreFiledByTheQuotedPort) {
    // Port 33441 is probe 7, and (7 - 1) / 3 = 2 full TTLs come before it, so it belongs to TTL 1
    // + 2 = 3. With start 2 there are 4 * 3 = 12 probes, so 13 names none although it is below 5 *
    // 3. From base 65500, probe 40 would go to 65540, which wraps to port 4 and is not filed. The
    // ports need 8 + 20 + 4 = 32 bytes of ICMP message, hence the rows with 31 and 32.
    const FilingCase cases[] = {
        {"port + 7 is filed under TTL 3", 1, 5, 3, 33434, 33441, 36, 3, 7},
        {"port + 15, the last probe, under TTL 5", 1, 5, 3, 33434, 33449, 36, 5, 15},
        {"port + 1, the first probe, under TTL 1", 1, 5, 3, 33434, 33435, 36, 1, 1},
        {"the base port itself names no probe", 1, 5, 3, 33434, 33434, 36, 0, 0},
        {"port + 16 lies beyond the run", 1, 5, 3, 33434, 33450, 36, 0, 0},
        {"a port below the base gives a negative number", 1, 5, 3, 33434, 33433, 36, 0, 0},
        {"start 2: port + 13 lies within 0 to 15 but names no probe", 2, 5, 3, 33434, 33447, 36, 0, 0},
        {"start 2: port + 12 is the last probe, TTL 5", 2, 5, 3, 33434, 33446, 36, 5, 12},
        {"start 2: port + 1 is the first probe, TTL 2", 2, 5, 3, 33434, 33435, 36, 2, 1},
        {"base port 65500: the wrapped port of probe 40 is never filed", 1, 20, 3, 65500, 4, 36, 0, 0},
        {"base port 65500: probe 35 at port 65535 is filed under TTL 12", 1, 20, 3, 65500, 65535, 36, 12, 35},
        {"a message too short for the quoted ports (Q + 12 > L)", 1, 5, 3, 33434, 33441, 31, 0, 0},
        {"a message that just holds them (Q + 12 = L)", 1, 5, 3, 33434, 33441, 32, 3, 7},
    };
    for (const FilingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The slots and answered bits are compared exactly, so what an earlier row filed must be
        // gone.
        reset_records();
        send_all(c.start, c.max, c.nprobes, c.port);
        timeval arrival;  // as the reply wait read it: some time after the sends
        gettimeofday(&arrival, nullptr);
        // A second ahead of the clock, so that a record stamped with a fresh clock reading instead
        // of reply_arrival would fail the comparison below.
        arrival.tv_sec += 1;
        state.reply_arrival = arrival;
        bool stop = true;
        Outcome o = run_captured([&] { stop = record(11, c.quoted_port, 0x0a000009, c.l); });
        EXPECT_FALSE(stop);
        EXPECT_EQ(o.err, "");
        if (!c.filed_ttl) {
            EXPECT_TRUE(nothing_recorded());
            continue;
        }
        // A slot holds the probe's number, not its place within the TTL: probe 7, the first of TTL
        // 3, is listed as 7.
        std::vector<int> expected(c.nprobes, 0);
        expected[0] = c.seq;
        EXPECT_EQ(slots(c.filed_ttl), expected);
        EXPECT_EQ(state.answered_ttls, 1u << (c.filed_ttl % 32));
        EXPECT_EQ(state.spray[c.seq].responder.sin_addr.s_addr, htonl(0x0a000009));
        EXPECT_EQ(state.spray[c.seq].received.tv_sec, arrival.tv_sec) << "the arrival of the datagram filed";
        EXPECT_EQ(state.spray[c.seq].received.tv_usec, arrival.tv_usec);
        EXPECT_EQ(state.lowest_unreach_ttl, 513) << "time exceeded leaves it";
    }
}

// Probes 4, 5 and 6 belong to TTL 2. The list keeps the order of arrival, while the record of a
// probe is found by its number, so a late duplicate still overwrites the responder after the list
// is full.
TEST_F(SprayRecordTest, SlotsFillInArrivalOrderAndAFullListTakesNoMore) {
    send_all(1, 5, 3);
    record(11, 33434 + 5, 0x0a000001);
    EXPECT_EQ(slots(2), (std::vector<int>{5, 0, 0}));
    record(11, 33434 + 4, 0x0a000002);
    EXPECT_EQ(slots(2), (std::vector<int>{5, 4, 0}));
    record(11, 33434 + 6, 0x0a000003);
    EXPECT_EQ(slots(2), (std::vector<int>{5, 4, 6}));
    record(11, 33434 + 4, 0x0a000004);
    EXPECT_EQ(slots(2), (std::vector<int>{5, 4, 6})) << "the fourth reply is not listed";
    EXPECT_EQ(state.spray[4].responder.sin_addr.s_addr, htonl(0x0a000004)) << "but its record is updated";
    EXPECT_EQ(slots(1), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(slots(3), (std::vector<int>{0, 0, 0}));
}

// Slots are not checked for a number already listed. After 4, 4 a single slot is left for probes 5
// and 6, and whichever comes second is not listed.
TEST_F(SprayRecordTest, ADuplicatedReplyFillsTwoSlots) {
    send_all(1, 5, 3);
    record(11, 33434 + 4, 0x0a000001);
    record(11, 33434 + 4, 0x0a000001);
    EXPECT_EQ(slots(2), (std::vector<int>{4, 4, 0}));
}

TEST_F(SprayRecordTest, AReplyQuotingAnotherTracersSourcePortIsNotFiled) {
    send_all(1, 5, 3);
    // The destination port still names probe 4, so the source port alone can turn the reply away.
    // The XOR changes both bytes: 0x8123 becomes 0x8022.
    put_reply(3, 33434 + 4);
    std::span<uint8_t> a(state.ReplyPacket, sizeof state.ReplyPacket);
    write_be16(a, 48, probe_ident ^ 0x0101);  // the identifier of another run
    EXPECT_FALSE(record_spray_reply(17, 3, 28, 20, 36, in_addr{htonl(0x0a000001)}));
    EXPECT_TRUE(nothing_recorded());
}

TEST_F(SprayRecordTest, AReplyThatArrivedBeforeItsProbeWasSentIsNotFiled) {
    send_all(1, 5, 3);
    // Probe 7's send began at before_send; a datagram stamped a microsecond earlier
    // was queued before it left, one stamped at that instant may be its answer.
    timeval sent = state.probe_stamps[7].before_send;
    timeval earlier = sent;
    // Borrows from the seconds when the microseconds are 0, to keep tv_usec within 0 to 999999.
    if (earlier.tv_usec == 0) {
        earlier.tv_sec--;
        earlier.tv_usec = 999999;
    } else {
        earlier.tv_usec--;
    }
    state.reply_arrival = earlier;
    record(3, 33434 + 7, 0x0a000001);
    EXPECT_TRUE(nothing_recorded());
    // The comparison includes the instant itself: equal to before_send is late enough. Type 3 is
    // used so that the refused reply would also have shown in lowest_unreach_ttl.
    state.reply_arrival = sent;
    record(3, 33434 + 7, 0x0a000001);
    EXPECT_EQ(slots(3), (std::vector<int>{7, 0, 0}));
    EXPECT_EQ(state.lowest_unreach_ttl, 3);
}

TEST_F(SprayRecordTest, LowestUnreachableTtlComesOnlyFromUnreachableReplies) {
    send_all(1, 5, 3);
    record(11, 33434 + 8, 0x0a000001);  // TTL 3, time exceeded
    EXPECT_EQ(state.lowest_unreach_ttl, 513);
    record(3, 33434 + 11, 0x0a000001);  // TTL 4
    EXPECT_EQ(state.lowest_unreach_ttl, 4);
    record(3, 33434 + 14, 0x0a000001);  // TTL 5 is higher
    EXPECT_EQ(state.lowest_unreach_ttl, 4);
    record(3, 33434 + 5, 0x0a000001);  // TTL 2
    EXPECT_EQ(state.lowest_unreach_ttl, 2);
    record(3, 33434 + 20, 0x0a000001);  // no probe: changes nothing
    EXPECT_EQ(state.lowest_unreach_ttl, 2);
}

TEST_F(SprayRecordTest, AnsweredBitIsTheTtlModulo32) {
    // With one probe per TTL starting at 1, probe number and TTL are the same, so port + 33 is TTL
    // 33 and 33 % 32 = 1.
    send_all(1, 40, 1);
    record(11, 33434 + 33, 0x0a000001);
    EXPECT_EQ(state.answered_ttls, 1u << 1) << "TTL 33 shares bit 1";
    record(11, 33434 + 32, 0x0a000001);
    EXPECT_EQ(state.answered_ttls, (1u << 1) | 1u) << "TTL 32 sets bit 0";
    record(11, 33434 + 31, 0x0a000001);
    EXPECT_EQ(state.answered_ttls, (1u << 31) | (1u << 1) | 1u);
}

TEST_F(SprayRecordTest, AnotherProtocolStopsMatchingWithAMessage) {
    send_all(1, 5, 3);
    // A terminator of its own shows that the message ends with LineTerminator and not with a fixed
    // newline.
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "|");
    put_reply(11, 33441);
    bool stop = false;
    // The protocol argument decides here: the quote in the packet still says 17. True tells the
    // caller to stop matching, unlike the false of a reply that is merely not filed.
    Outcome o = run_captured([&] { stop = record_spray_reply(47, 11, 28, 20, 36, in_addr{htonl(0x0a000001)}); });
    EXPECT_TRUE(stop);
    EXPECT_EQ(o.err, "invalid NULL UDP header|");
    EXPECT_TRUE(nothing_recorded());
}

TEST_F(SprayRecordTest, MatchingRunsTheBookkeepingFirst) {
    send_all(1, 5, 3);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000007);
    int length = put_reply(11, 33434 + 7);
    int code = 99;
    // match_reply gets the whole datagram from the outer IP header, all 56 bytes, and is asked
    // about probe 15. Filing has to happen before that comparison, or replies to other probes
    // would be lost.
    Outcome o = run_captured([&] { code = match_reply(state.ReplyPacket, length, &from, 15, 17); });
    EXPECT_EQ(code, 0) << "probe 7 is no answer to probe 15";
    EXPECT_EQ(slots(3), (std::vector<int>{7, 0, 0})) << "but it is filed";
    EXPECT_EQ(state.spray[7].responder.sin_addr.s_addr, from.sin_addr.s_addr);

    length = put_reply(3, 33434 + 15);
    o = run_captured([&] { code = match_reply(state.ReplyPacket, length, &from, 15, 17); });
    EXPECT_EQ(code, 4);
    EXPECT_EQ(slots(5), (std::vector<int>{15, 0, 0}));
    EXPECT_EQ(state.lowest_unreach_ttl, 5);

    // A probe protocol other than UDP: matching stops with 0 although the quote fits.
    write_u8(std::span<uint8_t>(state.ReplyPacket, 512), 37, 47);
    o = run_captured([&] { code = match_reply(state.ReplyPacket, length, &from, 15, 47); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(o.err, "invalid NULL UDP header\n");
}

struct StopCase {
    const char* what;
    uint32_t answered;
    int lowest_unreach_ttl;
    bool done;
};

TEST(SprayCollectionDone, EarlyStopTest) {
    // The bits from 1 up to L - 1, but no further than 30, must all be set: L = 5 needs 0x1e, and
    // 0x16 lacks bit 3. Higher bits do not matter. Bit 0 comes from TTL 32 and its multiples, and
    // once set it rules out the early stop even for L = 1.
    const StopCase cases[] = {
        {"L = 1 holds at once", 0, 1, true},
        {"L = 1 with any bits but bit 0", 0xfffffffe, 1, true},
        {"L = 1 fails once a multiple of 32 has answered", 1, 1, false},
        {"L = 2 needs bit 1", 0x2, 2, true},
        {"L = 2 without bit 1", 0x0, 2, false},
        {"L = 5 with bits 1 to 4", 0x1e, 5, true},
        {"L = 5 with bits 1 to 4 and higher bits", 0xf001e, 5, true},
        {"L = 5 without bit 3", 0x16, 5, false},
        {"L = 5 with bit 0 set as well", 0x1f, 5, false},
        {"L = 30 with bits 1 to 29", 0x3ffffffe, 30, true},
        {"L = 30 without bit 29", 0x1ffffffe, 30, false},
        {"L = 31 with bits 1 to 30", 0x7ffffffe, 31, true},
        {"L = 31 with bits 1 to 30 and bit 31", 0xfffffffe, 31, true},
        {"L = 31 without bit 30", 0x3ffffffe, 31, false},
        {"L = 32 looks at bits 1 to 30 only", 0x7ffffffe, 32, true},
        {"L = 513 before any unreachable reply, bits 1 to 30", 0x7ffffffe, 513, true},
        {"L = 513 with bits 1 to 29 only", 0x3ffffffe, 513, false},
        {"L = 513 with nothing answered", 0, 513, false},
        {"L = 513 with bit 0 set stops nothing", 0xffffffff, 513, false},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(spray_collection_done(c.answered, c.lowest_unreach_ttl), c.done);
        // Holds the default of the third argument at 1, so that callers passing two arguments get
        // the same answer.
        EXPECT_EQ(spray_collection_done(c.answered, c.lowest_unreach_ttl, 1), c.done) << "-S 1 is the default";
    }
}

struct FirstTtlCase {
    const char* what;
    uint32_t answered;
    int lowest_unreach_ttl;
    uint32_t first_ttl;
    bool done;
};

// With -S above 1 the TTLs below it were never probed: their bits must not be waited for.
TEST(SprayCollectionDone, OnlyTheTtlsProbedCount) {
    // The wait now starts at first_ttl: -S 2 with L = 5 needs bits 2 to 4, 0x1c, and 0x14 lacks
    // bit 3. Two cases leave no bit to wait for and end differently. When L equals first_ttl the
    // collection is done at once; when first_ttl is above 30 and L is 513 it is not, or it would
    // stop before a reply came.
    const FirstTtlCase cases[] = {
        {"-S 2, L = 3: TTL 2 answered", 0x4, 3, 2, true},
        {"-S 2, L = 3: TTL 2 silent", 0x0, 3, 2, false},
        {"-S 2, L = 2: unreachable at the first TTL holds at once", 0x0, 2, 2, true},
        {"-S 2, L = 5: TTLs 2 to 4", 0x1c, 5, 2, true},
        {"-S 2, L = 5: TTL 3 silent", 0x14, 5, 2, false},
        {"-S 2, L = 5: bit 1 (TTL 33) is no TTL probed below", 0x1e, 5, 2, true},
        {"-S 2, L = 5: bit 0 still keeps to the deadline", 0x1d, 5, 2, false},
        {"-S 2, L = 513: TTLs 2 to 30", 0x7ffffffc, 513, 2, true},
        {"-S 2, L = 513: TTL 30 silent", 0x3ffffffc, 513, 2, false},
        {"-S 10, L = 12: TTLs 10 and 11", 0xc00, 12, 10, true},
        {"-S 10, L = 12: TTL 11 silent", 0x400, 12, 10, false},
        {"-S 30, L = 513: TTL 30", 0x40000000, 513, 30, true},
        {"-S 31, L = 513: the bits tell nothing", 0xfffffffe, 513, 31, false},
        {"-S 40, L = 513: the bits tell nothing", 0xfffffffe, 513, 40, false},
        {"-S 40, L = 40: unreachable at the first TTL", 0x0, 40, 40, true},
    };
    for (const FirstTtlCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(spray_collection_done(c.answered, c.lowest_unreach_ttl, c.first_ttl), c.done);
    }
}

}  // namespace
