/*
 * Keeps which interface each flow met at each TTL, and works out from that which probes go out
 * next. A round starts in plan_round, which compares the flows known at the hop before with those
 * probed at this one; the caller sends the plan and files each outcome through record_answer or
 * record_silence before it plans again. An empty plan ends the hop. The link and branch queries
 * then read the same flow tables, so hops must be probed in rising TTL order for the hop before to
 * be filled in.
 */
#include "probe/multipath_graph.h"

#include <string.h>

#include <algorithm>

#include "probe/multipath_rule.h"

// New flows one round may start: enough to reach a rare vertex in a few rounds, few
// enough that a round stays a small burst.
static const int new_flows_per_round = 64;

void clear_graph(MultipathGraph* graph, int first_ttl) {
    graph->first_ttl = first_ttl;
    graph->flows = 0;
    graph->hop_count = 0;
}

static void begin_hop(MultipathHop* hop) {
    hop->interface_count = 0;
    // memset writes single bytes, which works because a slot of at is one int8_t.
    memset(hop->at, flow_unprobed, sizeof hop->at);
    hop->per_packet = false;
    hop->rechecked = false;
    hop->first_seq = 0;
}

// Begins every hop up to ttl that does not exist yet, so hops stay contiguous from first_ttl and a
// skipped one is empty, not uninitialised. Null outside the table.
MultipathHop* graph_hop(MultipathGraph* graph, int ttl) {
    int index = ttl - graph->first_ttl;
    if (index < 0 || index >= graph_hop_limit) return nullptr;
    while (graph->hop_count <= index) begin_hop(&graph->hops[graph->hop_count++]);
    return &graph->hops[index];
}

const MultipathHop* find_hop(const MultipathGraph& graph, int ttl) {
    int index = ttl - graph.first_ttl;
    return index >= 0 && index < graph.hop_count ? &graph.hops[index] : nullptr;
}

int interface_of(const MultipathGraph& graph, int ttl, int flow) {
    const MultipathHop* hop = find_hop(graph, ttl);
    if (!hop || flow < 0 || flow >= multipath_flow_limit) return flow_unprobed;
    return hop->at[flow];
}

bool flow_reached(const MultipathInterface& i, int flow) {
    if (flow < 0 || flow >= multipath_flow_limit) return false;
    // Flow 70 is bit 6 of word 1.
    return (i.flows[flow / 64] >> (flow % 64) & 1) != 0;
}

// The first answer of an address opens its interface and fixes its code, datagram and hop limit;
// later ones add only a time and a flow. Returns the interface's index, or -1 when nothing could
// be filed under one.
int record_answer(MultipathGraph* graph, int ttl, int flow, const Address& address, float rtt_ms, int code, int seq,
                  const uint8_t* datagram, int length, int hop_limit) {
    MultipathHop* hop = graph_hop(graph, ttl);
    if (!hop || flow < 0 || flow >= multipath_flow_limit) return -1;
    int found = -1;
    for (int i = 0; i < hop->interface_count && found < 0; i++)
        if (hop->interfaces[i].address.family == address.family && address_equal(hop->interfaces[i].address, address))
            found = i;
    if (found < 0) {
        // With the table full, a further address counts as silence, so the flow is still marked as
        // probed.
        if (hop->interface_count == hop_interface_limit) {
            record_silence(graph, ttl, flow);
            return -1;
        }
        found = hop->interface_count++;
        MultipathInterface& added = hop->interfaces[found];
        memset(&added, 0, sizeof added);
        added.address = address;
        added.code = code;
        // The caller compares this with its own sequence number to tell whether its answer opened
        // the interface.
        added.first_seq = seq;
        added.datagram_length = datagram ? std::min(std::max(length, 0), static_cast<int>(sizeof added.datagram)) : 0;
        if (added.datagram_length > 0) memcpy(added.datagram, datagram, added.datagram_length);
        added.hop_limit = hop_limit;
    }
    MultipathInterface& at = hop->interfaces[found];
    if (at.time_count < interface_time_limit) at.times[at.time_count++] = rtt_ms;
    at.flows[flow / 64] |= uint64_t{1} << (flow % 64);
    int8_t& slot = hop->at[flow];
    // A flow that met interface 0 and now meets 2 shows that the hop does not balance by flow. The
    // slot keeps 0, the first one met, while the flow bits of both interfaces are set.
    if (slot >= 0 && slot != found) hop->per_packet = true;
    if (slot < 0) slot = static_cast<int8_t>(found);
    return found;
}

void record_silence(MultipathGraph* graph, int ttl, int flow) {
    MultipathHop* hop = graph_hop(graph, ttl);
    if (!hop || flow < 0 || flow >= multipath_flow_limit) return;
    // A silence never replaces an answer: a flow sent several times at this hop may lose one probe
    // and have another answered.
    if (hop->at[flow] == flow_unprobed) hop->at[flow] = flow_silent;
}

// Whether flow's path ended at a hop before ttl.
static bool ended_before(const MultipathGraph& graph, int ttl, int flow) {
    for (int t = graph.first_ttl; t < ttl; t++) {
        int i = interface_of(graph, t, flow);
        // Code -1 is the time-exceeded answer of a router that the path goes on through; any other
        // code ends the path there.
        if (i >= 0 && find_hop(graph, t)->interfaces[i].code != -1) return true;
    }
    return false;
}

// Lists the interfaces of the hop before whose next hops must be told apart. Behind a per-packet
// hop a flow does not name its interface, so there, as behind a silent or absent hop, the single
// vertex -1 stands for all flows whose path has not ended.
int vertices_before(const MultipathGraph& graph, int ttl, int* vertices) {
    const MultipathHop* before = find_hop(graph, ttl - 1);
    int count = 0;
    if (before && !before->per_packet)
        for (int i = 0; i < before->interface_count; i++)
            if (before->interfaces[i].code == -1) vertices[count++] = i;
    if (count == 0) vertices[count++] = -1;
    return count;
}

bool flow_through(const MultipathGraph& graph, int ttl, int vertex, int flow) {
    return vertex >= 0 ? interface_of(graph, ttl - 1, flow) == vertex : !ended_before(graph, ttl, flow);
}

// Goes by the flow bits, not by at, so an interface that a flow met only on a later probe counts
// too.
int next_hops_seen(const MultipathGraph& graph, int ttl, int vertex) {
    const MultipathHop* hop = find_hop(graph, ttl);
    if (!hop) return 0;
    int seen = 0;
    for (int i = 0; i < hop->interface_count; i++) {
        bool reached = false;
        for (int f = 0; f < graph.flows && !reached; f++)
            reached = flow_reached(hop->interfaces[i], f) && flow_through(graph, ttl, vertex, f);
        seen += reached;
    }
    return seen;
}

static void plan_flow(RoundPlan* plan, int flow, int ttl, int probes_per_flow) {
    for (int n = 0; n < probes_per_flow && plan->count < round_probe_limit; n++) plan->probes[plan->count++] = {flow, ttl};
}

void plan_round(MultipathGraph* graph, int ttl, double confidence, int hops, int probes_per_flow, int flow_limit,
                RoundPlan* plan) {
    plan->count = 0;
    MultipathHop* hop = graph_hop(graph, ttl);
    if (!hop) return;
    int vertices[hop_interface_limit];
    int vertex_count = vertices_before(*graph, ttl, vertices);
    double bound = decision_bound(confidence, hops, vertex_count);
    // Flows answered at the hop before, over which a new flow spreads as the known ones did.
    int answered_before = 0;
    for (int f = 0; f < graph->flows; f++) answered_before += interface_of(*graph, ttl - 1, f) >= 0;
    // New flows to start: through the one vertex -1 each counts at once; through an
    // interface of the hop before, only the share of new flows that reach it will, and
    // the new flows serve every vertex, so the neediest one sets their number. They go
    // out at both hops at once, to learn their vertex and its next hop in one round.
    int fresh = 0;
    bool through_previous = false;
    for (int k = 0; k < vertex_count; k++) {
        int v = vertices[k];
        int through = 0, probed = 0;
        for (int f = 0; f < graph->flows; f++) {
            if (!flow_through(*graph, ttl, v, f)) continue;
            through++;
            // Silent flows count as probed, or a hop that answers nothing would have the same
            // flows planned again and again.
            probed += interface_of(*graph, ttl, f) != flow_unprobed;
        }
        int missing = probes_to_stop(next_hops_seen(*graph, ttl, v), bound) - probed;
        // Known flows not yet tried at this hop are used up before new ones are started.
        for (int f = 0; f < graph->flows && missing > 0; f++) {
            if (!flow_through(*graph, ttl, v, f) || interface_of(*graph, ttl, f) != flow_unprobed) continue;
            plan_flow(plan, f, ttl, probes_per_flow);
            missing--;
        }
        if (missing <= 0) continue;
        through_previous = through_previous || v >= 0;
        // Scales by the share of flows that reach the vertex, rounded up: 5 missing, with 4 of 10
        // answered flows through it, need (5 * 10 + 3) / 4 = 13 new flows.
        int needed = v >= 0 && through > 0 ? (missing * answered_before + through - 1) / through : missing;
        fresh = std::max(fresh, needed);
    }
    fresh = std::min(fresh, new_flows_per_round);
    for (int n = 0; n < fresh && graph->flows < flow_limit && graph->flows < multipath_flow_limit; n++) {
        // Flow numbers are handed out in sequence and never reused, so graph->flows is both the
        // next number and the bound of every loop over flows.
        int f = graph->flows++;
        if (through_previous) plan_flow(plan, f, ttl - 1, probes_per_flow);
        plan_flow(plan, f, ttl, probes_per_flow);
    }
    if (plan->count > 0) return;

    // Every vertex is done. Where the hop branched, the flows that reached it go out
    // once more: under per-flow balancing each meets its interface again, under
    // per-packet balancing some meet another one.
    if (hop->rechecked || hop->interface_count < 2) return;
    // Set before the probes go out, so the recheck happens once per hop. An interface it uncovers
    // can still make the next call plan more flows.
    hop->rechecked = true;
    int again = probes_to_stop(1, bound);
    for (int f = 0; f < graph->flows && again > 0; f++) {
        if (interface_of(*graph, ttl, f) < 0) continue;
        plan->probes[plan->count++] = {f, ttl};
        again--;
    }
}

// A silent hop does not end the paths, and a single interface that answered with code -1 keeps the
// trace going.
bool paths_end_at(const MultipathGraph& graph, int ttl) {
    const MultipathHop* hop = find_hop(graph, ttl);
    if (!hop || hop->interface_count == 0) return false;
    for (int i = 0; i < hop->interface_count; i++)
        if (hop->interfaces[i].code == -1) return false;
    return true;
}

// Links come out grouped by their near interface in rising order, which the caller relies on to
// gather the next hops of one interface into one line. At most room links are written.
int hop_links(const MultipathGraph& graph, int ttl, HopLink* links, int room) {
    const MultipathHop* hop = find_hop(graph, ttl);
    const MultipathHop* next = find_hop(graph, ttl + 1);
    int count = 0;
    if (!hop || !next) return 0;
    for (int i = 0; i < hop->interface_count; i++) {
        if (hop->interfaces[i].code != -1) continue;
        for (int j = 0; j < next->interface_count && count < room; j++) {
            bool linked = false;
            if (hop->per_packet) {
                // No flow can tell which interface leads where, so a link is certain only when the
                // next hop has a single interface.
                linked = next->interface_count == 1;
            } else {
                // One shared flow is enough: if flow 7 first met interface 1 here and reached
                // interface 0 at the next hop, the link is {1, 0}.
                for (int f = 0; f < graph.flows && !linked; f++)
                    linked = hop->at[f] == i && flow_reached(next->interfaces[j], f);
            }
            if (linked) links[count++] = {i, j};
        }
    }
    return count;
}

bool paths_branch_or_join(const MultipathGraph& graph, int ttl) {
    const MultipathHop* hop = find_hop(graph, ttl);
    const MultipathHop* next = find_hop(graph, ttl + 1);
    if (!hop || !next || hop->interface_count == 0 || next->interface_count == 0) return false;
    return hop->interface_count > 1 || next->interface_count > 1;
}

// Sorts times in place, so a caller that needs the order of arrival passes a copy. An even count
// takes the mean of the middle two: 1, 2, 4, 9 gives 3.
float median_ms(float* times, int count) {
    if (count <= 0) return 0;
    std::sort(times, times + count);
    return count % 2 ? times[count / 2] : (times[count / 2 - 1] + times[count / 2]) / 2;
}
