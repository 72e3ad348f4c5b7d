// The results of a trace, reported as events: a hop begins, a probe is answered or
// silent, an MTU note or line, the statistics, a hop ends, the trace ends. One table
// of calls is chosen at start-up: the hop lines as text (the default), or one JSON
// document written when the run ends (-j). Callers never ask which one serves them.
#pragma once

#include <stdint.h>

#include "report/answer_facts.h"

// Entries of an MPLS label stack object kept per answer: the most the 512-byte
// receive area can hold behind the object header.
inline constexpr int mpls_entry_limit = 88;

// One entry of an RFC 4950 label stack.
struct MplsEntry {
    uint32_t label;
    uint32_t exp;
    uint32_t s;    // bottom-of-stack flag
    uint32_t ttl;
};

// What the extension of one time-exceeded answer says, and what its line shows.
struct MplsStack {
    int count;              // entries of an incoming label stack object; 0 for none
    MplsEntry entries[mpls_entry_limit];
    bool label_shown;       // the first entry differs from the pair shown last: the line shows it
    bool more_labels;       // the object is 12 bytes or longer: the line says " More labels"
};

// The delay figures of one hop, as computed for its statistics piece.
struct HopStatistics {
    float minimum, average, spread, maximum;  // spread: root of the sum of squares over answered
    double deviation;  // the population standard deviation of the answered times
    int answered, sent;
    double answered_percent;
};

// What start-up keeps to itself and the document names.
struct TraceStart {
    int protocol;       // probe protocol number
    int tos;            // type of service of the probes
    unsigned gateways;  // loose-source-route gateways, in state.lsrr_option from byte 3
};

// Why a trace ended; end_trace reports every end after the banner line.
enum class TraceEnd {
    reached,      // the destination answered and a stop rule ended the trace
    unreachable,  // a stop rule on unreachable answers
    max_ttl,      // the last TTL was traced (parallel mode: the destination's line not printed)
    silent,       // the -a stop
    check,        // check mode (-$)
    error,        // a fatal error after the banner line
    interrupted,  // -j: SIGTERM, SIGHUP or a second SIGINT; the process then ends by that signal
};

// One interface of a hop found by multipath discovery (-D).
struct GraphInterface {
    const char* from;   // its address as text
    const int* flows;   // the flow numbers that reached it
    int flow_count;
    float rtt_ms;       // the median of their times
};

// One link from an interface of a hop to one of the next hop, addresses as text.
struct GraphLink {
    const char* from;
    const char* to;
};

// What multipath discovery knows of one hop beyond its line.
struct HopGraph {
    const GraphInterface* interfaces;  // in the order of the hop's answers
    int interface_count;
    const GraphLink* links;            // to the next hop
    int link_count;
    bool per_packet;                   // one flow met two interfaces of this hop
};

// The calls of one form. Texts are given as printed; null where a call allows it.
struct Reporter {
    // The banner line has been printed: the trace begins.
    void (*begin_trace)(const TraceStart& start);
    // The MTU=%d line before a hop: a size found by the interface search or asked for.
    void (*mtu_line)(int mtu);
    // A hop line begins with the hop number.
    void (*hop_begin)(int ttl);
    // A send refused as too big stepped the size down to size: the " MTU=%d" note.
    void (*mtu_note)(int size);
    // Probe seq was answered by the address from (text), rtt_ms after its send, by a
    // datagram that arrived as facts says. The pieces of the answer follow, then the
    // next probe, the hop's end or the trace's end.
    void (*answer)(int seq, const char* from, float rtt_ms, const ReplyFacts& facts);
    // The responder piece: address, and the shown name (null with -n); reverse_name
    // says whether that name came from a reverse lookup rather than being the address;
    // whole_name is that name before the cut to 49 characters (null with -n).
    void (*responder)(const char* address, const char* name, bool reverse_name, const char* whole_name);
    // The origin piece of -A (text as printed, and the origin numbers found), and the
    // owner piece of -O.
    void (*origin)(const char* text, const OriginNumbers& numbers);
    void (*owner)(const char* text);
    // What is on the line so far goes out before a lookup that may wait long.
    void (*before_lookup)();
    // The label stack of a time-exceeded answer that carries an extension.
    void (*mpls)(const MplsStack& stack);
    // The time piece of the answer (not given with -Q).
    void (*time)(float ms);
    // The TOS note: the answer shows a TOS that differs from the one seen last.
    void (*tos_note)(int tos);
    // A marker piece as printed, with its leading blank (" !H", " !M=1400").
    void (*marker)(const char* piece);
    // The next-hop MTU field of a fragmentation-needed answer under -M.
    void (*next_hop_mtu)(int mtu);
    // Probe seq drew no answer: the " *" piece.
    void (*star)(int seq);
    // Parallel mode, before each probe's answer or star: whether the probe was collected
    // to its end (its reply read, or its whole wait passed without one; false when the
    // collection stopped first, so that a reply it may have had was never read).
    void (*collected)(bool whole);
    // Parallel mode: the marker of the answer, which its line does not show.
    void (*unshown_marker)(const char* piece);
    // The statistics piece of -Q.
    void (*statistics)(const HopStatistics& figures);
    // Multipath discovery: the graph of the hop whose answers were just reported,
    // before its line ends.
    void (*hop_graph)(const HopGraph& graph);
    // The hop line ends.
    void (*hop_end)();
    // Multipath discovery, after every hop line: the links from hop ttl to hop ttl + 1
    // where the paths branch or join, from one interface to each of count others.
    void (*links)(int ttl, const char* from, const char* const* to, int count);
    // Multipath discovery, after the links: hop ttl is balanced per packet.
    void (*per_packet)(int ttl);
    // Multipath discovery: the trace-wide confidence and the probes the run sent.
    void (*multipath_summary)(double confidence, int probes_sent);
    // The trace ends with reason and status; message says why for TraceEnd::error.
    void (*end)(TraceEnd reason, int status, const char* message);
};

// The form in use; the text form until choose_reporter says otherwise.
extern const Reporter* report;

// Chooses the form once at start-up: the JSON document when json, else the text.
void choose_reporter(bool json);

// The banner line is out: reports the beginning of the trace. From here on every end
// of the process goes through end_trace.
void begin_trace(const TraceStart& start);

// Reports the end of the trace (in check mode every end but an error or an interruption
// is TraceEnd::check) and ends the process with status, or for TraceEnd::interrupted by
// the signal that asked for it. message: the error's text, for TraceEnd::error.
[[noreturn]] void end_trace(TraceEnd reason, int status, const char* message = nullptr);

// True between begin_trace and the end of the process.
bool trace_begun();
