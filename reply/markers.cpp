#include "reply/markers.h"

#include <netinet/ip_icmp.h>
#include <stdio.h>

#include "cli/run_records.h"
#include "cli/wire.h"
#include "reply/frag_needed.h"
#include "reply/tcp_syn_match.h"
#include "report/report.h"

const char* unreachable_marker(int code, char* room, size_t size) {
    switch (code) {
    case 1: return " !N";
    case 2: return " !H";
    case 3: return " !P";
    case 4: return nullptr;  // port unreachable
    case 5: return " !F";
    case 6: return " !S";
    case 14: return " !A";
    }
    // Every other code still says the destination cannot be reached (RFC 792, RFC 1812
    // 5.2.7.1: net or host prohibited, precedence cut-off, and codes yet to be named):
    // one form for all of them, the code itself.
    snprintf(room, size, " !%d", code - 1);
    return room;
}

void print_markers(const uint8_t* packet, int code) {
    // A SYN-ACK or reset of the destination quotes no header and carries no TOS note.
    if (print_tcp_marker(code)) return;
    std::span<const uint8_t> area(packet, sizeof state.ReplyPacket);
    int h = (read_u8(area, 0) & 0x0f) * 4;
    // The TOS of the probe as the responder saw it, from the header its error quotes.
    // An echo reply quotes no header: the bytes there are echoed probe data, or what
    // an earlier datagram left in the receive area, and tell nothing of the TOS; an
    // error-queue entry does not carry the quoted header at all.
    if (read_u8(area, h) != ICMP_ECHOREPLY && !state.quoted_tos_unknown) {
        uint8_t tos = read_u8(area, h + 8 + 1);
        if (tos != state.last_tos) report->tos_note(tos);
        state.last_tos = tos;
    }

    if (code == -1) return;  // time exceeded
    switch (code) {
    case 3: report->marker(" !P"); state.reached_count++; break;
    case 4:
        // A reply that arrives with time to live 0 or 1 came back on a path
        // that the probe's own TTL barely covered.
        if (read_u8(area, 8) <= 1) report->marker(" !");
        state.reached_count++;
        break;
    case 5:
        if (state.mtu_discovery) {
            print_fragmentation_needed(area);
            break;
        }
        [[fallthrough]];
    default: {
        char room[8];
        report->marker(unreachable_marker(code, room, sizeof room));
        state.unreachable_count++;
        break;
    }
    }
}
