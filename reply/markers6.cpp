#include "reply/markers6.h"

#include <stdio.h>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "reply/match6.h"
#include "reply/tcp_syn_match.h"
#include "report/report.h"

// No IPv6 link is narrower (RFC 8200 section 5), so a smaller MTU in a Packet
// Too Big message asks for nothing a probe could do (RFC 8201 section 4).
static const uint32_t ipv6_minimum_mtu = 1280;

void print_packet_too_big(std::span<const uint8_t> area) {
    uint32_t mtu = read_be32(area, state.reply_icmp + 4);
    report->next_hop_mtu(mtu > 65535 ? 65535 : static_cast<int>(mtu));
    if (mtu < ipv6_minimum_mtu) mtu = ipv6_minimum_mtu;
    char piece[16];
    if (mtu >= static_cast<uint32_t>(state.packet_size)) {
        snprintf(piece, sizeof piece, " !M>");
    } else {
        state.pending_mtu = static_cast<int>(mtu);
        snprintf(piece, sizeof piece, " !M=%d", state.pending_mtu);
    }
    report->marker(piece);
}

// A reply that arrives with hop limit 0 or 1 came back on a path the probe's own
// hop limit barely covered, as the IPv4 " !" says of the time to live.
static void print_low_hop_limit() {
    if (state.reply_hop_limit >= 0 && state.reply_hop_limit <= 1) report->marker(" !");
}

const char* unreachable_marker6(int code, char* room, size_t size) {
    switch (code) {
    case 1:  // unreachable 0: no route to destination
    case 7:  // unreachable 6: reject route to destination
        return " !N";
    case 2:  // unreachable 1: communication administratively prohibited
    case 6:  // unreachable 5: source address failed ingress/egress policy
        return " !A";
    case 3:  // unreachable 2: beyond scope of source address
    case 4:  // unreachable 3: address unreachable
        return " !H";
    case 5:  // unreachable 4: port unreachable, from the destination
        return nullptr;
    }
    // Every other code (7: error in the source routing header, RFC 6554; 8: headers
    // too long, RFC 8883; codes yet to be named) still says the destination cannot be
    // reached: the code itself, as over IPv4.
    snprintf(room, size, " !%d", code - 1);
    return room;
}

void print_markers6(const uint8_t* packet, int code) {
    // A SYN-ACK or reset of the destination quotes no header and carries no note.
    if (print_tcp_marker(code)) return;
    std::span<const uint8_t> area(packet, sizeof state.ReplyPacket);
    // The traffic class of the probe as the responder saw it, from the quoted header.
    // An error-queue entry does not carry the quoted header: no note then.
    if (code != reply6_echo_reply && !state.quoted_tos_unknown) {
        int q = quoted6_offset;
        uint8_t tos = static_cast<uint8_t>((read_u8(area, q) & 0x0f) << 4 | read_u8(area, q + 1) >> 4);
        if (tos != state.last_tos) report->tos_note(tos);
        state.last_tos = tos;
    }

    switch (code) {
    case -1: break;  // time exceeded
    case 5:  // unreachable 4: port unreachable, from the destination
    case reply6_echo_reply:
        print_low_hop_limit();
        state.reached_count++;
        break;
    case reply6_parameter_problem:  // the destination does not know the probe's next header
        report->marker(" !P");
        state.reached_count++;
        break;
    case reply6_packet_too_big:
        if (state.mtu_discovery) {
            print_packet_too_big(area);
        } else {
            report->marker(" !F");
            state.unreachable_count++;
        }
        break;
    default: {
        char room[8];
        report->marker(unreachable_marker6(code, room, sizeof room));
        state.unreachable_count++;
        break;
    }
    }
}
