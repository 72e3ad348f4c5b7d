#include "probe/multipath.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>

#include "cli/fail.h"
#include "cli/family.h"
#include "cli/run_records.h"
#include "probe/hop_loop.h"
#include "probe/interrupt.h"
#include "probe/multipath_flow.h"
#include "probe/multipath_graph.h"
#include "probe/multipath_rule.h"
#include "probe/probe_packet.h"
#include "probe/timing.h"
#include "reply/stamps.h"
#include "report/report.h"

namespace {

// Probes in flight at once: the send stamps and flow numbers are kept by sequence
// number modulo 512, so a batch stays well inside that.
const int batch_limit = 256;

// Rounds one hop may take before its vertices are given up as unreachable by new flows.
const int round_limit = 48;

// The gap between two sends: at most 10000 probes a second leave, so that a round
// is no flood for the routers that answer it. It comes before every send but the
// run's first, also the first of a batch: the answers of the batch before may all
// have come back sooner.
const long send_gap_ns = 100000;

struct InFlight {
    int seq;
    int flow;
    int ttl;
    bool answered;
    bool failed;  // its send failed: not waited for
};

// The run's graph and what it sent; the round in hand.
MultipathGraph graph;
int probes_sent;
// The probes of the first hop, and those of them the route or a local policy kept
// from leaving, with the error of the last: when all were, the run traced nothing.
int first_hop_sent, first_hop_refused, first_hop_error;
RoundPlan plan;
InFlight batch[batch_limit];

void pause_between_sends() {
    timespec gap{0, send_gap_ns};
    nanosleep(&gap, nullptr);
}

// Which probe of the batch the datagram just read answers; its ReplyCode into *code.
InFlight* match_in_flight(int count, int length, const Address& from, int protocol, int* code) {
    // Each probe is tried in turn; the dump of a datagram that answers none is made
    // once, by the last try, not once per probe.
    const int verbose = state.verbose;
    state.verbose = 0;
    InFlight* found = nullptr;
    for (int i = 0; i < count && !found; i++) {
        if (batch[i].answered || batch[i].failed) continue;
        *code = family->match_reply(length, from, batch[i].seq, protocol);
        if (*code != 0) found = &batch[i];
    }
    state.verbose = verbose;
    if (!found && verbose && count > 0) family->match_reply(length, from, batch[count - 1].seq, protocol);
    return found;
}

void file_answer(InFlight* probe, const Address& from, int code) {
    timeval sent = probe_send_time(probe->seq);
    float t = difference_ms(&state.reply_arrival, &sent);
    size_t extent = state.reply_extent < sizeof state.ReplyPacket ? state.reply_extent : sizeof state.ReplyPacket;
    int i = record_answer(&graph, probe->ttl, probe->flow, from, t, code, probe->seq, state.ReplyPacket,
                          static_cast<int>(extent), state.reply_hop_limit);
    MultipathHop* hop = graph_hop(&graph, probe->ttl);
    if (i >= 0 && hop->interfaces[i].first_seq == probe->seq) hop->interfaces[i].facts = state.reply_facts;
    probe->answered = true;
}

// Sends count probes of the round from first and files what answers them until all are
// answered, the wait has passed, or an interrupt came; false after an interrupt or a
// signal that ends the run. A probe whose send failed is silent at once, not waited for.
bool send_batch(const PlannedProbe* first, int count, int protocol) {
    int open = 0;
    for (int i = 0; i < count; i++) {
        if (probes_sent > 0) pause_between_sends();
        state.sequence++;
        set_probe_flow(state.sequence, first[i].flow);
        MultipathHop* hop = graph_hop(&graph, first[i].ttl);
        if (hop && hop->first_seq == 0) hop->first_seq = state.sequence;
        state.send_error = 0;
        family->send_probe(state.sequence, first[i].ttl, protocol);
        probes_sent++;
        batch[i] = {state.sequence, first[i].flow, first[i].ttl, false, state.send_error != 0};
        if (state.send_error == 0) open++;
        if (first[i].ttl == graph.first_ttl) {
            first_hop_sent++;
            if (send_refused_by_route(state.send_error)) {
                first_hop_refused++;
                first_hop_error = state.send_error;
            }
        }
    }
    read_transmit_stamps();
    timeval now;
    gettimeofday(&now, nullptr);
    timeval deadline = deadline_after(now, settings.wait);
    const int interrupts = state.interrupt_count;
    Address from{};
    while (open > 0 && state.interrupt_count == interrupts && !state.ending_signal) {
        int length = family->await_datagram(&from, &deadline);
        if (length == 0) break;
        int code = 0;
        InFlight* probe = match_in_flight(count, length, from, protocol, &code);
        if (!probe) continue;
        file_answer(probe, from, code);
        open--;
    }
    for (int i = 0; i < count; i++)
        if (!batch[i].answered) record_silence(&graph, batch[i].ttl, batch[i].flow);
    // As in the hop loop, a silence puts the handler back that a first SIGINT took away;
    // until then a second SIGINT ends the process.
    if (open > 0 && state.interrupt_count == 0 && !install_interrupt_handler()) fail_errno("signal SIGINT", 1);
    return state.interrupt_count == interrupts && !state.ending_signal;
}

// Probes hop ttl until the stopping rule holds. As in the hop loop, an interrupt
// gives up the rest of the hop: it keeps what it found, and the next hop follows.
// False when the hop was cut short so.
bool probe_hop(int ttl, int protocol) {
    int hops = static_cast<int>(settings.max_ttl - settings.start_ttl + 1);
    for (int round = 0; round < round_limit; round++) {
        // SYN probes have the flows of the held block of source ports.
        int flow_limit = state.syn_port ? syn_flow_limit : multipath_flow_limit;
        plan_round(&graph, ttl, multipath_confidence, hops, static_cast<int>(settings.nprobes), flow_limit, &plan);
        if (plan.count == 0) return true;
        for (int first = 0; first < plan.count; first += batch_limit) {
            int count = std::min(plan.count - first, batch_limit);
            if (!send_batch(plan.probes + first, count, protocol)) {
                state.interrupt_count = 0;
                return false;
            }
        }
    }
    return true;
}

// Texts of addresses for one hop's report: an interface's, or a link's far end.
struct AddressTexts {
    char text[hop_interface_limit][INET6_ADDRSTRLEN];
};

void texts_of(const MultipathHop* hop, AddressTexts* texts) {
    for (int i = 0; hop && i < hop->interface_count; i++)
        address_to_text(hop->interfaces[i].address, texts->text[i], sizeof texts->text[i]);
}

// The flow numbers of each interface of the hop being reported.
int interface_flows[hop_interface_limit][multipath_flow_limit];
HopLink hop_link_pairs[hop_interface_limit * hop_interface_limit];

// The hop line of ttl through the same calls as the hop loop's, then its graph; the
// line's end unless the run ends on it.
void report_hop(int ttl, bool end_line = true) {
    const MultipathHop* hop = find_hop(graph, ttl);
    if (!hop) return;
    report->hop_begin(ttl);
    memset(&state.last_hop_addr, 0, sizeof state.last_hop_addr);
    memset(&state.last_hop_addr6, 0, sizeof state.last_hop_addr6);
    if (hop->interface_count == 0)
        for (uint32_t i = 0; i < settings.nprobes; i++) report->star(hop->first_seq + static_cast<int>(i));
    static AddressTexts texts, ends;
    texts_of(hop, &texts);
    texts_of(find_hop(graph, ttl + 1), &ends);
    GraphInterface interfaces[hop_interface_limit];
    for (int i = 0; i < hop->interface_count; i++) {
        const MultipathInterface& at = hop->interfaces[i];
        float times[interface_time_limit];
        memcpy(times, at.times, sizeof times);
        float t = median_ms(times, at.time_count);
        // The line's pieces read the answer's datagram, as they do in the hop loop.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        memcpy(state.ReplyPacket, at.datagram, at.datagram_length);
        state.reply_extent = at.datagram_length;
        state.reply_hop_limit = at.hop_limit;
        state.reply_icmp = state.ipv6 ? 0 : (state.ReplyPacket[0] & 0x0f) * 4;
        report_answer_pieces(at.first_seq, texts.text[i], at.address, t, at.facts, at.code, at.datagram_length);
        int count = 0;
        for (int f = 0; f < graph.flows; f++)
            if (flow_reached(at, f)) interface_flows[i][count++] = f;
        interfaces[i] = {texts.text[i], interface_flows[i], count, t};
    }
    int link_count = hop_links(graph, ttl, hop_link_pairs, hop_interface_limit * hop_interface_limit);
    static GraphLink links[hop_interface_limit * hop_interface_limit];
    for (int k = 0; k < link_count; k++)
        links[k] = {texts.text[hop_link_pairs[k].from], ends.text[hop_link_pairs[k].to]};
    report->hop_graph(HopGraph{interfaces, hop->interface_count, links, link_count, hop->per_packet});
    if (end_line) report->hop_end();
}

// After every line: the links of each hop where the paths branch or join, one line
// per interface with its next hops, then the hops balanced per packet.
void report_links(int last_ttl) {
    static AddressTexts texts, ends;
    for (int ttl = graph.first_ttl; ttl < last_ttl; ttl++) {
        if (!paths_branch_or_join(graph, ttl)) continue;
        int count = hop_links(graph, ttl, hop_link_pairs, hop_interface_limit * hop_interface_limit);
        texts_of(find_hop(graph, ttl), &texts);
        texts_of(find_hop(graph, ttl + 1), &ends);
        for (int k = 0; k < count;) {
            int i = hop_link_pairs[k].from;
            const char* to[hop_interface_limit];
            int n = 0;
            for (; k < count && hop_link_pairs[k].from == i; k++) to[n++] = ends.text[hop_link_pairs[k].to];
            report->links(ttl, texts.text[i], to, n);
        }
    }
    for (int ttl = graph.first_ttl; ttl <= last_ttl; ttl++) {
        const MultipathHop* hop = find_hop(graph, ttl);
        if (hop && hop->per_packet) report->per_packet(ttl);
    }
}

}  // namespace

void multipath_trace(int protocol) {
    clear_graph(&graph, static_cast<int>(settings.start_ttl));
    int last = graph.first_ttl;
    bool ended = false;
    TraceEnd reason = TraceEnd::max_ttl;
    int silent_hops = 0;
    for (uint32_t ttl = settings.start_ttl; ttl <= settings.max_ttl; ttl++) {
        last = static_cast<int>(ttl);
        const bool whole = probe_hop(last, protocol);
        // Not one probe of the first hop could leave: the run traced nothing, and no
        // later TTL would do better on the same route. It ends as a fatal error does,
        // on the hop's line, as in the hop loop.
        if (last == graph.first_ttl && first_hop_sent > 0 && first_hop_refused == first_hop_sent) {
            report_hop(last, false);
            end_trace_refused(first_hop_error);
        }
        // A signal that ends the run (-j): the document of what was found, then its end.
        if (state.ending_signal || paths_end_at(graph, last)) {
            ended = !state.ending_signal;
            break;
        }
        // The -a stop of the hop loop, counted the same way: the eleventh silent hop of a
        // trace without an answer, else the tenth after the last answered hop; a hop cut
        // short by an interrupt starts the count anew.
        if (!whole || find_hop(graph, last)->interface_count > 0) silent_hops = 0;
        if (state.abort_on_silence && silent_hops++ > 9) {
            reason = TraceEnd::silent;
            break;
        }
    }
    for (int ttl = graph.first_ttl; ttl <= last; ttl++) report_hop(ttl);
    report_links(last);
    report->multipath_summary(multipath_confidence, probes_sent);
    end_if_signalled();
    bool reached = false;
    const MultipathHop* hop = find_hop(graph, last);
    for (int i = 0; hop && i < hop->interface_count; i++)
        reached = reached || address_equal(hop->interfaces[i].address, state.destination_address);
    if (ended) reason = reached ? TraceEnd::reached : TraceEnd::unreachable;
    end_trace(reason, 0);
}
