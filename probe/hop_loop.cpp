#include "probe/hop_loop.h"

#include <arpa/inet.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "cli/fail.h"
#include "cli/family.h"
#include "cli/run_records.h"
#include "hopinfo/hop_address.h"
#include "probe/interrupt.h"
#include "probe/probe_packet.h"
#include "probe/timing.h"
#include "reply/await.h"
#include "reply/markers.h"
#include "reply/match.h"
#include "reply/mpls.h"
#include "reply/stamps.h"
#include "report/pending_lines.h"
#include "report/report.h"

// Delay figures of one hop, in milliseconds.
struct HopFigures {
    float minimum = 0, maximum = 0, sum = 0, sum_of_squares = 0;
    // The running mean and sum of squared distances from it (Welford), in double:
    // the standard deviation of nearly equal times without the loss of precision
    // that the difference of two large sums would cause.
    int count = 0;
    double mean = 0, squared_distances = 0;
};

static void add_time(HopFigures* figures, float t) {
    figures->count++;
    double distance = t - figures->mean;
    figures->mean += distance / figures->count;
    figures->squared_distances += distance * (t - figures->mean);
    if (figures->sum == 0.0f) {
        figures->minimum = figures->maximum = figures->sum = t;
        figures->sum_of_squares = t * t;
        return;
    }
    if (t < figures->minimum) figures->minimum = t;
    if (t > figures->maximum) figures->maximum = t;
    figures->sum += t;
    figures->sum_of_squares += t * t;
}

void report_answer_pieces(int seq, const char* responder, const Address& from, float t, const ReplyFacts& facts,
                          int code, int length) {
    report->answer(seq, responder, t, facts);
    family->print_hop_address(from);
    if (code == -1) family->print_mpls_label(length);
    if (settings.print_each_time) report->time(t);
    family->print_markers(code);
}

static void report_statistics(const HopFigures& figures, int sent) {
    int answered = sent - state.timeouts;
    state.answered_percent = 100.0 - state.timeouts * 100.0 / sent;
    // The third figure is the root of the sum of squares over the count, not the
    // standard deviation; kept so on purpose.
    float spread = static_cast<float>(sqrt(static_cast<double>(figures.sum_of_squares)));
    double deviation = figures.count > 0 ? sqrt(figures.squared_distances / figures.count) : 0.0;
    HopStatistics stats{figures.minimum, figures.sum / answered, spread / answered, figures.maximum,
                        deviation,       answered,               sent,              state.answered_percent};
    report->statistics(stats);
}

// Waits for the answer to probe seq up to deadline; its ReplyCode, or 0 for none.
static int await_answer(Address* from, const timeval& deadline, int seq, int protocol, int* length) {
    const int interrupts = state.interrupt_count;
    for (;;) {
        *length = family->await_datagram(from, &deadline);
        // A SIGINT while the hop lines wait for a whois exchange ends that exchange and
        // is used up by it, as when the exchange held the trace: this wait goes on.
        if (*length == 0) {
            if (!state.ending_signal && lookups_take_interrupt(interrupts)) continue;
            return 0;
        }
        int code = family->match_reply(*length, *from, seq, protocol);
        if (code != 0) return code;
        // A SIGINT that came while a foreign datagram was read or matched, outside
        // the wait, belongs to this wait too: break it off now, not at its deadline.
        if (state.ending_signal) return 0;
        if (state.interrupt_count != interrupts && !lookups_take_interrupt(interrupts)) return 0;
    }
}

// The probes of one hop whose send failed because of the route or a local policy,
// and the error of the last of them.
struct RefusedSends {
    int count = 0;
    int error = 0;
};

// Sends the probes of one hop and prints their pieces; returns the count sent.
static int trace_one_hop(int ttl, int protocol, Address* from, HopFigures* figures, RefusedSends* refused) {
    int sent = 0;
    for (uint32_t probe = 0; probe < settings.nprobes; probe++) {
        end_if_signalled();  // one that came during a lookup or a send
        timeval send_time;
        gettimeofday(&send_time, nullptr);
        state.sequence++;
        state.send_error = 0;
        family->send_probe(state.sequence, ttl, protocol);
        sent++;
        timeval deadline = deadline_after(send_time, settings.wait);
        if (send_refused_by_route(state.send_error)) {
            refused->count++;
            refused->error = state.send_error;
        }

        // A probe that never left draws no answer: its star comes at once.
        int length = 0;
        int code = state.send_error != 0 ? 0 : await_answer(from, deadline, state.sequence, protocol, &length);
        if (code == 0) end_if_signalled();  // the wait broken off: the probe has no piece
        if (code != 0) {
            // From the kernel's transmit of the probe (or the clock right before its
            // sendto) to the kernel's arrival stamp of the answer; taken before any
            // printing or lookup, as a stamp may still have to be read.
            timeval sent = probe_send_time(state.sequence);
            float t = difference_ms(&state.reply_arrival, &sent);
            add_time(figures, t);
            char responder[INET6_ADDRSTRLEN];
            report_answer_pieces(state.sequence, address_to_text(*from, responder, sizeof responder), *from, t,
                                 state.reply_facts, code, length);
            state.silent_hops = 0;
            if (state.next_hop_on_success) break;
            continue;
        }

        // A probe the route or a policy kept from leaving was not left unanswered: the
        // hop's end tells that the run sent nothing.
        if (state.check_mode && !send_refused_by_route(state.send_error)) end_trace(TraceEnd::check, 23);
        report->star(state.sequence);
        state.timeouts++;
        if (state.interrupt_count == 0 && state.timeouts == 1 && !install_interrupt_handler())
            fail_errno("signal SIGINT", 1);
        if (state.interrupt_count > 0) {
            // An interrupt gives up the rest of the hop.
            state.interrupt_count = 0;
            state.silent_hops = 0;
            break;
        }
    }
    return sent;
}

void trace_hops(int protocol) {
    if (state.mtu_discovery) family->send_probe(state.sequence, -1, protocol);
    state.silent_hops = 0;
    Address from{};
    // Unsigned on purpose, like the settings it is compared with.
    for (uint32_t ttl = settings.start_ttl; ttl <= settings.max_ttl; ttl++) {
        memset(&state.last_hop_addr, 0, sizeof state.last_hop_addr);
        memset(&state.last_hop_addr6, 0, sizeof state.last_hop_addr6);
        state.timeouts = 0;
        state.unreachable_count = 0;
        state.reached_count = 0;
        state.answered_percent = 0.0;
        HopFigures figures;
        if (state.pending_mtu) {
            report->mtu_line(state.pending_mtu);
            state.pending_mtu = 0;
        }
        report->hop_begin(ttl);
        RefusedSends refused;
        int sent = trace_one_hop(ttl, protocol, &from, &figures, &refused);
        // Not one probe of the first hop could leave: the run traced nothing, and no
        // later TTL would do better on the same route. It ends as a fatal error does,
        // on the hop's line.
        if (ttl == settings.start_ttl && sent > 0 && refused.count == sent) end_trace_refused(refused.error);
        if (state.packet_stats && sent > state.timeouts) report_statistics(figures, sent);
        report->hop_end();

        if (state.reached_count) end_trace(TraceEnd::reached, 0);
        if (state.next_hop_on_success && state.unreachable_count) end_trace(TraceEnd::unreachable, 0);
        if (state.unreachable_count &&
            static_cast<uint32_t>(state.unreachable_count + state.timeouts) >= settings.nprobes)
            end_trace(TraceEnd::unreachable, 0);

        if (state.pending_mtu) {
            // A router asked for a smaller size: trace this TTL again with it.
            state.packet_size = state.pending_mtu;
            ttl--;
        }
        if (state.abort_on_silence && state.silent_hops++ > 9) end_trace(TraceEnd::silent, 0);
    }
    end_trace(TraceEnd::max_ttl, 0);
}
