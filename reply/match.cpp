#include "reply/match.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>

#include "cli/privilege.h"
#include "cli/run_records.h"
#include "cli/wire.h"
#include "probe/flow_probe.h"
#include "probe/probe_packet.h"
#include "probe/spray.h"
#include "reply/tcp_syn_match.h"
#include "reply/stamps.h"

const char* icmp_type_name(int type) {
    if (type >= 0 && type <= 16) return IcmpTypeNames[type];
    return "OUT-OF-RANGE";
}

// Describes a datagram that passed the first tests but answers nothing. The last
// line may reach up to 11 bytes past the message: it shows what the receive area
// holds there (zeros: the wait clears it past each datagram), and zeros past the
// area's end. A caller who is not root is shown an error about its own probe only as
// far as the quoted header and the 8 bytes behind it (what RFC 792 asks a router to
// quote): whatever a router quotes beyond is not the caller's to see.
static void dump_datagram(std::span<const uint8_t> area, int h, int l, const sockaddr_in* from) {
    int shown = l;
    if (state.unprivileged_caller) {
        int q = (read_u8(area, h + 8) & 0x0f) * 4;
        shown = std::min(l, 8 + q + 8);
        area = area.first(std::min(static_cast<size_t>(h + shown), area.size()));
    }
    char sender[INET_ADDRSTRLEN], target[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, sender, sizeof sender);
    uint8_t outer_destination[4] = {read_u8(area, 16), read_u8(area, 17), read_u8(area, 18), read_u8(area, 19)};
    inet_ntop(AF_INET, outer_destination, target, sizeof target);
    fprintf(stderr, "\n%d bytes from %s to %s", l, sender, target);
    int type = read_u8(area, h), code = read_u8(area, h + 1);
    fprintf(stderr, ": icmp type %d (%s) code %d%s", type, icmp_type_name(type), code, state.LineTerminator);
    for (int n = 4; n < shown; n += 8) {
        unsigned long word = 0;
        for (int i = 7; i >= 0; i--) word = word << 8 | read_u8(area, h + n + 4 + i);
        fprintf(stderr, "%2d: x%8.8lx\n", n, word);
    }
}

bool is_run_target(in_addr address) {
    if (address.s_addr == state.destination.sin_addr.s_addr) return true;
    // The source route's data: the gateways after the first, then the destination;
    // the first gateway is the header's destination field.
    if (state.ip_option_length == 0) return false;
    if (state.ProbePacket && memcmp(state.ProbePacket + 16, &address, 4) == 0) return true;
    int route_end = state.lsrr_option[1];
    for (int at = 3; at + 4 <= route_end && at + 4 <= static_cast<int>(sizeof state.lsrr_option); at += 4)
        if (memcmp(state.lsrr_option + at, &address, 4) == 0) return true;
    return false;
}

bool quotes_own_addresses(std::span<const uint8_t> area, int quoted) {
    uint32_t source = read_be32(area, quoted + 12);
    if (state.source4.s_addr != 0 && source != ntohl(state.source4.s_addr)) return false;
    in_addr target;
    target.s_addr = htonl(read_be32(area, quoted + 16));
    return is_run_target(target);
}

// Whether the datagram whose header is quoted at quoted (q bytes long), in a message
// that ends at end, is the probe seq of protocol.
static bool quotes_probe(std::span<const uint8_t> area, int quoted, int q, int end, int seq, int protocol) {
    int t = quoted + q;
    if (state.flow_stable && flow_stable_kind(protocol)) return flow_quote_names_probe(area, t, seq, protocol);
    if (protocol == IPPROTO_UDP)
        return read_be16(area, t) == state.ident &&
               read_be16(area, t + 2) == static_cast<uint16_t>(settings.port + seq);
    if (protocol == IPPROTO_ICMP)
        // The probe holds the low 16 bits of the number, so compare those.
        return read_host16(area, t + 4) == state.ident && read_host16(area, t + 6) == echo_sequence_field(seq);
    if (protocol == IPPROTO_TCP && state.syn_port) return quotes_syn_probe(area, t, seq);
    return quotes_other_probe(area, quoted, end);
}

// Whether the datagram last read arrived before probe seq was sent. It then
// names the probe (a forgery, or an error about another datagram that happens
// to quote its numbers) but cannot answer it, and its time would be negative:
// it is foreign, like any other datagram that answers nothing.
static bool arrived_before_send(int seq) {
    timeval sent = probe_send_time(seq);
    return timercmp(&state.reply_arrival, &sent, <);
}

// The bytes of the ICMP message that must follow the quoted IP header: its 8-byte
// ICMP header, then the 4 bytes of ports or echo identifier and sequence compared
// for UDP and ICMP. A probe of another protocol is a bare header, and routers quote
// just those 20 bytes (RFC 792 asks for 8 more only when there are any); nothing
// behind the header is compared, so the header alone suffices.
static int quote_beyond_header(int protocol) {
    if (protocol == IPPROTO_TCP && state.syn_port) return 16;  // ports and the sequence number
    if (state.flow_stable && flow_stable_kind(protocol)) return flow_quote_beyond_header(protocol);
    return protocol == IPPROTO_UDP || protocol == IPPROTO_ICMP ? 12 : 8;
}

int match_reply(const uint8_t* packet, int length, const sockaddr_in* from, int seq, int protocol) {
    std::span<const uint8_t> area(packet, sizeof state.ReplyPacket);
    int version = read_u8(area, 0) >> 4;
    if (version != 4) {
        fprintf(stderr, "packet version not 4: %d%s", version, state.LineTerminator);
        return 0;
    }
    // With -k the destination's own segments come from the raw TCP socket; one that
    // came before the probe left is foreign, as any early reply.
    if (state.syn_port && read_u8(area, 9) == IPPROTO_TCP) {
        state.reply_facts = ReplyFacts{read_u8(area, 8), -1, -1};
        int code = match_tcp_segment(area, length, seq);
        return code != 0 && !arrived_before_send(seq) ? code : 0;
    }
    int h = (read_u8(area, 0) & 0x0f) * 4;
    if (length < h + 8) {
        if (state.verbose && !state.unprivileged_caller)
            fprintf(stderr, "packet too short (%d bytes) from %s%s", length, inet_ntoa(from->sin_addr),
                    state.LineTerminator);
        return 0;
    }
    int l = length - h;
    state.reply_icmp = h;
    int type = read_u8(area, h), code = read_u8(area, h + 1);
    // The raw socket hands over the reply's own IP header: its TTL as it arrived.
    state.reply_facts = ReplyFacts{read_u8(area, 8), type, code};

    if ((type == 11 && code == 0) || type == 3) {
        int quoted = h + 8;
        int q = (read_u8(area, quoted) & 0x0f) * 4;
        if (state.spray_mode && record_spray_reply(protocol, type, quoted, q, l, from->sin_addr)) return 0;
        if (q + quote_beyond_header(protocol) <= l && read_u8(area, quoted + 9) == protocol &&
            read_u8(area, quoted + 8) != 0 && quotes_own_addresses(area, quoted) &&
            quotes_probe(area, quoted, q, h + l, seq, protocol) && !arrived_before_send(seq))
            return type == 11 ? -1 : code + 1;
    } else if (type == 0 && code == 0 && protocol == IPPROTO_ICMP && is_run_target(from->sin_addr) &&
               read_host16(area, h + 4) == state.ident && read_host16(area, h + 6) == echo_sequence_field(seq) &&
               !arrived_before_send(seq)) {
        // Only where the probe went answers an echo request: any other host's reply
        // would come from an echo request of someone else's with our numbers.
        return 4;
    }
    if (state.verbose && dump_allowed(area, h, l, protocol)) dump_datagram(area, h, l, from);
    return 0;
}
