#include "probe/path_mtu.h"

#include <errno.h>
#include <stdio.h>

#include "cli/fail.h"
#include "cli/family.h"
#include "cli/run_records.h"
#include "probe/probe_packet.h"
#include "report/report.h"

// A send that keeps failing with another error than EMSGSIZE (or keeps writing
// short) moves neither bound; give up after this many attempts at one size.
static const int failed_send_limit = 5;

[[noreturn]] static void give_up() {
    fprintf(stderr, "hopscan: unable to determine interface MTU");
    end_trace(TraceEnd::error, 1, "hopscan: unable to determine interface MTU");
}

void search_interface_mtu(int seq, int protocol) {
    int lower = family->lowest_mtu;  // 68 (1280 for IPv6): never sent itself
    int upper = state.packet_size;
    state.packet_size = (lower + upper) / 2;
    int failures = 0;
    for (;;) {
        // Time to live 0: the probes never reach a router, and no reply to them
        // can pass for an answer (matching rejects a quoted time to live of 0).
        ssize_t sent = family->transmit_probe(seq, -1, protocol);
        if (sent < 0 && errno == EMSGSIZE) {
            upper = state.packet_size - 1;
            failures = 0;
        } else if (!report_send_failure(sent)) {
            lower = state.packet_size;
            failures = 0;
        } else if (++failures >= failed_send_limit) {
            give_up();
        }
        if (upper > lower) {
            state.packet_size = upper == lower + 1 ? upper : (lower + upper) / 2;
            continue;
        }
        if (upper < lower) give_up();
        state.packet_size = lower;
        state.pending_mtu = lower;
        return;
    }
}
