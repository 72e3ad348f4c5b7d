// The bookkeeping of -D: answers filed per hop and flow, per-packet balancing, the
// links the flows show; and the rounds it plans, run against simulated balanced
// networks until it stops, which must find every interface and link and invent none.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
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

TEST(MultipathGraph, AnswersFileInterfacesInTheOrderFirstSeenAndFlowsOnce) {
    MultipathGraph g;
    g.first_ttl = 3;
    g.flows = 3;
    EXPECT_EQ(record_answer(g, 3, 0, node(2), 1.0f, -1, 10), 0);
    EXPECT_EQ(record_answer(g, 3, 1, node(1), 3.0f, -1, 11), 1);
    EXPECT_EQ(record_answer(g, 3, 2, node(2), 2.0f, -1, 12), 0);
    EXPECT_EQ(record_answer(g, 3, 0, node(2), 5.0f, -1, 13), 0);  // the same flow again, same interface
    record_silence(g, 3, 1);  // an answer filed before stays
    const MultipathHop& hop = graph_hop(g, 3);
    EXPECT_EQ(hop.interfaces[0].flows, (std::vector<int>{0, 2}));
    EXPECT_EQ(hop.interfaces[0].first_seq, 10);
    EXPECT_EQ(median_ms(hop.interfaces[0].rtts), 2.0f) << "the median of 1, 2 and 5";
    EXPECT_EQ(median_ms({10.0f, 1.0f, 4.0f, 2.0f}), 3.0f) << "an even count takes the middle two";
    EXPECT_FALSE(hop.per_packet);
    EXPECT_EQ(interface_of(g, 3, 1), 1);
    EXPECT_EQ(interface_of(g, 4, 1), flow_unprobed);
    EXPECT_EQ(interface_of(g, 2, 1), flow_unprobed) << "before the first hop";
    record_answer(g, 3, 1, node(2), 1.0f, -1, 14);
    EXPECT_TRUE(graph_hop(g, 3).per_packet) << "flow 1 met two interfaces";
    EXPECT_EQ(interface_of(g, 3, 1), 1) << "a flow keeps its first interface";
}

TEST(MultipathGraph, LinksFollowTheFlowsAndAPerPacketHopDrawsNoMesh) {
    // Hop 1: A; hop 2: B, C; hop 3: D, E. Flows 0, 1 go A-B-D, flows 2, 3 A-C-E.
    MultipathGraph g;
    g.flows = 4;
    for (int f = 0; f < 4; f++) {
        record_answer(g, 1, f, node(1), 1, -1, 1);
        record_answer(g, 2, f, node(f < 2 ? 2 : 3), 1, -1, 1);
        record_answer(g, 3, f, node(f < 2 ? 4 : 5), 1, -1, 1);
    }
    EXPECT_EQ(hop_links(g, 1), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
    EXPECT_EQ(hop_links(g, 2), (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
    EXPECT_TRUE(paths_branch_or_join(g, 1));
    EXPECT_TRUE(paths_branch_or_join(g, 2));
    EXPECT_TRUE(hop_links(g, 3).empty()) << "no hop 4";

    // The same flows, but hop 2 balanced per packet: where a probe to hop 3 went is not
    // known from the hop 2 answer of its flow, so no link leaves hop 2.
    record_answer(g, 2, 0, node(3), 1, -1, 1);
    ASSERT_TRUE(graph_hop(g, 2).per_packet);
    EXPECT_TRUE(hop_links(g, 2).empty());
    EXPECT_EQ(hop_links(g, 1), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}})) << "links into it stay";
    // With a single interface behind it, every branch reaches that one.
    MultipathGraph joined = g;
    joined.hops[2] = MultipathHop{};
    for (int f = 0; f < 4; f++) record_answer(joined, 3, f, node(6), 1, -1, 1);
    EXPECT_EQ(hop_links(joined, 2), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
}

TEST(MultipathGraph, APathEndsWhereEveryInterfaceOfAHopEndedIt) {
    MultipathGraph g;
    g.flows = 2;
    record_answer(g, 1, 0, node(9), 1, 4, 1);  // the destination
    record_answer(g, 1, 1, node(2), 1, -1, 2);
    EXPECT_FALSE(paths_end_at(g, 1));
    EXPECT_EQ(vertices_before(g, 2), std::vector<int>{1}) << "only the interface that passed probes on";
    EXPECT_EQ(flows_through(g, 2, 1), std::vector<int>{1});
    record_answer(g, 2, 1, node(9), 1, 2, 3);  // host unreachable
    EXPECT_TRUE(paths_end_at(g, 2));
    EXPECT_FALSE(paths_end_at(g, 3)) << "a hop without answers ends nothing";
    EXPECT_TRUE(hop_links(g, 1).size() == 1 && hop_links(g, 1)[0] == std::make_pair(1, 0));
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
    MultipathGraph g;
    Outcome outcome{true, false, false, 0};
    int last = 1;
    for (int ttl = 1; ttl <= hops; ttl++) {
        last = ttl;
        for (int round = 0; round < 48; round++) {
            std::vector<PlannedProbe> plan = plan_round(g, ttl, multipath_confidence, hops, 1, 1024);
            if (plan.empty()) break;
            for (const PlannedProbe& p : plan) {
                auto [at, code] = net.answer(p.flow, p.ttl);
                record_answer(g, p.ttl, p.flow, node(at), 1, code, 1);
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
        const MultipathHop& hop = graph_hop(g, ttl);
        outcome.per_packet_seen = outcome.per_packet_seen || hop.per_packet;
        std::set<int> found;
        for (const MultipathInterface& i : hop.interfaces) found.insert(node_of(i.address));
        if (found != want_hops[ttl]) outcome.complete = false;
        if (ttl < last) {
            for (auto [i, j] : hop_links(g, ttl))
                drawn.insert({ttl, node_of(hop.interfaces[i].address), node_of(graph_hop(g, ttl + 1).interfaces[j].address)});
        }
    }
    if (static_cast<int>(want_hops.size()) != last) outcome.complete = false;
    for (const auto& link : drawn)
        if (!want_links.count(link)) outcome.invented = true;
    // Links out of a per-packet hop towards several interfaces are not known, by design.
    for (const auto& [ttl, from, to] : want_links) {
        bool unknowable = graph_hop(g, ttl).per_packet && want_hops[ttl + 1].size() > 1;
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
