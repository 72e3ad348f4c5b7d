#include "probe/multipath.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <vector>

#include "cli/fail.h"
#include "cli/family.h"
#include "cli/run_records.h"
#include "probe/multipath_flow.h"
#include "probe/multipath_graph.h"
#include "probe/multipath_rule.h"
#include "probe/timing.h"
#include "reply/stamps.h"
#include "report/report.h"

namespace {

// Probes in flight at once: the send stamps and flow numbers are kept by sequence
// number modulo 512, so a batch stays well inside that.
const size_t batch_limit = 256;

// Rounds one hop may take before its vertices are given up as unreachable by new flows.
const int round_limit = 48;

// The gap between two sends: at most 10000 probes a second leave, so that a round
// is no flood for the routers that answer it.
const long send_gap_ns = 100000;

struct InFlight {
    int seq;
    int flow;
    int ttl;
    bool answered;
};

struct Run {
    MultipathGraph graph;
    int probes_sent = 0;
    std::vector<int> first_seq;  // per hop index: the first probe sent at that hop
};

Run run;

void pause_between_sends() {
    timespec gap{0, send_gap_ns};
    nanosleep(&gap, nullptr);
}

// Which probe in flight the datagram just read answers; its ReplyCode into *code.
InFlight* match_in_flight(std::vector<InFlight>& batch, int length, const Address& from, int protocol, int* code) {
    // Each probe is tried in turn; the dump of a datagram that answers none is made
    // once, by the last try, not once per probe.
    const int verbose = state.verbose;
    state.verbose = 0;
    InFlight* found = nullptr;
    for (InFlight& probe : batch) {
        if (probe.answered) continue;
        *code = family->match_reply(length, from, probe.seq, protocol);
        if (*code != 0) {
            found = &probe;
            break;
        }
    }
    state.verbose = verbose;
    if (!found && verbose && !batch.empty()) family->match_reply(length, from, batch.back().seq, protocol);
    return found;
}

void file_answer(InFlight* probe, const Address& from, int code) {
    timeval sent = probe_send_time(probe->seq);
    float t = difference_ms(&state.reply_arrival, &sent);
    size_t extent = state.reply_extent < sizeof state.ReplyPacket ? state.reply_extent : sizeof state.ReplyPacket;
    record_answer(run.graph, probe->ttl, probe->flow, from, t, code, probe->seq, state.ReplyPacket,
                  static_cast<int>(extent), state.reply_hop_limit);
    probe->answered = true;
}

// Sends one batch of the round and files what answers it until all are answered, the
// wait has passed, or an interrupt came; false after an interrupt.
bool send_batch(const PlannedProbe* plan, size_t count, int protocol) {
    std::vector<InFlight> batch;
    for (size_t i = 0; i < count; i++) {
        if (i) pause_between_sends();
        state.sequence++;
        set_probe_flow(state.sequence, plan[i].flow);
        size_t index = static_cast<size_t>(plan[i].ttl - run.graph.first_ttl);
        if (run.first_seq.size() <= index) run.first_seq.resize(index + 1, 0);
        if (run.first_seq[index] == 0) run.first_seq[index] = state.sequence;
        family->send_probe(state.sequence, plan[i].ttl, protocol);
        run.probes_sent++;
        batch.push_back({state.sequence, plan[i].flow, plan[i].ttl, false});
    }
    read_transmit_stamps();
    timeval now;
    gettimeofday(&now, nullptr);
    timeval deadline = deadline_after(now, settings.wait);
    const int interrupts = state.interrupt_count;
    size_t open = batch.size();
    Address from{};
    while (open > 0 && state.interrupt_count == interrupts) {
        int length = family->await_datagram(&from, &deadline);
        if (length == 0) break;
        int code = 0;
        InFlight* probe = match_in_flight(batch, length, from, protocol, &code);
        if (!probe) continue;
        file_answer(probe, from, code);
        open--;
    }
    for (const InFlight& probe : batch)
        if (!probe.answered) record_silence(run.graph, probe.ttl, probe.flow);
    return state.interrupt_count == interrupts;
}

// Probes hop ttl until the stopping rule holds; false after an interrupt.
bool probe_hop(int ttl, int protocol) {
    int hops = static_cast<int>(settings.max_ttl - settings.start_ttl + 1);
    for (int round = 0; round < round_limit; round++) {
        std::vector<PlannedProbe> plan =
            plan_round(run.graph, ttl, multipath_confidence, hops, static_cast<int>(settings.nprobes), multipath_flow_limit);
        if (plan.empty()) return true;
        for (size_t first = 0; first < plan.size(); first += batch_limit) {
            size_t count = plan.size() - first < batch_limit ? plan.size() - first : batch_limit;
            if (!send_batch(plan.data() + first, count, protocol)) return false;
        }
    }
    return true;
}

void text_of(const Address& a, char (&out)[INET6_ADDRSTRLEN]) { address_to_text(a, out, sizeof out); }

// The hop line of ttl through the same calls as the hop loop's, then its graph.
void report_hop(int ttl) {
    const MultipathHop& hop = graph_hop(run.graph, ttl);
    report->hop_begin(ttl);
    memset(&state.last_hop_addr, 0, sizeof state.last_hop_addr);
    memset(&state.last_hop_addr6, 0, sizeof state.last_hop_addr6);
    size_t index = static_cast<size_t>(ttl - run.graph.first_ttl);
    if (hop.interfaces.empty()) {
        int seq = index < run.first_seq.size() ? run.first_seq[index] : 0;
        for (uint32_t i = 0; i < settings.nprobes; i++) report->star(seq + static_cast<int>(i));
    }
    std::vector<GraphInterface> interfaces;
    std::vector<std::vector<char>> texts;
    for (const MultipathInterface& at : hop.interfaces) {
        char text[INET6_ADDRSTRLEN];
        text_of(at.address, text);
        float t = median_ms(at.rtts);
        // The line's pieces read the answer's datagram, as they do in the hop loop.
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        memcpy(state.ReplyPacket, at.datagram.data(),
               at.datagram.size() < sizeof state.ReplyPacket ? at.datagram.size() : sizeof state.ReplyPacket);
        state.reply_extent = at.datagram.size();
        state.reply_hop_limit = at.hop_limit;
        state.reply_icmp = state.ipv6 ? 0 : (state.ReplyPacket[0] & 0x0f) * 4;
        report->answer(at.first_seq, text, t);
        family->print_hop_address(at.address);
        if (at.code == -1) family->print_mpls_label(static_cast<int>(at.datagram.size()));
        if (settings.print_each_time) report->time(t);
        family->print_markers(at.code);
        interfaces.push_back({nullptr, at.flows.data(), static_cast<int>(at.flows.size()), t});
        texts.emplace_back(text, text + strlen(text) + 1);
    }
    for (size_t i = 0; i < interfaces.size(); i++) interfaces[i].from = texts[i].data();

    std::vector<std::pair<int, int>> pairs = hop_links(run.graph, ttl);
    std::vector<std::vector<char>> ends;
    const MultipathHop& next = graph_hop(run.graph, ttl + 1);
    for (const auto& [i, j] : pairs) {
        char text[INET6_ADDRSTRLEN];
        text_of(next.interfaces[j].address, text);
        ends.emplace_back(text, text + strlen(text) + 1);
    }
    std::vector<GraphLink> links;
    for (size_t k = 0; k < pairs.size(); k++) links.push_back({texts[pairs[k].first].data(), ends[k].data()});
    report->hop_graph(HopGraph{interfaces.data(), static_cast<int>(interfaces.size()), links.data(),
                               static_cast<int>(links.size()), hop.per_packet});
    report->hop_end();
}

// After every line: the links of each hop where the paths branch or join, one line
// per interface with its next hops, then the hops balanced per packet.
void report_links(int last_ttl) {
    for (int ttl = run.graph.first_ttl; ttl < last_ttl; ttl++) {
        if (!paths_branch_or_join(run.graph, ttl)) continue;
        std::vector<std::pair<int, int>> pairs = hop_links(run.graph, ttl);
        const MultipathHop& hop = graph_hop(run.graph, ttl);
        const MultipathHop& next = graph_hop(run.graph, ttl + 1);
        for (size_t k = 0; k < pairs.size();) {
            int i = pairs[k].first;
            std::vector<std::vector<char>> ends;
            for (; k < pairs.size() && pairs[k].first == i; k++) {
                char text[INET6_ADDRSTRLEN];
                text_of(next.interfaces[pairs[k].second].address, text);
                ends.emplace_back(text, text + strlen(text) + 1);
            }
            std::vector<const char*> to;
            for (const auto& e : ends) to.push_back(e.data());
            char from[INET6_ADDRSTRLEN];
            text_of(hop.interfaces[i].address, from);
            report->links(ttl, from, to.data(), static_cast<int>(to.size()));
        }
    }
    for (int ttl = run.graph.first_ttl; ttl <= last_ttl; ttl++)
        if (graph_hop(run.graph, ttl).per_packet) report->per_packet(ttl);
}

}  // namespace

void settle_multipath(unsigned gateways) {
    if (!state.multipath) return;
    const char* other = state.spray_mode ? "-P" : state.mtu_discovery ? "-M" : state.packet_stats ? "-Q"
                      : gateways > 0     ? "-g" : nullptr;
    if (other) fail(1, "hopscan: -D (multipath discovery) does not work with %s%s", other, state.LineTerminator);
    state.flow_stable = 1;
    if (!state.nprobes_given) settings.nprobes = 1;
}

void multipath_trace(int protocol) {
    run.graph.first_ttl = static_cast<int>(settings.start_ttl);
    int last = run.graph.first_ttl;
    bool interrupted = false;
    bool ended = false;
    for (uint32_t ttl = settings.start_ttl; ttl <= settings.max_ttl; ttl++) {
        last = static_cast<int>(ttl);
        if (!probe_hop(last, protocol)) {
            interrupted = true;
            break;
        }
        if (paths_end_at(run.graph, last)) {
            ended = true;
            break;
        }
    }
    (void)interrupted;
    for (int ttl = run.graph.first_ttl; ttl <= last; ttl++) report_hop(ttl);
    report_links(last);
    report->multipath_summary(multipath_confidence, run.probes_sent);
    bool reached = false;
    for (const MultipathInterface& at : graph_hop(run.graph, last).interfaces)
        reached = reached || address_equal(at.address, state.destination_address);
    end_trace(!ended ? TraceEnd::max_ttl : reached ? TraceEnd::reached : TraceEnd::unreachable, 0);
}
