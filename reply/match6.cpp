#include "reply/match6.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "probe/flow_probe6.h"
#include "probe/probe_packet.h"
#include "probe/spray.h"
#include "reply/stamps.h"
#include "reply/tcp_syn_match.h"
#include "reply/tcp_syn_match6.h"

const char* icmp6_type_name(int type) {
    switch (type) {
    case 1: return "Dest Unreachable";
    case 2: return "Packet Too Big";
    case 3: return "Time Exceeded";
    case 4: return "Param Problem";
    case 128: return "Echo";
    case 129: return "Echo Reply";
    }
    return "OUT-OF-RANGE";
}

// The dump of the IPv4 form over the ICMPv6 message: it lies at offset 0, since
// the kernel keeps the IPv6 header, and the destination comes from the kernel too.
// A caller who is not root is shown an error about its own probe only as far as the
// quoted IPv6 header and the 8 bytes behind it, as over IPv4: whatever a router quotes
// beyond (another user's payload, where a datagram of theirs carried our numbers) is
// not the caller's to see.
static void dump_datagram6(std::span<const uint8_t> area, int l, const sockaddr_in6* from) {
    int shown = l;
    if (state.unprivileged_caller) {
        shown = std::min(l, quoted6_offset + 40 + 8);
        area = area.first(std::min(static_cast<size_t>(shown > 0 ? shown : 0), area.size()));
    }
    char sender[INET6_ADDRSTRLEN], target[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &from->sin6_addr, sender, sizeof sender);
    inet_ntop(AF_INET6, &state.reply_destination6, target, sizeof target);
    fprintf(stderr, "\n%d bytes from %s to %s", l, sender, target);
    int type = read_u8(area, 0), code = read_u8(area, 1);
    fprintf(stderr, ": icmp6 type %d (%s) code %d%s", type, icmp6_type_name(type), code, state.LineTerminator);
    for (int n = 4; n < shown; n += 8) {
        unsigned long word = 0;
        for (int i = 7; i >= 0; i--) word = word << 8 | read_u8(area, n + 4 + i);
        fprintf(stderr, "%2d: x%8.8lx\n", n, word);
    }
}

// The bytes the message must hold behind the quoted IPv6 header: the 4 bytes of
// ports, or of echo identifier and sequence, for UDP and ICMPv6; the 8 bytes of
// ports and sequence number of a TCP SYN probe; nothing for a bare header of
// another protocol.
static int quote_beyond_header6(int protocol) {
    if (protocol == IPPROTO_TCP && state.syn_port) return 8;  // ports and the sequence number
    return protocol == IPPROTO_UDP || protocol == IPPROTO_ICMPV6 ? 4 : 0;
}

bool quotes_own_probe6(std::span<const uint8_t> area, int l, int protocol) {
    const int quoted = quoted6_offset;
    if (l < quoted + 40 + quote_beyond_header6(protocol)) return false;
    if (read_u8(area, quoted) >> 4 != 6) return false;
    if (read_u8(area, quoted + 6) != protocol || read_u8(area, quoted + 7) == 0) return false;
    // The quoted addresses are the probe's own: the tool writes both, so an error
    // about anyone else's datagram, or a forged one, never passes for an answer.
    if (memcmp(area.data() + quoted + 8, &state.source6, 16) != 0) return false;
    if (memcmp(area.data() + quoted + 24, &state.destination6.sin6_addr, 16) != 0) return false;
    int t = quoted + 40;
    if (protocol == IPPROTO_UDP) return read_be16(area, t) == state.ident;
    if (protocol == IPPROTO_ICMPV6) return read_host16(area, t + 4) == state.ident;
    if (protocol == IPPROTO_TCP && state.syn_port) return quotes_own_syn_probe(area, t);
    // Another protocol's probe is a bare header followed by zeros, while every protocol
    // a user can send without privilege (TCP, SCTP, UDP-Lite) puts non-zero ports
    // there: what the quote holds of the first 8 bytes must be zero. IPv6 has no field
    // that only the kernel chooses (an IP ID), and another run of this tool sends the
    // same bare header: the run's random flow label tells our probes from theirs.
    if ((read_be32(area, quoted) & 0xfffff) != (state.flow_label & 0xfffff)) return false;
    for (int i = t; i < t + 8 && i < l; i++)
        if (read_u8(area, i) != 0) return false;
    return true;
}

static bool quotes_probe6(std::span<const uint8_t> area, int l, int seq, int protocol) {
    if (!quotes_own_probe6(area, l, protocol)) return false;
    int t = quoted6_offset + 40;
    if (state.flow_stable && (protocol == IPPROTO_UDP || protocol == IPPROTO_ICMPV6))
        return flow_quote_names_probe6(area, t, l, seq, protocol);
    if (protocol == IPPROTO_UDP) return read_be16(area, t + 2) == static_cast<uint16_t>(settings.port + seq);
    if (protocol == IPPROTO_ICMPV6) return read_host16(area, t + 6) == echo_sequence_field(seq);
    if (protocol == IPPROTO_TCP && state.syn_port) return quotes_syn_probe(area, t, seq);
    return true;
}

// Whether the datagram last read arrived before probe seq was sent: it then cannot
// answer the probe (its time would be negative), whatever numbers it quotes.
static bool arrived_before_send(int seq) {
    timeval sent = probe_send_time(seq);
    return timercmp(&state.reply_arrival, &sent, <);
}

int match_reply6(const uint8_t* packet, int length, const sockaddr_in6* from, int seq, int protocol) {
    std::span<const uint8_t> area(packet, sizeof state.ReplyPacket);
    // With -k the destination's own segments come from the raw TCP socket; one that
    // came before the probe left is foreign, as any early reply.
    if (state.syn_port && state.reply_on_segment_socket) {
        state.reply_facts = ReplyFacts{state.reply_hop_limit, -1, -1};
        int code = match_tcp_segment6(area, length, from, seq);
        return code != 0 && !arrived_before_send(seq) ? code : 0;
    }
    if (length < 8) {
        if (state.verbose && !state.unprivileged_caller) {
            char sender[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &from->sin6_addr, sender, sizeof sender);
            fprintf(stderr, "packet too short (%d bytes) from %s%s", length, sender, state.LineTerminator);
        }
        return 0;
    }
    int l = length;
    state.reply_icmp = 0;
    int type = read_u8(area, 0), code = read_u8(area, 1);
    state.reply_facts = ReplyFacts{state.reply_hop_limit, type, code};

    // The errors that can be about a probe (RFC 4443): unreachable, packet too big,
    // time exceeded in transit, and an unrecognised next header from the destination.
    bool error = type == 1 || type == 2 || (type == 3 && code == 0) || (type == 4 && code == 1);
    if (error) {
        if (state.spray_mode && (type == 1 || type == 3) &&
            record_spray_reply6(protocol, type == 1 ? 3 : 11, quoted6_offset, 40, l, from->sin6_addr))
            return 0;
        if (quotes_probe6(area, l, seq, protocol) && !arrived_before_send(seq)) {
            if (type == 3) return -1;
            if (type == 1) return code + 1;
            if (type == 2) return reply6_packet_too_big;
            return reply6_parameter_problem;
        }
    } else if (type == 129 && code == 0 && protocol == IPPROTO_ICMPV6 &&
               memcmp(&from->sin6_addr, &state.destination6.sin6_addr, 16) == 0 && read_host16(area, 4) == state.ident &&
               read_host16(area, 6) == echo_sequence_field(seq) && !arrived_before_send(seq)) {
        // Only the destination answers an echo request of ours: any other host's reply
        // would come from someone else's echo request with our numbers.
        return reply6_echo_reply;
    }
    // A caller who is not root is shown only ICMPv6 errors (RFC 4443 types 1 to 4,
    // any code) about this run's own probes, never other users' traffic.
    bool any_error = type >= 1 && type <= 4;
    if (state.verbose && (!state.unprivileged_caller || (any_error && quotes_own_probe6(area, l, protocol))))
        dump_datagram6(area, l, from);
    return 0;
}
