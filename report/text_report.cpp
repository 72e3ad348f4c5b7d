// The text form: the hop lines on standard output, each piece printed the moment it is
// known, and flushed where a script or a watching user needs it at once.
#include "report/text_report.h"

#include <stdio.h>

#include "cli/run_records.h"
#include "probe/timing.h"
#include "report/output_check.h"

namespace {

void text_begin_trace(const TraceStart&) {}

void text_mtu_line(int mtu) {
    printf("MTU=%d\n", mtu);  // a plain newline, not the terminator
    check_output();
}

void text_hop_begin(int ttl) { print_hop_number(ttl); }

void text_mtu_note(int size) { printf(" MTU=%d", size); }

void text_answer(int, const char*, float, const ReplyFacts&) {}

void text_responder(const char* address, const char* name, bool, const char*) {
    if (name)
        printf(" %s (%s)", name, address);
    else
        printf(" %s", address);
}

void text_origin(const char* text, const OriginNumbers&) { printf(" [%s]", text); }

void text_owner(const char* text) { printf(" %s", text); }

// A lookup may wait long on a remote server, and a second SIGINT during it ends the
// process by the default action: what the line holds goes out before each lookup
// starts, so that nothing already printed is lost.
void text_before_lookup() { check_output(); }

void text_mpls(const MplsStack& stack) {
    if (stack.label_shown)
        printf(" [MPLS: Label %lu Exp %u]", static_cast<unsigned long>(stack.entries[0].label),
               static_cast<unsigned>(stack.entries[0].exp));
    if (stack.more_labels) printf(" More labels");
}

void text_time(float ms) { print_time(ms); }

void text_tos_note(int tos) { printf(" (TOS=%d!)", tos); }

void text_marker(const char* piece) { printf("%s", piece); }

void text_next_hop_mtu(int) {}

void text_star(int) {
    printf(" *");
    check_output();
}

void text_collected(bool) {}

void text_unshown_marker(const char*) {}

void text_statistics(const HopStatistics& f) {
    printf("  (%1.1f ms/%1.1f ms(+-%1.1f ms)/%1.1f ms)", f.minimum, f.average, f.spread, f.maximum);
    printf(" %d/%d (%#3.2f%%)", f.answered, f.sent, f.answered_percent);
    check_output();
}

void text_hop_graph(const HopGraph&) {}  // the line shows the interfaces; the links follow all lines

// A line-buffered write happens here, and its error is checked before anything can
// change errno.
void text_hop_end() {
    printf("%s", state.LineTerminator);
    check_output();
}

void text_links(int ttl, const char* from, const char* const* to, int count) {
    printf("links %d-%d: %s ->", ttl, ttl + 1, from);
    for (int i = 0; i < count; i++) printf(" %s", to[i]);
    printf("%s", state.LineTerminator);
    check_output();
}

void text_per_packet(int ttl) {
    printf("balanced per packet at hop %d%s", ttl, state.LineTerminator);
    check_output();
}

void text_multipath_summary(double, int) {}

void text_end(TraceEnd, int, const char*) {}

}  // namespace

const Reporter text_reporter = {
    .begin_trace = text_begin_trace,
    .mtu_line = text_mtu_line,
    .hop_begin = text_hop_begin,
    .mtu_note = text_mtu_note,
    .answer = text_answer,
    .responder = text_responder,
    .origin = text_origin,
    .owner = text_owner,
    .before_lookup = text_before_lookup,
    .mpls = text_mpls,
    .time = text_time,
    .tos_note = text_tos_note,
    .marker = text_marker,
    .next_hop_mtu = text_next_hop_mtu,
    .star = text_star,
    .collected = text_collected,
    .unshown_marker = text_unshown_marker,
    .statistics = text_statistics,
    .hop_graph = text_hop_graph,
    .hop_end = text_hop_end,
    .links = text_links,
    .per_packet = text_per_packet,
    .multipath_summary = text_multipath_summary,
    .end = text_end,
};
