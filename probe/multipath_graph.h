// The bookkeeping of multipath discovery (-D): the interfaces found at each hop, the
// flows that reached each of them, and from those the links between hops and the
// probes the next round needs. Pure: nothing here sends, reads or prints.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "cli/address.h"

// Interface numbers of a flow at a hop beyond the real ones (0 and up).
inline constexpr int flow_unprobed = -1;  // not sent at that hop yet
inline constexpr int flow_silent = -2;    // sent, never answered

// One interface (responder address) of a hop.
struct MultipathInterface {
    Address address;
    int code = 0;        // the ReplyCode of its first answer: -1 time exceeded, else the path ends here
    int first_seq = 0;   // the probe of its first answer
    std::vector<int> flows;   // the flows that reached it, in the order first seen, each once
    std::vector<float> rtts;  // the times of all its answers, in ms
    std::vector<uint8_t> datagram;  // its first answer as received, for the pieces of its line
    int hop_limit = -1;             // the hop limit that answer arrived with (IPv6), -1 unknown
};

// One hop (TTL) of the graph.
struct MultipathHop {
    std::vector<MultipathInterface> interfaces;  // in the order first answered
    std::vector<int> at;  // per flow number: its first interface here, flow_unprobed or flow_silent
    bool per_packet = false;  // one flow met two interfaces here
    bool rechecked = false;   // flows were sent here a second time to test for per-packet balancing
};

struct MultipathGraph {
    int first_ttl = 1;
    int flows = 0;  // flow numbers handed out: 0 to flows - 1
    std::vector<MultipathHop> hops;  // hops[ttl - first_ttl]
};

// One probe a round sends: flow at ttl.
struct PlannedProbe {
    int flow;
    int ttl;
};

// The hop ttl of graph, created (with those before it) when missing.
MultipathHop& graph_hop(MultipathGraph& graph, int ttl);

// The interface of flow at ttl: its number, flow_unprobed or flow_silent.
int interface_of(const MultipathGraph& graph, int ttl, int flow);

// Files an answer from address to flow's probe seq at ttl, rtt_ms after its send;
// returns the interface's number. A flow already seen at another interface of the hop
// marks it per-packet. The datagram and hop limit are kept for a new interface.
int record_answer(MultipathGraph& graph, int ttl, int flow, const Address& address, float rtt_ms, int code, int seq,
                  const uint8_t* datagram = nullptr, int length = 0, int hop_limit = -1);

// Files that flow's probe at ttl drew no answer; an answer filed before stays.
void record_silence(MultipathGraph& graph, int ttl, int flow);

// The flows that a round at ttl may send through vertex: for an interface of hop
// ttl - 1, the flows whose first answer there came from it; for vertex -1 (the hop
// before is the first, silent or per-packet) every flow whose path did not end before ttl.
std::vector<int> flows_through(const MultipathGraph& graph, int ttl, int vertex);

// The vertices a round at ttl probes through: the interfaces of hop ttl - 1 that
// passed the probes on, or the single vertex -1 (see flows_through).
std::vector<int> vertices_before(const MultipathGraph& graph, int ttl);

// The interfaces of hop ttl that the flows through vertex reached.
int next_hops_seen(const MultipathGraph& graph, int ttl, int vertex);

// The probes of the next round at ttl under the stopping rule at confidence, for a run
// that may probe hops hops, each flow sent probes_per_flow times: for each vertex that
// has not yet had probes_to_stop flows, its known flows not yet sent, then new ones
// (sent at ttl - 1 too, to learn which vertex they reach). Once every vertex is done
// and the hop has two interfaces or more, one more round sends flows again to test for
// per-packet balancing. Empty when the hop is done; new flows are numbered in graph,
// never beyond flow_limit.
std::vector<PlannedProbe> plan_round(MultipathGraph& graph, int ttl, double confidence, int hops, int probes_per_flow,
                                     int flow_limit);

// Whether the paths end at hop ttl: it has interfaces, and each of them ended the path
// (the destination, or an unreachable answer).
bool paths_end_at(const MultipathGraph& graph, int ttl);

// The links from interfaces of hop ttl to interfaces of hop ttl + 1 (pairs of interface
// numbers, in order), as the flows that reached both show them. From a per-packet hop
// a flow tells nothing of where its next probe went: its links are drawn only when the
// next hop has a single interface, which every path through the hop then reaches.
std::vector<std::pair<int, int>> hop_links(const MultipathGraph& graph, int ttl);

// Whether the paths branch or join between hop ttl and ttl + 1: either has more than
// one interface.
bool paths_branch_or_join(const MultipathGraph& graph, int ttl);

// The median of times (the mean of the middle two for an even count); 0 for none.
float median_ms(std::vector<float> times);
