#include "probe/multipath_graph.h"

#include <math.h>

#include <algorithm>

#include "probe/multipath_rule.h"

// New flows one round may start for a vertex: enough to reach a rare vertex in a few
// rounds, few enough that a round stays a small burst.
static const int new_flows_per_round = 64;

MultipathHop& graph_hop(MultipathGraph& graph, int ttl) {
    size_t index = static_cast<size_t>(ttl - graph.first_ttl);
    if (graph.hops.size() <= index) graph.hops.resize(index + 1);
    return graph.hops[index];
}

static const MultipathHop* find_hop(const MultipathGraph& graph, int ttl) {
    if (ttl < graph.first_ttl) return nullptr;
    size_t index = static_cast<size_t>(ttl - graph.first_ttl);
    return index < graph.hops.size() ? &graph.hops[index] : nullptr;
}

int interface_of(const MultipathGraph& graph, int ttl, int flow) {
    const MultipathHop* hop = find_hop(graph, ttl);
    if (!hop || flow < 0 || static_cast<size_t>(flow) >= hop->at.size()) return flow_unprobed;
    return hop->at[flow];
}

static int& slot_of(MultipathHop& hop, int flow) {
    if (hop.at.size() <= static_cast<size_t>(flow)) hop.at.resize(flow + 1, flow_unprobed);
    return hop.at[flow];
}

int record_answer(MultipathGraph& graph, int ttl, int flow, const Address& address, float rtt_ms, int code, int seq,
                  const uint8_t* datagram, int length, int hop_limit) {
    MultipathHop& hop = graph_hop(graph, ttl);
    int found = -1;
    for (size_t i = 0; i < hop.interfaces.size() && found < 0; i++)
        if (address_equal(hop.interfaces[i].address, address) && hop.interfaces[i].address.family == address.family)
            found = static_cast<int>(i);
    if (found < 0) {
        MultipathInterface added;
        added.address = address;
        added.code = code;
        added.first_seq = seq;
        if (datagram && length > 0) added.datagram.assign(datagram, datagram + length);
        added.hop_limit = hop_limit;
        hop.interfaces.push_back(std::move(added));
        found = static_cast<int>(hop.interfaces.size() - 1);
    }
    MultipathInterface& at = hop.interfaces[found];
    at.rtts.push_back(rtt_ms);
    if (std::find(at.flows.begin(), at.flows.end(), flow) == at.flows.end()) at.flows.push_back(flow);
    int& slot = slot_of(hop, flow);
    if (slot >= 0 && slot != found) hop.per_packet = true;
    if (slot < 0) slot = found;
    return found;
}

void record_silence(MultipathGraph& graph, int ttl, int flow) {
    int& slot = slot_of(graph_hop(graph, ttl), flow);
    if (slot == flow_unprobed) slot = flow_silent;
}

// Whether flow's path ended at a hop before ttl.
static bool ended_before(const MultipathGraph& graph, int ttl, int flow) {
    for (int t = graph.first_ttl; t < ttl; t++) {
        int i = interface_of(graph, t, flow);
        if (i >= 0 && find_hop(graph, t)->interfaces[i].code != -1) return true;
    }
    return false;
}

std::vector<int> vertices_before(const MultipathGraph& graph, int ttl) {
    const MultipathHop* before = find_hop(graph, ttl - 1);
    std::vector<int> vertices;
    if (before && !before->per_packet)
        for (size_t i = 0; i < before->interfaces.size(); i++)
            if (before->interfaces[i].code == -1) vertices.push_back(static_cast<int>(i));
    if (vertices.empty()) vertices.push_back(-1);
    return vertices;
}

std::vector<int> flows_through(const MultipathGraph& graph, int ttl, int vertex) {
    std::vector<int> flows;
    for (int f = 0; f < graph.flows; f++) {
        if (vertex >= 0 ? interface_of(graph, ttl - 1, f) == vertex : !ended_before(graph, ttl, f)) flows.push_back(f);
    }
    return flows;
}

int next_hops_seen(const MultipathGraph& graph, int ttl, int vertex) {
    const MultipathHop* hop = find_hop(graph, ttl);
    if (!hop) return 0;
    std::vector<int> through = flows_through(graph, ttl, vertex);
    int seen = 0;
    for (const MultipathInterface& i : hop->interfaces) {
        bool reached = false;
        for (int f : i.flows) reached = reached || std::find(through.begin(), through.end(), f) != through.end();
        seen += reached;
    }
    return seen;
}

static void plan_flow(std::vector<PlannedProbe>* plan, int flow, int ttl, int probes_per_flow) {
    for (int n = 0; n < probes_per_flow; n++) plan->push_back({flow, ttl});
}

std::vector<PlannedProbe> plan_round(MultipathGraph& graph, int ttl, double confidence, int hops, int probes_per_flow,
                                     int flow_limit) {
    std::vector<PlannedProbe> plan;
    graph_hop(graph, ttl);
    std::vector<int> vertices = vertices_before(graph, ttl);
    double bound = decision_bound(confidence, hops, static_cast<int>(vertices.size()));
    // Flows answered at the hop before, over which a new flow spreads as the known ones did.
    int answered_before = 0;
    for (int v : vertices)
        if (v >= 0) answered_before += static_cast<int>(flows_through(graph, ttl, v).size());
    for (int v : vertices) {
        std::vector<int> through = flows_through(graph, ttl, v);
        int probed = 0;
        for (int f : through) probed += interface_of(graph, ttl, f) != flow_unprobed;
        int needed = probes_to_stop(next_hops_seen(graph, ttl, v), bound);
        int missing = needed - probed;
        for (int f : through) {
            if (missing <= 0) break;
            if (interface_of(graph, ttl, f) != flow_unprobed) continue;
            plan_flow(&plan, f, ttl, probes_per_flow);
            missing--;
        }
        if (missing <= 0) continue;
        // Too few flows are known to reach v: start new ones. Through the one vertex -1
        // each new flow counts at once; through an interface of the hop before, only the
        // share of new flows that reach it will, so more are sent, at both hops.
        int fresh = missing;
        if (v >= 0 && !through.empty())
            fresh = static_cast<int>(ceil(static_cast<double>(missing) * answered_before / through.size()));
        fresh = std::min(fresh, new_flows_per_round);
        for (int n = 0; n < fresh && graph.flows < flow_limit; n++) {
            int f = graph.flows++;
            if (v >= 0) plan_flow(&plan, f, ttl - 1, probes_per_flow);
            plan_flow(&plan, f, ttl, probes_per_flow);
        }
    }
    if (!plan.empty()) return plan;

    // Every vertex is done. Where the hop branched, the flows that reached it go out
    // once more: under per-flow balancing each meets its interface again, under
    // per-packet balancing some meet another one.
    MultipathHop& hop = graph_hop(graph, ttl);
    if (hop.rechecked || hop.interfaces.size() < 2) return plan;
    hop.rechecked = true;
    int again = probes_to_stop(1, bound);
    for (int f = 0; f < graph.flows && again > 0; f++) {
        if (interface_of(graph, ttl, f) < 0) continue;
        plan.push_back({f, ttl});
        again--;
    }
    return plan;
}

bool paths_end_at(const MultipathGraph& graph, int ttl) {
    const MultipathHop* hop = find_hop(graph, ttl);
    if (!hop || hop->interfaces.empty()) return false;
    for (const MultipathInterface& i : hop->interfaces)
        if (i.code == -1) return false;
    return true;
}

std::vector<std::pair<int, int>> hop_links(const MultipathGraph& graph, int ttl) {
    std::vector<std::pair<int, int>> links;
    const MultipathHop* hop = find_hop(graph, ttl);
    const MultipathHop* next = find_hop(graph, ttl + 1);
    if (!hop || !next) return links;
    if (hop->per_packet) {
        if (next->interfaces.size() != 1) return links;
        for (size_t i = 0; i < hop->interfaces.size(); i++)
            if (hop->interfaces[i].code == -1) links.push_back({static_cast<int>(i), 0});
        return links;
    }
    for (size_t j = 0; j < next->interfaces.size(); j++) {
        for (int f : next->interfaces[j].flows) {
            int i = interface_of(graph, ttl, f);
            if (i < 0 || hop->interfaces[i].code != -1) continue;
            std::pair<int, int> link{i, static_cast<int>(j)};
            if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(link);
        }
    }
    std::sort(links.begin(), links.end());
    return links;
}

bool paths_branch_or_join(const MultipathGraph& graph, int ttl) {
    const MultipathHop* hop = find_hop(graph, ttl);
    const MultipathHop* next = find_hop(graph, ttl + 1);
    if (!hop || !next || hop->interfaces.empty() || next->interfaces.empty()) return false;
    return hop->interfaces.size() > 1 || next->interfaces.size() > 1;
}

float median_ms(std::vector<float> times) {
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}
