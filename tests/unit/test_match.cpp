// Reply matching: which crafted datagrams answer the probe being waited for,
// the messages for unusable ones, and the verbose dump.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <span>
#include <string>
#include <vector>

#include "cli/wire.h"
#include "reply/match.h"
#include "reply/stamps.h"
#include "records_fixture.h"

namespace {

// The two bytes differ, so a field read in the wrong byte order gives 0x2381 and cannot match by
// accident. Some rows below put in exactly that value.
const uint16_t probe_ident = 0x8123;

// The helpers write at offsets from the start of the datagram and leave all other bytes as they
// are. What an earlier builder wrote therefore stays until the area is cleared.
std::span<uint8_t> reply_area() { return {state.ReplyPacket, sizeof state.ReplyPacket}; }

// The outer IPv4 header of h bytes, from 10.0.0.1 to 192.0.2.9, with its own TTL.
void outer_header(int h, uint8_t ttl = 64) {
    // Byte 0 joins version 4 with the header length in four-byte words, so h = 24 gives 0x46. The
    // 1 in byte 9 is the protocol number of ICMP.
    auto a = reply_area();
    write_u8(a, 0, static_cast<uint8_t>(0x40 | h / 4));
    write_u8(a, 8, ttl);
    write_u8(a, 9, 1);
    write_be32(a, 12, 0x0a000001);
    write_be32(a, 16, 0xc0000209);
}

void icmp_header(int h, uint8_t type, uint8_t code) {
    write_u8(reply_area(), h, type);
    write_u8(reply_area(), h + 1, code);
}

// The quoted probe header at h + 8, q bytes long, from the run's source to its destination.
void quoted_header(int h, uint8_t protocol, uint8_t ttl, int q = 20) {
    // The quote's addresses are copied from the run's records, already in network order. The
    // records must be filled before a builder runs; a test that leaves them out gets whatever the
    // records hold, as the zeros in the expected dumps show.
    auto a = reply_area();
    write_u8(a, h + 8, static_cast<uint8_t>(0x40 | q / 4));
    write_u8(a, h + 8 + 8, ttl);
    write_u8(a, h + 8 + 9, protocol);
    write_bytes(a, h + 8 + 12, &state.source4, 4);
    write_bytes(a, h + 8 + 16, &state.destination.sin_addr, 4);
}

// The run of the crafted datagrams: from 192.0.2.9 (where the outer header is bound)
// to 10.0.0.1 (the sender of every datagram), so that an echo reply comes from the
// destination.
void run_addresses() {
    // This belongs after reset_records and before the builder, because quoted_header copies both
    // addresses at the moment it is called.
    state.source4.s_addr = htonl(0xc0000209);
    state.destination.sin_family = AF_INET;
    state.destination.sin_addr.s_addr = htonl(0x0a000001);
}

void quoted_udp_ports(int h, uint16_t source, uint16_t destination, int q = 20) {
    // UDP ports are in network order, and they follow the quoted header directly, at h + 8 + q.
    // With two headers of 20 bytes that is byte 48.
    write_be16(reply_area(), h + 8 + q, source);
    write_be16(reply_area(), h + 8 + q + 2, destination);
}

void quoted_echo(int h, uint16_t ident, uint16_t seq, int q = 20) {
    auto a = reply_area();
    // Type 8 is an echo request. Its identifier and sequence are written in host order, unlike the
    // UDP ports, so the matcher has to read them back the same way.
    write_u8(a, h + 8 + q, 8);
    write_host16(a, h + 8 + q + 4, ident);
    write_host16(a, h + 8 + q + 6, seq);
}

// An ICMP error quoting a UDP probe; returns the datagram's length.
int udp_error(uint8_t type, uint8_t code, uint16_t port = 33435, uint8_t quoted_ttl = 1, uint16_t source = probe_ident,
              int h = 20, int q = 20) {
    // The defaults describe the answer to probe 1: port 33435 is the base 33434 plus 1. The length
    // returned is 20 + 8 + 20 + 8 = 56 with the default headers.
    outer_header(h);
    icmp_header(h, type, code);
    quoted_header(h, 17, quoted_ttl, q);
    quoted_udp_ports(h, source, port, q);
    return h + 8 + q + 8;
}

// An ICMP error quoting an echo request; the quote's fields are written even
// where the datagram ends before them.
int echo_error(uint8_t type, uint8_t code, uint16_t ident, uint16_t seq, int length = 56) {
    outer_header(20);
    icmp_header(20, type, code);
    quoted_header(20, 1, 1);
    quoted_echo(20, ident, seq);
    // The length is the caller's and is not worked out from what was written, so a test can end
    // the message early while the bytes behind its end stay in the area.
    return length;
}

// An ICMP error quoting a datagram of protocol; its IP ID is this run's identifier
// and zeros follow its header, as in a probe of another protocol. A non-zero port
// puts a byte other than zero at behind_at, counted from the end of the header, as
// another user's TCP segment would.
int other_error(uint8_t type, uint8_t code, uint8_t protocol, uint8_t quoted_ttl = 1, int length = 56,
                uint16_t quoted_id = probe_ident, int behind_at = -1) {
    outer_header(20);
    icmp_header(20, type, code);
    quoted_header(20, protocol, quoted_ttl);
    write_be16(reply_area(), 20 + 8 + 4, quoted_id);
    // The first byte behind the quoted header is byte 48, so behind_at = 1 puts 0x50 into byte 49.
    // Read as a TCP header, that is a source port of 80.
    if (behind_at >= 0) write_u8(reply_area(), 20 + 8 + 20 + behind_at, 0x50);
    return length;
}

int echo_reply(uint8_t code, uint16_t ident, uint16_t seq) {
    outer_header(20);
    icmp_header(20, 0, code);
    write_host16(reply_area(), 24, ident);
    write_host16(reply_area(), 26, seq);
    // The message is an 8-byte ICMP header with 32 bytes of data, which makes 60 with the outer
    // header.
    return 20 + 8 + 32;
}

struct MatchCase {
    const char* what;
    // A lambda without captures converts to this pointer. It writes the datagram into the receive
    // area and returns the length to claim for it, which may differ from what was written.
    int (*build)();
    int seq;
    int protocol;
    // Zero means no answer, -1 time exceeded, and an unreachable code is given plus one. An echo
    // reply shares the value 4 with port unreachable.
    int expected;
    const char* err = "";
    int verbose = 0;
    int reply_icmp = 20;  // -5: not set, the value put there before
    // The probe number is added to this base in 16 bits: 65535 with sequence 2 makes 65537, which
    // is cut to port 1.
    uint16_t port = 33434;
};

class MatchReply : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        from_.sin_family = AF_INET;
        // The sender is the same host that outer_header writes as the source. Under run_addresses
        // it is also the run's destination, which an echo reply has to come from.
        from_.sin_addr.s_addr = htonl(0x0a000001);
    }
    int match(int length, int seq, int protocol) {
        return match_reply(state.ReplyPacket, length, &from_, seq, protocol);
    }
    sockaddr_in from_{};
};

TEST_F(MatchReply, CraftedDatagrams) {
    const MatchCase cases[] = {
        // UDP probes
        {"time exceeded quoting the probe is -1", [] { return udp_error(11, 0); }, 1, 17, -1},
        {"port unreachable quoting the probe is 4", [] { return udp_error(3, 3); }, 1, 17, 4},
        {"unreachable code 13 is 14", [] { return udp_error(3, 13); }, 1, 17, 14},
        {"unreachable code 0 is 1", [] { return udp_error(3, 0); }, 1, 17, 1},
        {"unreachable code 4 is 5", [] { return udp_error(3, 4); }, 1, 17, 5},
        {"unreachable code 255 is 256", [] { return udp_error(3, 255); }, 1, 17, 256},
        {"time exceeded with code 1 is never an answer", [] { return udp_error(11, 1); }, 1, 17, 0},
        {"a late reply quoting sequence 1 is no answer to probe 2", [] { return udp_error(11, 0, 33435); }, 2, 17, 0},
        {"a quoted time to live of 0 is no answer although ports match", [] { return udp_error(11, 0, 33435, 0); }, 1,
         17, 0},
        {"a quoted source port other than the identifier is no answer",
         [] { return udp_error(11, 0, 33435, 1, 0x8124); }, 1, 17, 0},
        {"base port 65535 and sequence 2 expect destination port 1", [] { return udp_error(11, 0, 1); }, 2, 17, -1, "",
         0, 20, 65535},
        {"base port 65535 and sequence 2 do not take port 65537 cut otherwise", [] { return udp_error(11, 0, 0); }, 2,
         17, 0, "", 0, 20, 65535},
        {"a quote of an ICMP datagram while probing UDP", [] { return echo_error(11, 0, probe_ident, 1); }, 1, 17, 0},
        {"an ICMP message of exactly 8 bytes passes the length test but is no answer",
         [] {
             // The returned length replaces the builder's: 28 is the outer header and the ICMP
             // header with no quote left, so the length test passes but there is nothing to match.
             udp_error(11, 0);
             return 28;
         },
         1, 17, 0},
        {"one byte less than the ICMP header is too short", [] {
             // With 27 bytes the ICMP header is not whole. The row expects reply_icmp to keep its
             // old value, so the offset must not be stored before the length test.
             udp_error(11, 0);
             return 27;
         },
         1, 17, 0, "", 0, -5},
        {"a quote ending right after the ports (Q + 12 = L) is an answer", [] {
             // 52 bytes less the outer header leave L = 32, which equals Q + 12 for a quote header
             // of 20. That is just enough to hold both ports.
             udp_error(11, 0);
             return 52;
         },
         1, 17, -1},
        {"a quote one byte shorter (Q + 12 > L) is no answer", [] {
             // One byte less gives L = 31, and the destination port is cut in half. Its second
             // byte is still in the area, but it must not decide the match.
             udp_error(11, 0);
             return 51;
         },
         1, 17, 0},
        {"a quoted header with options puts the ports at Q = 24",
         [] { return udp_error(11, 0, 33435, 1, probe_ident, 20, 24); }, 1, 17, -1},
        {"an outer header with options puts the ICMP header at H = 24",
         [] { return udp_error(11, 0, 33435, 1, probe_ident, 24); }, 1, 17, -1, "", 0, 24},
        {"a redirect is never an answer", [] { return udp_error(5, 0); }, 1, 17, 0},
        {"a parameter problem is never an answer", [] { return udp_error(12, 0); }, 1, 17, 0},
        {"an echo reply while probing UDP is no answer", [] { return echo_reply(0, probe_ident, 1); }, 1, 17, 0},

        // ICMP echo probes
        {"time exceeded quoting the echo request is -1", [] { return echo_error(11, 0, probe_ident, 1); }, 1, 1, -1},
        {"port unreachable quoting the echo request is 4", [] { return echo_error(3, 3, probe_ident, 1); }, 1, 1, 4},
        {"a quoted echo request with another identifier", [] { return echo_error(11, 0, 0x8124, 1); }, 1, 1, 0},
        {"a quoted echo request with an earlier sequence", [] { return echo_error(11, 0, probe_ident, 1); }, 2, 1, 0},
        {"a message of Q + 12 bytes reads the quoted fields from the area beyond",
         [] { return echo_error(11, 0, probe_ident, 7, 52); }, 7, 1, -1},
        {"a message of Q + 15 bytes reads the quoted fields from the area beyond",
         [] { return echo_error(11, 0, probe_ident, 7, 55); }, 7, 1, -1},
        {"a message of Q + 11 bytes is no answer", [] { return echo_error(11, 0, probe_ident, 7, 51); }, 7, 1, 0},
        {"an echo reply with the identifier and sequence is 4", [] { return echo_reply(0, probe_ident, 3); }, 3, 1, 4},
        {"an echo reply with code 1 is no answer", [] { return echo_reply(1, probe_ident, 3); }, 3, 1, 0},
        {"an echo reply to an earlier sequence is no answer", [] { return echo_reply(0, probe_ident, 2); }, 3, 1, 0},
        {"an echo reply with another identifier is no answer", [] { return echo_reply(0, 0x2381, 3); }, 3, 1, 0},
        {"a quote of a UDP datagram while probing ICMP", [] { return udp_error(11, 0); }, 1, 1, 0},

        // another protocol
        {"with protocol 47 any quote of that protocol is an answer", [] { return other_error(11, 0, 47); }, 9, 47, -1},
        {"with protocol 47 an unreachable code 2 quoting it is 3", [] { return other_error(3, 2, 47); }, 9, 47, 3},
        {"with protocol 47 a quote of UDP is no answer", [] { return other_error(11, 0, 17); }, 9, 47, 0},
        {"with protocol 6 a quote whose IP ID is not the identifier (another user's TCP) is no answer",
         [] { return other_error(3, 1, 6, 1, 56, 0x8124); }, 9, 6, 0},
        {"with protocol 6 an IP ID of the identifier's bytes swapped is no answer",
         [] { return other_error(11, 0, 6, 1, 56, 0x2381); }, 9, 6, 0},
        {"with protocol 6 a quote with the identifier as IP ID and a port behind the header (another user's TCP) "
         "is no answer",
         [] { return other_error(3, 1, 6, 1, 56, probe_ident, 1); }, 9, 6, 0},
        {"with protocol 6 a non-zero eighth byte behind the quoted header is no answer",
         [] { return other_error(11, 0, 6, 1, 56, probe_ident, 7); }, 9, 6, 0},
        {"with protocol 6 a non-zero ninth byte behind the quoted header is not looked at",
         [] { return other_error(11, 0, 6, 1, 57, probe_ident, 8); }, 9, 6, -1},
        {"with protocol 6 a non-zero byte past the message's end is not looked at",
         [] { return other_error(11, 0, 6, 1, 51, probe_ident, 3); }, 9, 6, -1},
        {"with protocol 47 a quoted time to live of 0 is no answer", [] { return other_error(11, 0, 47, 0); }, 9, 47, 0},
        {"with protocol 47 a quote of 12 bytes is enough", [] { return other_error(11, 0, 47, 1, 52); }, 9, 47, -1},
        {"with protocol 47 the bare quoted header (Q + 8 = L) is an answer",
         [] { return other_error(11, 0, 47, 1, 48); }, 9, 47, -1},
        {"with protocol 47 the bare quoted header draws protocol unreachable",
         [] { return other_error(3, 2, 47, 1, 48); }, 9, 47, 3},
        {"with protocol 47 a quote one byte short of its header is not", [] { return other_error(11, 0, 47, 1, 47); },
         9, 47, 0},
        {"with protocol 6 a quoted header with options must lie whole in the message",
         [] {
             // The second call rewrites the quoted header's length as 24 and does not touch the IP
             // ID that other_error has set. The row thus fails on its length alone: 51 bytes leave
             // L = 31, while Q + 8 is 32.
             other_error(11, 0, 6);
             quoted_header(20, 6, 1, 24);
             return 51;
         },
         9, 6, 0},
        {"with protocol 6 a quoted header with options (Q = 24) whole in the message",
         [] {
             other_error(11, 0, 6);
             quoted_header(20, 6, 1, 24);
             // At 52 bytes L equals Q + 8 = 32, so the header is whole and nothing stands behind
             // it. For this protocol that is enough.
             return 52;
         },
         9, 6, -1},
        {"UDP still needs its ports: the bare quoted header is no answer", [] {
             udp_error(11, 0);
             // L = 28 would do for a protocol without ports, but UDP needs Q + 12 = 32.
             return 48;
         },
         1, 17, 0},
        {"with protocol 47 an echo reply is no answer", [] { return echo_reply(0, probe_ident, 9); }, 9, 47, 0},

        // unusable datagrams
        {"version 6 prints the version message also without -v", [] {
             udp_error(11, 0);
             // The upper half of the byte is the version, here 6. The message appears with verbose
             // off, unlike the one for a short datagram.
             state.ReplyPacket[0] = 0x65;
             return 56;
         },
         1, 17, 0, "packet version not 4: 6\n", 0, -5},
        {"length -1 before any datagram meets the zero version", [] { return -1; }, 1, 17, 0,
         "packet version not 4: 0\n", 0, -5},
        {"length -1 after a datagram fails the length test, named with -v", [] {
             udp_error(11, 0);
             // The builder has left a version 4 header in the area, so the version test passes and
             // the length is refused instead. In the row before, the first byte is still zero and
             // the version fails first.
             return -1;
         },
         1, 17, 0, "packet too short (-1 bytes) from 10.0.0.1\n", 1, -5},
        {"a too short datagram is silent without -v", [] {
             udp_error(11, 0);
             return 27;
         },
         1, 17, 0, "", 0, -5},
        {"a too short datagram is named with -v", [] {
             udp_error(11, 0);
             return 27;
         },
         1, 17, 0, "packet too short (27 bytes) from 10.0.0.1\n", 1, -5},
        {"an answer prints nothing with -v", [] { return udp_error(11, 0); }, 1, 17, -1, "", 1},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Order matters in this loop: the records are reset, then the addresses are filled, and
        // only then does the builder copy them into the quote.
        reset_records();
        run_addresses();
        state.ident = probe_ident;
        settings.port = c.port;
        state.verbose = c.verbose;
        // No header can lie at -5, so a row that finds it again proves that match_reply returned
        // before it stored an offset.
        state.reply_icmp = -5;
        int length = c.build();
        // No row expects 99, so it cannot pass for a result if the call were to end early.
        int code = 99;
        Outcome o = run_captured([&] { code = match(length, c.seq, c.protocol); });
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        // The offset is checked for refused datagrams as well: a message that is long enough
        // stores it, whether or not it is an answer.
        EXPECT_EQ(state.reply_icmp, c.reply_icmp);
    }
}

// Every answer names the run's own probe by each field another local user cannot
// choose: the answer to probe 3 of each kind is accepted, and the same answer with
// exactly one field changed is not. Echo probes carry a sequence base where the
// identifier could not be held.
TEST_F(MatchReply, AnAnswerThatDiffersFromTheProbeInOneFieldIsRefused) {
    // The offset of the quote inside the datagram: 20 bytes of outer header and 8 of ICMP header.
    const int q = 20 + 8;  // the quoted header
    struct Kind {
        const char* what;
        int protocol;
        // The base is added to the probe number: 0x5000 and probe 3 give the 0x5003 that the
        // builder writes. For UDP the same probe has port 33434 + 3 = 33437.
        uint16_t base;  // the run's echo sequence base
        int (*build)();
        int expected;
    } kinds[] = {
        {"UDP time exceeded", 17, 0, [] { return udp_error(11, 0, 33437); }, -1},
        {"UDP port unreachable", 17, 0, [] { return udp_error(3, 3, 33437); }, 4},
        {"echo time exceeded", 1, 0, [] { return echo_error(11, 0, probe_ident, 3); }, -1},
        {"echo time exceeded, base 0x5000", 1, 0x5000, [] { return echo_error(11, 0, probe_ident, 0x5003); }, -1},
        {"echo reply", 1, 0, [] { return echo_reply(0, probe_ident, 3); }, 4},
        {"echo reply, base 0x5000", 1, 0x5000, [] { return echo_reply(0, probe_ident, 0x5003); }, 4},
        {"protocol 47 time exceeded", 47, 0, [] { return other_error(11, 0, 47); }, -1},
        {"protocol 47 protocol unreachable", 47, 0, [] { return other_error(3, 2, 47); }, 3},
    };
    struct Change {
        const char* what;
        bool quote;  // a change inside the quote: not for an echo reply
        void (*apply)(sockaddr_in& from);
    } changes[] = {
        {"the quoted source", true, [](sockaddr_in&) { write_be32(reply_area(), q + 12, 0xc000020a); }},
        {"the quoted destination", true, [](sockaddr_in&) { write_be32(reply_area(), q + 16, 0x0a000002); }},
        {"the quoted protocol (TCP)", true, [](sockaddr_in&) { write_u8(reply_area(), q + 9, 6); }},
        {"the identifier", false, [](sockaddr_in&) {
             // Where the identifier stands depends on the kind: in the echo reply itself, in the
             // quoted source port, in the quoted echo request or in the quoted IP ID. Flipping a
             // single bit, 0x8123 to 0x8023, shows that the upper byte is compared too.
             auto a = reply_area();
             if (read_u8(a, 20) == 0) write_host16(a, 24, probe_ident ^ 0x0100);  // echo reply
             else if (read_u8(a, q + 9) == 17) write_be16(a, q + 20, probe_ident ^ 0x0100);
             else if (read_u8(a, q + 9) == 1) write_host16(a, q + 24, probe_ident ^ 0x0100);
             else write_be16(a, q + 4, probe_ident ^ 0x0100);  // the IP ID
         }},
        {"the sequence", false, [](sockaddr_in&) {
             // The number becomes that of probe 4, in UDP as port 33438. A quote of any other
             // protocol holds no number, so a byte behind its header is changed instead.
             auto a = reply_area();
             if (read_u8(a, 20) == 0) write_host16(a, 26, static_cast<uint16_t>(read_host16(a, 26) + 1));
             else if (read_u8(a, q + 9) == 17) write_be16(a, q + 22, 33438);
             else if (read_u8(a, q + 9) == 1) write_host16(a, q + 26, static_cast<uint16_t>(read_host16(a, q + 26) + 1));
             else write_u8(a, q + 20 + 3, 1);  // a bare header has none: a non-zero byte behind it
         }},
        {"the sender of an echo reply", false, [](sockaddr_in& from) {
             // An error has no sender that could be tested here, so its type becomes 0. Bytes 24
             // to 27 are zero in these errors, and the resulting echo reply names neither the
             // identifier nor the sequence.
             if (read_u8(reply_area(), 20) == 0) from.sin_addr.s_addr = htonl(0x0a000002);
             else write_u8(reply_area(), 20, 0);  // an error turned into an echo reply from elsewhere
         }},
    };
    for (const Kind& k : kinds) {
        // Round -1 applies no change and must be accepted. Without it, a datagram refused for some
        // unrelated reason would make the changed rounds pass.
        for (int c = -1; c < static_cast<int>(sizeof changes / sizeof changes[0]); c++) {
            // Two kinds of protocol 1 exist here, errors and replies, and the expected value 4
            // tells the replies apart.
            bool echo_reply_kind = k.protocol == 1 && k.expected == 4;
            // An echo reply holds no quote; the change would only alter echoed data, and the reply
            // would rightly still match.
            if (c >= 0 && changes[c].quote && echo_reply_kind) continue;
            SCOPED_TRACE(std::string(k.what) + ": " + (c < 0 ? "as sent" : changes[c].what));
            reset_records();
            run_addresses();
            state.ident = probe_ident;
            state.echo_sequence_base = k.base;
            // The builders do not clear what they leave unwritten. The byte put behind a bare
            // header in one round would otherwise spoil the next.
            memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
            int length = k.build();
            // The change is made to a copy, so a sender altered in one round does not carry over
            // into the next.
            sockaddr_in from = from_;
            if (c >= 0) changes[c].apply(from);
            EXPECT_EQ(match_reply(state.ReplyPacket, length, &from, 3, k.protocol), c < 0 ? k.expected : 0);
        }
    }
}

// With a source route, a router past a gateway quotes the probe bound for the next
// gateway or the destination: any of the route's addresses is the run's target, and
// only they are. An echo reply comes from the destination.
TEST_F(MatchReply, UnderASourceRouteTheQuotedDestinationIsOneOfTheRoute) {
    // The first two are the gateways and the last is on no part of the route. The other quoted
    // value below is the destination itself.
    const uint32_t first = 0xc6120102, second = 0xc6120203, elsewhere = 0xc6120304;
    struct Case {
        uint32_t quoted;
        int expected;
    } cases[] = {{first, -1}, {second, -1}, {0x0a000001, -1}, {elsewhere, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        reset_records();
        run_addresses();
        allocate_probe_buffer(60);
        state.ident = probe_ident;
        // Offset 16 of an IPv4 header is its destination address. Under a source route the probe
        // leaves for the first gateway, so that address stands here and the destination stands
        // last in the option.
        write_be32(std::span<uint8_t>(state.ProbePacket, state.probe_buffer_length), 16, first);
        // As start-up completes it: both gateways, then the destination.
        const uint8_t route[] = {131, 15, 4, 0xc6, 0x12, 0x01, 0x02, 0xc6, 0x12, 0x02, 0x03, 0x0a, 0x00, 0x00, 0x01, 0};
        memcpy(state.lsrr_option, route, sizeof route);
        // The option is padded to 16 bytes, since the IPv4 header length counts in words of four.
        state.ip_option_length = 16;
        int length = udp_error(11, 0, 33437);
        // The builder has put the run's destination into the quote, so this has to come after it
        // to take effect.
        write_be32(reply_area(), 20 + 8 + 16, c.quoted);
        EXPECT_EQ(match(length, 3, 17), c.expected);
    }
}

// The 36 counts the ICMP message alone: 8 bytes of header, 20 of quoted header and 8 behind it.
// With the outer header the datagram has 56 bytes, and the four bytes after that are not part of
// it.
const char* const rejected_36_bytes =
    "45 00 00 38 00 00 00 00 40 01 00 00 0a 00 00 01 c0 00 02 09"  // outer header
    " 0b 00 00 00 00 00 00 00"                                     // time exceeded
    " 45 00 00 3c 8a 1f 00 00 01 02 03 04 00 00 00 00 c0 00 02 09"  // quote of protocol 2
    " 81 23 82 9b 00 28 00 00"                                     // quoted ports
    " de ad be ef";                                                // left in the area

// Each line prints eight bytes as one number with the lowest address last and at least eight
// digits, so 45 00 00 3c 8a 1f 00 00 becomes 1f8a3c000045. Label n starts at byte n + 4 of the
// ICMP message. The line labelled 28 thus ends with the four bytes past the message.
TEST_F(MatchReply, VerboseDumpOfARejectedMessage) {
    state.ident = probe_ident;
    state.verbose = 1;
    std::vector<uint8_t> bytes = hex_bytes(rejected_36_bytes);
    memcpy(state.ReplyPacket, bytes.data(), bytes.size());
    int code = 99;
    // The length is 56 although 60 bytes were copied. The message is refused because it quotes
    // protocol 2 while UDP is probed.
    Outcome o = run_captured([&] { code = match(56, 1, 17); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(o.err,
              "\n36 bytes from 10.0.0.1 to 192.0.2.9: icmp type 11 (Time Exceeded) code 0\n"
              " 4: x1f8a3c000045\n"
              "12: x04030201\n"
              "20: x9b822381090200c0\n"
              "28: xefbeadde00002800\n");
}

TEST_F(MatchReply, VerboseDumpEndsItsFirstLineWithTheTerminator) {
    state.ident = probe_ident;
    state.verbose = 1;
    // Only the head line ends with this record. The newline before it and the ends of the numbered
    // lines stay as they are.
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "|");
    std::vector<uint8_t> bytes = hex_bytes(rejected_36_bytes);
    memcpy(state.ReplyPacket, bytes.data(), bytes.size());
    Outcome o = run_captured([&] { match(56, 1, 17); });
    EXPECT_EQ(o.err,
              "\n36 bytes from 10.0.0.1 to 192.0.2.9: icmp type 11 (Time Exceeded) code 0|"
              " 4: x1f8a3c000045\n"
              "12: x04030201\n"
              "20: x9b822381090200c0\n"
              "28: xefbeadde00002800\n");
}

TEST_F(MatchReply, VerboseDumpOfALateReplyAndOfAnEchoReply) {
    state.ident = probe_ident;
    state.verbose = 1;
    int length = udp_error(11, 0, 33435);
    // Port 33435 belongs to probe 1 while probe 2 is awaited. The quoted addresses appear as zeros
    // in the dump because run_addresses was not called.
    Outcome late = run_captured([&] { EXPECT_EQ(match(length, 2, 17), 0); });
    EXPECT_EQ(late.err,
              "\n36 bytes from 10.0.0.1 to 192.0.2.9: icmp type 11 (Time Exceeded) code 0\n"
              " 4: x00000045\n"
              "12: x00001101\n"
              "20: x9b82238100000000\n"
              "28: x00000000\n");

    // The first half leaves a quote in the area, and its bytes would show up in the dump of the
    // echo reply.
    reset_records();
    state.ident = probe_ident;
    state.verbose = 1;
    outer_header(20);
    icmp_header(20, 0, 0);
    write_host16(reply_area(), 24, probe_ident);
    write_host16(reply_area(), 26, 1);
    write_be32(reply_area(), 28, 0x01020304);
    // Of the 36 bytes, 16 are the ICMP message, hence labels 4 and 12. The line labelled 12 starts
    // exactly where the message ends and shows the cleared area.
    Outcome echo = run_captured([&] { EXPECT_EQ(match(36, 1, 17), 0); });
    EXPECT_EQ(echo.err,
              "\n16 bytes from 10.0.0.1 to 192.0.2.9: icmp type 0 (Echo Reply) code 0\n"
              " 4: x04030201\n"
              "12: x00000000\n");
}

// A datagram queued before the probe it quotes was sent (an error drawn by something
// else, a forgery) is no answer to it: with -v it is dumped as foreign, and the wait
// goes on. One that arrived at the send's own microsecond may be the answer.
TEST_F(MatchReply, AReplyThatArrivedBeforeItsProbeWasSentIsForeign) {
    struct Case {
        const char* what;
        int protocol;
        long arrival;  // microseconds after the clock read before the probe's send
        int expected;
    } cases[] = {
        {"UDP: time exceeded 900 ms before the send", 17, -900000, 0},
        {"UDP: time exceeded a microsecond before", 17, -1, 0},
        {"UDP: time exceeded at the send's microsecond", 17, 0, -1},
        {"UDP: time exceeded a millisecond after", 17, 1000, -1},
        {"ICMP: an echo reply a microsecond before", 1, -1, 0},
        {"ICMP: an echo reply after", 1, 1000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        run_addresses();
        state.ident = probe_ident;
        state.verbose = 1;
        state.send_socket = -1;
        // The stamp for probe 2 has to exist before the arrival can be worked out, because each
        // row is relative to it.
        stamp_before_send(2);
        timeval sent = probe_send_time(2);
        // The sum can be negative, and division rounds towards zero, so the next lines borrow a
        // second. With 100000 microseconds at the send and -900000 to add, the sum is -800000: one
        // second less, and 200000 microseconds.
        long micros = sent.tv_usec + c.arrival;
        state.reply_arrival = timeval{sent.tv_sec + micros / 1000000 - (micros % 1000000 < 0),
                                      (micros % 1000000 + 1000000) % 1000000};
        // Both datagrams would answer probe 2, whose port is 33434 + 2, so only the arrival time
        // can decide the result.
        int length = c.protocol == 17 ? udp_error(11, 0, 33436) : echo_reply(0, probe_ident, 2);
        int code = 7;
        Outcome o = run_captured([&] { code = match(length, 2, c.protocol); });
        EXPECT_EQ(code, c.expected);
        // A refused datagram must be dumped and an accepted one must print nothing, so the error
        // output is empty exactly when a code is expected.
        EXPECT_EQ(o.err.empty(), c.expected != 0) << o.err;
    }
}

TEST_F(MatchReply, VerboseDumpStopsAtTheEndOfTheReceiveArea) {
    // A 512-byte datagram with a 60-byte outer header: the last line, labelled 444,
    // covers area bytes 508 to 515. The copy on the heap lets the sanitizer see
    // any read beyond the 512 bytes.
    state.verbose = 1;
    std::vector<uint8_t> area(512, 0);
    // 0x4f is version 4 with 15 words of header, which is 60 bytes, the most IPv4 allows. The ICMP
    // message is then 512 - 60 = 452 bytes long.
    area[0] = 0x4f;
    area[60] = 11;
    area[61] = 1;  // reassembly time exceeded: never an answer
    // These are the last four bytes of the area. The line that prints them also covers four bytes
    // beyond it, which must come out as zeros and not be read.
    area[508] = 0x11;
    area[509] = 0x22;
    area[510] = 0x33;
    area[511] = 0x44;
    int code = 99;
    Outcome o = run_captured([&] { code = match_reply(area.data(), 512, &from_, 1, 17); });
    EXPECT_EQ(code, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests a prefix
    // without scanning the long dump.
    ASSERT_EQ(o.err.rfind("\n452 bytes from 10.0.0.1 to 0.0.0.0: icmp type 11 (Time Exceeded) code 1\n", 0), 0u)
        << o.err.substr(0, 100);
    size_t lines = 0;
    for (char ch : o.err) lines += ch == '\n';
    // Labels go from 4 to 444 in steps of 8, which makes 440 / 8 + 1 = 56 lines.
    EXPECT_EQ(lines, 2u + 56u) << "the leading newline, the head line, labels 4 to 444";
    // The search starts before the final newline and finds the one that ends the line before, so
    // what remains is the last line with its own newline.
    std::string last = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("444: x", 0), 0u) << last;
    EXPECT_EQ(last.substr(last.size() - 9), "44332211\n") << last;
    EXPECT_NE(o.err.find("\n436: x00000000\n"), std::string::npos);
}

struct CallerDumpCase {
    const char* what;
    int (*build)();
    int seq;
    int protocol;
    // The return value is 0 in all these rows; what differs is whether the refused datagram may be
    // shown.
    bool dumped;
};

// A caller who is not root sees in the dump only ICMP errors about its own probes.
TEST_F(MatchReply, VerboseDumpForACallerWhoIsNotRoot) {
    const CallerDumpCase cases[] = {
        {"a late time exceeded quoting this run's UDP probe", [] { return udp_error(11, 0, 33435); }, 2, 17, true},
        {"a redirect quoting this run's UDP probe", [] { return udp_error(5, 0); }, 1, 17, true},
        {"an error quoting another program's UDP datagram",
         [] { return udp_error(11, 0, 33435, 1, 0x1234); }, 2, 17, false},
        {"an error whose quote ends before the source port",
         [] {
             udp_error(11, 0, 33435);
             // Only one byte of the quoted source port lies inside the message. The second is in
             // the area but does not count, so the datagram cannot be shown to be about this run.
             return 20 + 8 + 20 + 1;
         },
         2, 17, false},
        {"an error whose quote ends right after the source port",
         [] {
             udp_error(11, 0, 33435);
             // Two bytes behind the quoted header hold the whole source port, which is enough to
             // recognise the run even though the destination port is missing.
             return 20 + 8 + 20 + 2;
         },
         2, 17, true},
        {"an echo request whose data copies a quote of this run's probe", [] { return udp_error(8, 0, 33435); }, 2,
         17, false},
        {"an echo reply whose data copies a quote of this run's probe", [] { return udp_error(0, 0, 33435); }, 2, 17,
         false},
        {"an error whose quote ends inside the echo identifier",
         [] {
             echo_error(11, 0, probe_ident, 1);
             // The echo identifier fills bytes 4 and 5 of the quoted request, so five bytes hold
             // only half of it.
             return 20 + 8 + 20 + 5;
         },
         2, 1, false},
        {"an error whose quote ends right after the echo identifier",
         [] {
             echo_error(11, 0, probe_ident, 1);
             // With six bytes the identifier is whole. The sequence is not, but ownership does not
             // depend on it.
             return 20 + 8 + 20 + 6;
         },
         2, 1, true},
        {"an error quoting another user's TCP segment while probing protocol 6",
         [] { return other_error(11, 0, 6, 1, 56, 0x1234); }, 9, 6, false},
        {"an error quoting this run's protocol 6 probe, by its IP ID", [] { return other_error(11, 1, 6); }, 9, 6,
         true},
        {"an error quoting another user's TCP segment that hit this run's IP ID",
         [] { return other_error(11, 0, 6, 1, 56, probe_ident, 0); }, 9, 6, false},
        {"an error quoting an ICMP datagram while probing UDP", [] { return echo_error(11, 0, probe_ident, 1); }, 1,
         17, false},
        {"a late error quoting this run's echo request", [] { return echo_error(11, 0, probe_ident, 1); }, 2, 1, true},
        {"an error quoting another program's echo request", [] { return echo_error(11, 0, 0x2222, 1); }, 2, 1,
         false},
        {"an echo reply carrying this run's identifier", [] { return echo_reply(0, probe_ident, 1); }, 2, 1, false},
        {"an echo reply to another program", [] { return echo_reply(0, 0x2222, 1); }, 2, 17, false},
        {"an echo request", [] {
             int length = echo_reply(0, 0x2222, 1);
             // Only the type is changed, to an echo request; the rest stays as the reply builder
             // wrote it.
             write_u8(reply_area(), 20, 8);
             return length;
         },
         2, 17, false},
        {"a reassembly time-out quoting this run's protocol 47", [] { return other_error(11, 1, 47); }, 9, 47, true},
        {"an error quoting protocol 6 while probing 47", [] { return other_error(11, 0, 6); }, 9, 47, false},
        {"a too short datagram, which root sees named", [] {
             udp_error(11, 0);
             // The message for a short datagram names its sender, so this caller does not get it
             // even with verbose on.
             return 27;
         },
         1, 17, false},
    };
    for (const CallerDumpCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_records();
        state.ident = probe_ident;
        state.verbose = 1;
        state.unprivileged_caller = 1;
        int length = c.build();
        // The rows must be refused for the dump to be reached at all. Many therefore wait for
        // probe 2 while the quote names probe 1, or use a type or code that is no answer.
        Outcome o = run_captured([&] { EXPECT_EQ(match(length, c.seq, c.protocol), 0); });
        EXPECT_EQ(!o.err.empty(), c.dumped) << o.err;
    }
}

// A router may quote more than the header and 8 bytes (Linux quotes up to 576 bytes of
// the datagram); another caller sees no more than those, root the whole message.
TEST_F(MatchReply, VerboseDumpShowsACallerWhoIsNotRootTheQuotedHeaderAndEightBytes) {
    // These lines are the same for both callers. The 68 is the 88 bytes claimed below less the
    // outer header, so the head line gives the full length even where the dump is cut.
    const char* const head =
        "\n68 bytes from 10.0.0.1 to 192.0.2.9: icmp type 11 (Time Exceeded) code 0\n"
        " 4: x00000045\n"
        "12: x00001101\n"
        "20: x9b82238100000000\n";
    for (int unprivileged : {0, 1}) {
        SCOPED_TRACE(unprivileged);
        reset_records();
        state.ident = probe_ident;
        state.verbose = 1;
        state.unprivileged_caller = unprivileged;
        udp_error(11, 0, 33435);
        // Byte 56 is the first one behind the quoted header and its 8 bytes: 20 + 8 + 20 + 8. It
        // shares a dump line with bytes 52 to 55, so that line has to be cut in its middle.
        write_be32(reply_area(), 56, 0x11223344);  // the quote's bytes 28 on: quoted data
        // These are the last four bytes of the message, which root finds on the line labelled 60.
        write_be32(reply_area(), 84, 0x55667788);
        Outcome o = run_captured([&] { EXPECT_EQ(match(88, 2, 17), 0); });
        // For the other caller the dump ends with the line labelled 28, whose second half is
        // zeros. Root gets four more lines, up to the end of the message.
        EXPECT_EQ(o.err, std::string(head) + (unprivileged ? "28: x00000000\n"
                                                           : "28: x4433221100000000\n"
                                                             "36: x00000000\n"
                                                             "44: x00000000\n"
                                                             "52: x00000000\n"
                                                             "60: x88776655\n"));
    }
}

// Bytes the receive area holds past the message may be left from another user's
// datagram: root sees them, as the dump always showed; another caller sees zeros.
TEST_F(MatchReply, VerboseDumpShowsWhatLiesPastTheMessageToRootAlone) {
    const char* const head =
        "\n36 bytes from 10.0.0.1 to 192.0.2.9: icmp type 11 (Time Exceeded) code 0\n"
        " 4: x00000045\n"
        "12: x00001101\n"
        "20: x9b82238100000000\n";
    for (int unprivileged : {0, 1}) {
        SCOPED_TRACE(unprivileged);
        reset_records();
        state.ident = probe_ident;
        state.verbose = 1;
        state.unprivileged_caller = unprivileged;
        int length = udp_error(11, 0, 33435);
        // The message ends at byte 56, so this value lies right behind it, on the dump line that
        // covers bytes 52 to 59.
        write_be32(reply_area(), 56, 0xdeadbeef);
        Outcome o = run_captured([&] { EXPECT_EQ(match(length, 2, 17), 0); });
        EXPECT_EQ(o.err, std::string(head) + (unprivileged ? "28: x00000000\n" : "28: xefbeadde00000000\n"));
    }
}

struct TypeNameCase {
    int type;
    const char* name;
};

// Types 0 to 16 have an entry, some of them just their number. From 17 up to 255, the largest
// value a type byte can hold, the answer must be the fixed text and not a read past the table.
TEST(IcmpTypeName, NamesTheSeventeenTypesAndNothingBeyond) {
    const TypeNameCase cases[] = {
        {0, "Echo Reply"},       {1, "ICMP 1"},      {2, "ICMP 2"},        {3, "Dest Unreachable"},
        {4, "Source Quench"},    {5, "Redirect"},    {6, "ICMP 6"},        {7, "ICMP 7"},
        {8, "Echo"},             {9, "ICMP 9"},      {10, "ICMP 10"},      {11, "Time Exceeded"},
        {12, "Param Problem"},   {13, "Timestamp"},  {14, "Timestamp Reply"}, {15, "Info Request"},
        {16, "Info Reply"},      {17, "OUT-OF-RANGE"}, {100, "OUT-OF-RANGE"}, {255, "OUT-OF-RANGE"},
    };
    for (const TypeNameCase& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(icmp_type_name(c.type), c.name);
    }
}

}  // namespace
