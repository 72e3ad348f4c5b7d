#include "reply/frag_needed.h"

#include <stdio.h>

#include "cli/mtu_plateaus.h"
#include "cli/run_records.h"
#include "cli/wire.h"
#include "report/report.h"

void print_fragmentation_needed(std::span<const uint8_t> area) {
    // RFC 1191 puts the next-hop MTU in the low half of the ICMP header's second word.
    int mtu = read_be16(area, state.reply_icmp + 6);
    report->next_hop_mtu(mtu);
    // No IPv4 link is narrower than 68 (RFC 791, RFC 1191): a smaller value is no
    // next-hop MTU, and taken as one it would leave every later send refused.
    if (mtu < 68) mtu = 0;
    char piece[16];
    if (mtu >= state.packet_size) {
        snprintf(piece, sizeof piece, " !M>");
    } else if (mtu == 0) {
        // A router of before RFC 1191: guess the next plateau down.
        state.pending_mtu = next_lower_plateau(state.packet_size);
        snprintf(piece, sizeof piece, " !M?%d", state.pending_mtu);
    } else {
        state.pending_mtu = mtu;
        snprintf(piece, sizeof piece, " !M=%d", mtu);
    }
    report->marker(piece);
}
