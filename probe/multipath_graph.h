// The bookkeeping of multipath discovery (-D): the interfaces found at each hop, the
// flows that reached each of them, and from those the links between hops and the
// probes the next round needs. Pure: nothing here sends, reads or prints. Fixed-size
// records, as the rest of the run's state, so the tool needs no C++ runtime library.
#pragma once

#include <stdint.h>

#include "cli/address.h"
#include "probe/multipath_flow.h"
#include "report/answer_facts.h"

// Interfaces one hop holds; an answer from a further one is counted as silence.
inline constexpr int hop_interface_limit = 32;
// Hops a graph holds: every TTL a run may probe (max_ttl stays below 256).
inline constexpr int graph_hop_limit = 256;
// Times kept per interface for its median: the first ones answered.
inline constexpr int interface_time_limit = 32;
// Probes one round may plan.
inline constexpr int round_probe_limit = 2048;

// Interface numbers of a flow at a hop beyond the real ones (0 and up).
inline constexpr int flow_unprobed = -1;  // not sent at that hop yet
inline constexpr int flow_silent = -2;    // sent, never answered

// One interface (responder address) of a hop.
struct MultipathInterface {
    Address address;
    int code;        // the ReplyCode of its first answer: -1 time exceeded, else the path ends here
    int first_seq;   // the probe of its first answer
    uint64_t flows[multipath_flow_limit / 64];  // bit f: flow f reached it
    float times[interface_time_limit];          // the times of its first answers, in ms
    int time_count;
    uint8_t datagram[512];  // its first answer as received, for the pieces of its line
    int datagram_length;
    int hop_limit;          // the hop limit that answer arrived with (IPv6), -1 unknown
    ReplyFacts facts;       // how that answer arrived, as its report gives it
};

// One hop (TTL) of the graph.
struct MultipathHop {
    MultipathInterface interfaces[hop_interface_limit];  // in the order first answered
    int interface_count;
    int8_t at[multipath_flow_limit];  // per flow: its first interface here, flow_unprobed or flow_silent
    bool per_packet;  // one flow met two interfaces here
    bool rechecked;   // flows were sent here a second time to test for per-packet balancing
    int first_seq;    // the first probe sent at this hop, 0 before any
};

struct MultipathGraph {
    int first_ttl;
    int flows;       // flow numbers handed out: 0 to flows - 1
    int hop_count;   // hops begun: first_ttl to first_ttl + hop_count - 1
    MultipathHop hops[graph_hop_limit];
};

// One probe a round sends: flow at ttl.
struct PlannedProbe {
    int flow;
    int ttl;
};

// The probes of one round.
struct RoundPlan {
    PlannedProbe probes[round_probe_limit];
    int count;
};

// One link: interface from of a hop to interface to of the next hop.
struct HopLink {
    int from, to;
};

// Empties graph for a run whose first hop is first_ttl.
void clear_graph(MultipathGraph* graph, int first_ttl);

// The hop ttl of graph, begun (with those before it) when new; null beyond the graph's room.
MultipathHop* graph_hop(MultipathGraph* graph, int ttl);

// The hop ttl when it has begun, else null.
const MultipathHop* find_hop(const MultipathGraph& graph, int ttl);

// The interface of flow at ttl: its number, flow_unprobed or flow_silent.
int interface_of(const MultipathGraph& graph, int ttl, int flow);

// Whether flow reached interface i of hop (its first answer there or a later one).
bool flow_reached(const MultipathInterface& i, int flow);

// Files an answer from address to flow's probe seq at ttl, rtt_ms after its send;
// returns the interface's number, or -1 when the hop has no room for another. A flow
// already seen at another interface of the hop marks it per-packet. The datagram (at
// most 512 bytes of it) and hop limit are kept for a new interface.
int record_answer(MultipathGraph* graph, int ttl, int flow, const Address& address, float rtt_ms, int code, int seq,
                  const uint8_t* datagram = nullptr, int length = 0, int hop_limit = -1);

// Files that flow's probe at ttl drew no answer; an answer filed before stays.
void record_silence(MultipathGraph* graph, int ttl, int flow);

// Whether a round at ttl may send flow through vertex: for an interface of hop ttl - 1,
// whether the flow's first answer there came from it; for vertex -1 (the hop before is
// the first, silent or per-packet) whether the flow's path did not end before ttl.
bool flow_through(const MultipathGraph& graph, int ttl, int vertex, int flow);

// The vertices a round at ttl probes through, into vertices (room for
// hop_interface_limit), returning their count: the interfaces of hop ttl - 1 that
// passed the probes on, or the single vertex -1 (see flow_through).
int vertices_before(const MultipathGraph& graph, int ttl, int* vertices);

// The interfaces of hop ttl that the flows through vertex reached.
int next_hops_seen(const MultipathGraph& graph, int ttl, int vertex);

// Fills plan with the probes of the next round at ttl under the stopping rule at
// confidence, for a run that may probe hops hops, each flow sent probes_per_flow times:
// for each vertex that has not yet had probes_to_stop flows, its known flows not yet
// sent, then new ones (sent at ttl - 1 too, to learn which vertex they reach). Once every
// vertex is done and the hop has two interfaces or more, one more round sends flows again
// to test for per-packet balancing. An empty plan: the hop is done. New flows are
// numbered in graph, never beyond flow_limit.
void plan_round(MultipathGraph* graph, int ttl, double confidence, int hops, int probes_per_flow, int flow_limit,
                RoundPlan* plan);

// Whether the paths end at hop ttl: it has interfaces, and each of them ended the path
// (the destination, or an unreachable answer).
bool paths_end_at(const MultipathGraph& graph, int ttl);

// The links from interfaces of hop ttl to interfaces of hop ttl + 1 into links (room
// for room), in order of from, then to; returns their count. They are the ones the
// flows that reached both hops show. From a per-packet hop a flow tells nothing of
// where its next probe went: its links are drawn only when the next hop has a single
// interface, which every path through the hop then reaches.
int hop_links(const MultipathGraph& graph, int ttl, HopLink* links, int room);

// Whether the paths branch or join between hop ttl and ttl + 1: both have answers, and
// either has more than one interface.
bool paths_branch_or_join(const MultipathGraph& graph, int ttl);

// The median of count times (the mean of the middle two for an even count); 0 for none.
// Reorders times.
float median_ms(float* times, int count);
