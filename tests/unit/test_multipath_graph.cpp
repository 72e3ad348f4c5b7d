// The bookkeeping of -D: answers filed per hop and flow, per-packet balancing, the
// links the flows show; and the rounds it plans, run against simulated balanced
// networks until it stops, which must find every interface and link and invent none.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "probe/multipath_graph.h"
#include "probe/multipath_rule.h"

namespace {

Address node(int n) {
    Address a{};
    a.family = AF_INET;
    a.bytes[0] = 198;
    a.bytes[1] = 18;
    a.bytes[3] = static_cast<uint8_t>(n);
    return a;
}

int node_of(const Address& a) { return a.bytes[3]; }

// A graph of its own for each test: the records are large, as the run's are.
std::unique_ptr<MultipathGraph> fresh_graph(int first_ttl, int flows) {
    auto g = std::make_unique<MultipathGraph>();
    clear_graph(g.get(), first_ttl);
    g->flows = flows;
    return g;
}

std::vector<std::pair<int, int>> links_of(const MultipathGraph& g, int ttl) {
    HopLink links[hop_interface_limit * hop_interface_limit];
    int count = hop_links(g, ttl, links, hop_interface_limit * hop_interface_limit);
    std::vector<std::pair<int, int>> pairs;
    for (int k = 0; k < count; k++) pairs.push_back({links[k].from, links[k].to});
    return pairs;
}

std::vector<int> flows_of(const MultipathGraph& g, const MultipathInterface& i) {
    std::vector<int> flows;
    for (int f = 0; f < g.flows; f++)
        if (flow_reached(i, f)) flows.push_back(f);
    return flows;
}

TEST(MultipathGraph, AnswersFileInterfacesInTheOrderFirstSeenAndFlowsOnce) {
    auto g = fresh_graph(3, 3);
    EXPECT_EQ(record_answer(g.get(), 3, 0, node(2), 1.0f, -1, 10), 0);
    EXPECT_EQ(record_answer(g.get(), 3, 1, node(1), 3.0f, -1, 11), 1);
    EXPECT_EQ(record_answer(g.get(), 3, 2, node(2), 2.0f, -1, 12), 0);
    EXPECT_EQ(record_answer(g.get(), 3, 0, node(2), 5.0f, -1, 13), 0);  // the same flow again, same interface
    record_silence(g.get(), 3, 1);  // an answer filed before stays
    const MultipathHop& hop = *find_hop(*g, 3);
    EXPECT_EQ(flows_of(*g, hop.interfaces[0]), (std::vector<int>{0, 2}));
    EXPECT_EQ(hop.interfaces[0].first_seq, 10);
    float times[interface_time_limit];
    memcpy(times, hop.interfaces[0].times, sizeof times);
    EXPECT_EQ(median_ms(times, hop.interfaces[0].time_count), 2.0f) << "the median of 1, 2 and 5";
    float even[] = {10.0f, 1.0f, 4.0f, 2.0f};
    EXPECT_EQ(median_ms(even, 4), 3.0f) << "an even count takes the middle two";
    EXPECT_FALSE(hop.per_packet);
    EXPECT_EQ(interface_of(*g, 3, 1), 1);
    EXPECT_EQ(interface_of(*g, 4, 1), flow_unprobed);
    EXPECT_EQ(interface_of(*g, 2, 1), flow_unprobed) << "before the first hop";
    record_answer(g.get(), 3, 1, node(2), 1.0f, -1, 14);
    EXPECT_TRUE(find_hop(*g, 3)->per_packet) << "flow 1 met two interfaces";
    EXPECT_EQ(interface_of(*g, 3, 1), 1) << "a flow keeps its first interface";
}

TEST(MultipathGraph, AHopFullOfInterfacesCountsAFurtherOneAsSilence) {
    auto g = fresh_graph(1, hop_interface_limit + 1);
    for (int f = 0; f < hop_interface_limit; f++) EXPECT_EQ(record_answer(g.get(), 1, f, node(f + 1), 1, -1, 1), f);
    EXPECT_EQ(record_answer(g.get(), 1, hop_interface_limit, node(200), 1, -1, 1), -1);
    EXPECT_EQ(interface_of(*g, 1, hop_interface_limit), flow_silent);
    EXPECT_EQ(find_hop(*g, 1)->interface_count, hop_interface_limit);
}

TEST(MultipathGraph, LinksFollowTheFlowsAndAPerPacketHopDrawsNoMesh) {
    // Hop 1: A; hop 2: B, C; hop 3: D, E. Flows 0, 1 go A-B-D, flows 2, 3 A-C-E.
    auto g = fresh_graph(1, 4);
    for (int f = 0; f < 4; f++) {
        record_answer(g.get(), 1, f, node(1), 1, -1, 1);
        record_answer(g.get(), 2, f, node(f < 2 ? 2 : 3), 1, -1, 1);
        record_answer(g.get(), 3, f, node(f < 2 ? 4 : 5), 1, -1, 1);
    }
    EXPECT_EQ(links_of(*g, 1), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
    EXPECT_EQ(links_of(*g, 2), (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
    EXPECT_TRUE(paths_branch_or_join(*g, 1));
    EXPECT_TRUE(paths_branch_or_join(*g, 2));
    EXPECT_TRUE(links_of(*g, 3).empty()) << "no hop 4";

    // The same flows, but hop 2 balanced per packet: where a probe to hop 3 went is not
    // known from the hop 2 answer of its flow, so no link leaves hop 2.
    record_answer(g.get(), 2, 0, node(3), 1, -1, 1);
    ASSERT_TRUE(find_hop(*g, 2)->per_packet);
    EXPECT_TRUE(links_of(*g, 2).empty());
    EXPECT_EQ(links_of(*g, 1), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}})) << "links into it stay";
    // With a single interface behind it, every branch reaches that one.
    auto joined = std::make_unique<MultipathGraph>(*g);
    joined->hop_count = 2;
    for (int f = 0; f < 4; f++) record_answer(joined.get(), 3, f, node(6), 1, -1, 1);
    EXPECT_EQ(links_of(*joined, 2), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
}

TEST(MultipathGraph, APathEndsWhereEveryInterfaceOfAHopEndedIt) {
    auto g = fresh_graph(1, 2);
    record_answer(g.get(), 1, 0, node(9), 1, 4, 1);  // the destination
    record_answer(g.get(), 1, 1, node(2), 1, -1, 2);
    EXPECT_FALSE(paths_end_at(*g, 1));
    int vertices[hop_interface_limit];
    ASSERT_EQ(vertices_before(*g, 2, vertices), 1) << "only the interface that passed probes on";
    EXPECT_EQ(vertices[0], 1);
    EXPECT_FALSE(flow_through(*g, 2, 1, 0));
    EXPECT_TRUE(flow_through(*g, 2, 1, 1));
    EXPECT_FALSE(flow_through(*g, 2, -1, 0)) << "its path ended at the destination";
    record_answer(g.get(), 2, 1, node(9), 1, 2, 3);  // host unreachable
    EXPECT_TRUE(paths_end_at(*g, 2));
    EXPECT_FALSE(paths_end_at(*g, 3)) << "a hop without answers ends nothing";
    EXPECT_EQ(links_of(*g, 1), (std::vector<std::pair<int, int>>{{1, 0}}));
}

// A simulated network: node 0 is the first router, the last node the destination; out
// lists each node's next hops. A hash balancer picks by flow and seed, a per-packet one
// at random for every probe.
struct Lab {
    const char* name;
    int nodes;
    std::vector<std::vector<int>> out;
    std::set<int> per_packet;
};

struct Network {
    const Lab& lab;
    uint32_t seed;
    std::mt19937 packets;

    int next(int at, int flow) {
        const std::vector<int>& ways = lab.out[at];
        if (ways.size() == 1) return ways[0];
        if (lab.per_packet.count(at)) return ways[packets() % ways.size()];
        uint32_t h = seed ^ (static_cast<uint32_t>(at) * 0x9e3779b9u) ^ (static_cast<uint32_t>(flow) * 0x85ebca6bu);
        h ^= h >> 15;
        h *= 0x2c1b3c6du;
        h ^= h >> 12;
        h *= 0x297a2d39u;
        h ^= h >> 15;
        return ways[h % ways.size()];
    }
    // The node that answers flow's probe at ttl, and its ReplyCode.
    std::pair<int, int> answer(int flow, int ttl) {
        int at = 0;
        for (int t = 1; t < ttl && at != lab.nodes - 1; t++) at = next(at, flow);
        return {at, at == lab.nodes - 1 ? 4 : -1};
    }
};

// The hops of every path (ttl to nodes) and the links (ttl, from, to).
void expected(const Lab& lab, int at, int ttl, std::map<int, std::set<int>>* hops, std::set<std::tuple<int, int, int>>* links) {
    (*hops)[ttl].insert(at);
    if (at == lab.nodes - 1) return;
    for (int n : lab.out[at]) {
        links->insert({ttl, at, n});
        expected(lab, n, ttl + 1, hops, links);
    }
}

struct Outcome {
    bool complete;
    bool invented;
    bool per_packet_seen;
    int probes;
};

Outcome discover(const Lab& lab, uint32_t seed, int hops) {
    Network net{lab, seed, std::mt19937(seed)};
    static MultipathGraph g;
    static RoundPlan plan;
    clear_graph(&g, 1);
    Outcome outcome{true, false, false, 0};
    int last = 1;
    for (int ttl = 1; ttl <= hops; ttl++) {
        last = ttl;
        for (int round = 0; round < 48; round++) {
            plan_round(&g, ttl, multipath_confidence, hops, 1, multipath_flow_limit, &plan);
            if (plan.count == 0) break;
            for (int k = 0; k < plan.count; k++) {
                const PlannedProbe& p = plan.probes[k];
                auto [at, code] = net.answer(p.flow, p.ttl);
                record_answer(&g, p.ttl, p.flow, node(at), 1, code, 1);
                outcome.probes++;
            }
        }
        if (paths_end_at(g, ttl)) break;
    }
    std::map<int, std::set<int>> want_hops;
    std::set<std::tuple<int, int, int>> want_links;
    expected(lab, 0, 1, &want_hops, &want_links);
    std::set<std::tuple<int, int, int>> drawn;
    for (int ttl = 1; ttl <= last; ttl++) {
        const MultipathHop& hop = *find_hop(g, ttl);
        outcome.per_packet_seen = outcome.per_packet_seen || hop.per_packet;
        std::set<int> found;
        for (int i = 0; i < hop.interface_count; i++) found.insert(node_of(hop.interfaces[i].address));
        if (found != want_hops[ttl]) outcome.complete = false;
        if (ttl < last) {
            for (auto [i, j] : links_of(g, ttl))
                drawn.insert({ttl, node_of(hop.interfaces[i].address), node_of(find_hop(g, ttl + 1)->interfaces[j].address)});
        }
    }
    if (static_cast<int>(want_hops.size()) != last) outcome.complete = false;
    for (const auto& link : drawn)
        if (!want_links.count(link)) outcome.invented = true;
    // Links out of a per-packet hop towards several interfaces are not known, by design.
    for (const auto& [ttl, from, to] : want_links) {
        bool unknowable = find_hop(g, ttl)->per_packet && want_hops[ttl + 1].size() > 1;
        if (!unknowable && !drawn.count({ttl, from, to})) outcome.complete = false;
    }
    return outcome;
}

// Node numbers: 0 the first router, the last one the destination.
const Lab labs[] = {
    {"two-way diamond", 5, {{1, 2}, {3}, {3}, {4}}, {}},
    {"four-way hop", 7, {{1, 2, 3, 4}, {5}, {5}, {5}, {5}, {6}}, {}},
    {"two diamonds in a row", 8, {{1, 2}, {3}, {3}, {4, 5}, {6}, {6}, {7}}, {}},
    {"unequal branches", 6, {{1, 2}, {4}, {3}, {4}, {5}}, {}},
    {"meshed diamond", 7, {{1, 2}, {3, 4}, {3, 4}, {5}, {5}, {6}}, {}},
    {"per-packet diamond", 5, {{1, 2}, {3}, {3}, {4}}, {0}},
};

TEST(MultipathDiscovery, EveryLabIsFoundWholeAtTheConfidenceAndNoLinkIsInvented) {
    const int runs = 200;
    for (const Lab& lab : labs) {
        SCOPED_TRACE(lab.name);
        int complete = 0, per_packet = 0;
        for (int run = 0; run < runs; run++) {
            Outcome o = discover(lab, 0x5eed0000u + static_cast<uint32_t>(run) * 7919u, 64);
            complete += o.complete;
            per_packet += o.per_packet_seen;
            ASSERT_FALSE(o.invented) << "run " << run << " drew a link that does not exist";
        }
        // The rule promises 95 %; the split bound keeps misses far rarer than that.
        EXPECT_GE(complete, runs * 95 / 100);
        if (lab.per_packet.empty())
            EXPECT_EQ(per_packet, 0) << "per-flow balancing is never taken for per-packet";
        else
            EXPECT_GE(per_packet, runs * 95 / 100) << "per-packet balancing is reported";
    }
}

TEST(MultipathDiscovery, ALinearPathCostsTheRulesProbesAtEachHopAndNoMore) {
    const Lab line{"line", 4, {{1}, {2}, {3}}, {}};
    Outcome o = discover(line, 1, 64);
    EXPECT_TRUE(o.complete);
    // 12 flows at hop 1 (one decision of a 64-hop run), the same 12 again at hops 2 to 4.
    EXPECT_EQ(o.probes, 4 * probes_to_stop(1, decision_bound(multipath_confidence, 64, 1)));
}

}  // namespace
