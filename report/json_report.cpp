// The JSON form: each event adds to the document in memory, and the end of the trace
// writes it whole. Nothing goes to standard output before that, so the hop lines'
// flushes have nothing to do here; standard error carries what it carries in text form.
#include "report/json_report.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "probe/multipath_graph.h"
#include "report/json_text.h"
#include "report/output_check.h"

namespace {

// The names of a responder, as far as they were looked up. A text is "null" in the
// document while its flag is false.
struct Naming {
    char from[64];  // the address as text, of either family
    bool has_name, has_origin, has_owner;
    char name[1025];  // the whole name, not cut as on the line
    char origin[128];
    OriginNumbers origins;
    char owner[4 * 255 + 1];
};

// One answered probe while its pieces arrive.
struct AnswerRecord {
    Naming naming;
    float rtt_ms;
    ReplyFacts facts;
    char marker[64];   // the marker piece without its leading blank; empty for none
    int tos;           // the TOS of the note; -1 for no note
    int next_hop_mtu;  // -1 for none
    MplsStack mpls;
};

// What an interface of a multipath hop takes from the answer that named it.
struct InterfaceNames {
    Naming naming;
    char marker[64];
};

// Sizes a send refused as too big stepped down to, before one probe left: at most one
// per plateau below the first.
constexpr int step_limit = 12;

struct Collected {
    JsonText doc;
    bool mtu_line_pending;  // an MTU=%d line stands before the next hop
    bool hop_open;
    int probes_in_hop;
    int hops;
    bool probe_open;  // an answer whose pieces may still come
    int seq;
    AnswerRecord answer;
    int steps[step_limit];
    int step_count;
    // Notes of sends before any hop line: parallel mode sends every probe first.
    int early_steps[step_limit];
    int early_step_count;
    bool has_stats;
    HopStatistics stats;
    Naming last_named;  // the responder last named on the hop line
    int next_collected;    // parallel mode: 1 or 0 for the next probe piece; -1 outside parallel mode
    int answer_collected;  // the same, kept for the answer whose pieces arrive
    timespec began;     // the monotonic clock when the trace began, right before its first probe
    // Multipath discovery (-D): the names and markers of the hop's answers, in order,
    // which its interfaces take; the hop's graph members; the run's summary.
    InterfaceNames hop_names[hop_interface_limit];
    int hop_name_count;
    JsonText hop_graph;
    bool has_summary;
    double confidence;
    int probes_sent;
};

Collected c;

void copy_text(char* to, size_t room, const char* text) { snprintf(to, room, "%s", text ? text : ""); }

// Memory for the document ran out: a fatal error like any other after the banner.
void check_memory() {
    if (c.doc.failed) {
        errno = ENOMEM;
        fail_errno("hopscan: malloc", 1);
    }
}

void write_steps() {
    if (c.step_count == 0) return;
    json_raw(&c.doc, ", \"mtu_steps\": [");
    for (int i = 0; i < c.step_count; i++) {
        if (i) json_raw(&c.doc, ", ");
        json_int(&c.doc, c.steps[i]);
    }
    json_raw(&c.doc, "]");
    c.step_count = 0;
}

// Opens the element of probe seq: {"seq": N[, "collected": B][, "mtu_steps": [...]], "answer": 
void open_probe_element(int seq, int collected = -1) {
    json_raw(&c.doc, c.probes_in_hop++ ? ",\n      {" : "\n      {");
    json_key(&c.doc, "seq");
    json_int(&c.doc, seq);
    if (collected >= 0) {
        json_raw(&c.doc, ", \"collected\": ");
        json_bool(&c.doc, collected);
    }
    write_steps();
    json_raw(&c.doc, ", \"answer\": ");
}

void write_answer(const AnswerRecord& a) {
    json_raw(&c.doc, "{");
    json_key(&c.doc, "from");
    json_string(&c.doc, a.naming.from);
    json_raw(&c.doc, ", ");
    json_key(&c.doc, "name");
    json_string(&c.doc, a.naming.has_name ? a.naming.name : nullptr);
    json_raw(&c.doc, ", ");
    json_key(&c.doc, "rtt_ms");
    json_fixed3(&c.doc, a.rtt_ms);
    json_raw(&c.doc, ", \"reply_ttl\": ");
    if (a.facts.ttl < 0)
        json_raw(&c.doc, "null");
    else
        json_int(&c.doc, a.facts.ttl);
    json_raw(&c.doc, ", \"icmp\": ");
    if (a.facts.icmp_type < 0) {
        json_raw(&c.doc, "null");
    } else {
        json_raw(&c.doc, "{\"type\": ");
        json_int(&c.doc, a.facts.icmp_type);
        json_raw(&c.doc, ", \"code\": ");
        json_int(&c.doc, a.facts.icmp_code);
        json_raw(&c.doc, "}");
    }
    json_raw(&c.doc, ", ");
    json_key(&c.doc, "marker");
    json_string(&c.doc, a.marker[0] ? a.marker : nullptr);
    json_raw(&c.doc, ", ");
    json_key(&c.doc, "tos");
    if (a.tos < 0)
        json_raw(&c.doc, "null");
    else
        json_int(&c.doc, a.tos);
    json_raw(&c.doc, ", \"mpls\": [");
    for (int i = 0; i < a.mpls.count; i++) {
        const MplsEntry& e = a.mpls.entries[i];
        char entry[96];
        snprintf(entry, sizeof entry, "%s{\"label\": %u, \"exp\": %u, \"s\": %u, \"ttl\": %u}", i ? ", " : "",
                 e.label, e.exp, e.s, e.ttl);
        json_raw(&c.doc, entry);
    }
    json_raw(&c.doc, "]");
    if (a.mpls.more_labels) json_raw(&c.doc, ", \"more_labels\": true");
    json_raw(&c.doc, ", ");
    json_key(&c.doc, "origin");
    json_string(&c.doc, a.naming.has_origin ? a.naming.origin : nullptr);
    json_raw(&c.doc, ", \"origins\": ");
    if (a.naming.has_origin) {
        json_raw(&c.doc, "[");
        for (int i = 0; i < a.naming.origins.count; i++) {
            if (i) json_raw(&c.doc, ", ");
            json_int(&c.doc, a.naming.origins.numbers[i]);
        }
        json_raw(&c.doc, "]");
    } else {
        json_raw(&c.doc, "null");
    }
    json_raw(&c.doc, ", ");
    json_key(&c.doc, "owner");
    json_string(&c.doc, a.naming.has_owner ? a.naming.owner : nullptr);
    if (a.next_hop_mtu >= 0) {
        json_raw(&c.doc, ", ");
        json_key(&c.doc, "next_hop_mtu");
        json_int(&c.doc, a.next_hop_mtu);
    }
    json_raw(&c.doc, "}");
}

// Writes the answer whose pieces have all come.
void finish_probe() {
    if (!c.probe_open) return;
    c.probe_open = false;
    open_probe_element(c.seq, c.answer_collected);
    write_answer(c.answer);
    json_raw(&c.doc, "}");
    if (state.multipath && c.hop_name_count < static_cast<int>(sizeof c.hop_names / sizeof c.hop_names[0])) {
        InterfaceNames& names = c.hop_names[c.hop_name_count++];
        names.naming = c.answer.naming;
        copy_text(names.marker, sizeof names.marker, c.answer.marker);
    }
}

// The probes' protocol by name: the kinds the tool builds itself, else the protocol
// table's name for the number (null when it has none).
const char* protocol_name(int protocol) {
    if (state.syn_port) return "tcp";
    if (protocol == IPPROTO_UDP) return "udp";
    if (state.ipv6 && protocol == IPPROTO_ICMPV6) return "icmpv6";  // ICMPv6 echo requests
    if (!state.ipv6 && protocol == IPPROTO_ICMP) return "icmp";
    const protoent* entry = getprotobynumber(protocol);
    return entry ? entry->p_name : nullptr;
}

void json_begin_trace(const TraceStart& start) {
    json_release(&c.doc);  // a document begun before in this process gives its memory back
    json_release(&c.hop_graph);
    c = Collected{};
    c.next_collected = c.answer_collected = -1;
    clock_gettime(CLOCK_MONOTONIC, &c.began);
    JsonText* d = &c.doc;
    json_raw(d, "{\n  ");
    json_key(d, "hopscan");
    json_string(d, hopscan_version);
    json_raw(d, ",\n  \"schema_version\": 2");
    json_raw(d, ",\n  \"destination\": {");
    json_key(d, "name");
    json_string(d, state.destination_name);
    json_raw(d, ", ");
    json_key(d, "address");
    char destination[INET6_ADDRSTRLEN];
    if (state.ipv6)
        inet_ntop(AF_INET6, &state.destination6.sin6_addr, destination, sizeof destination);
    else
        snprintf(destination, sizeof destination, "%s", inet_ntoa(state.destination.sin_addr));
    json_string(d, destination);
    json_raw(d, "},\n  ");
    json_key(d, "family");
    json_string(d, state.ipv6 ? "ipv6" : "ipv4");
    json_raw(d, ", ");
    json_key(d, "source");
    char source[INET6_ADDRSTRLEN];
    const void* source_bytes = state.ipv6 ? static_cast<const void*>(&state.source6) : &state.source4;
    static const in6_addr unknown{};
    bool known = state.ipv6 ? memcmp(&state.source6, &unknown, sizeof unknown) != 0 : state.source4.s_addr != 0;
    json_string(d, known && inet_ntop(state.ipv6 ? AF_INET6 : AF_INET, source_bytes, source, sizeof source)
                       ? source
                       : nullptr);
    json_raw(d, ",\n  ");

    timeval now;
    gettimeofday(&now, nullptr);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char started[64];
    size_t n = strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(started + n, sizeof started - n, ".%06ldZ", static_cast<long>(now.tv_usec));
    json_key(d, "started");
    json_string(d, started);

    json_raw(d, ",\n  \"probe\": {");
    json_key(d, "protocol");
    json_string(d, protocol_name(start.protocol));
    json_raw(d, ", \"protocol_number\": ");
    json_int(d, start.protocol);
    if (state.syn_port) {
        json_raw(d, ", \"syn_port\": ");
        json_int(d, state.syn_port);
    }
    json_raw(d, ", \"packet_size\": ");
    json_int(d, state.packet_size);
    json_raw(d, ", \"first_ttl\": ");
    json_int(d, settings.start_ttl);
    json_raw(d, ", \"max_ttl\": ");
    json_int(d, settings.max_ttl);
    json_raw(d, ",\n            \"probes_per_hop\": ");
    json_int(d, settings.nprobes);
    json_raw(d, ", \"wait_s\": ");
    json_number(d, settings.wait);
    json_raw(d, ", \"port\": ");
    json_int(d, state.syn_port ? state.syn_port : settings.port);
    json_raw(d, ", \"parallel\": ");
    json_bool(d, state.spray_mode);
    json_raw(d, ", \"tos\": ");
    json_int(d, start.tos);
    json_raw(d, ",\n            \"source\": ");
    json_string(d, state.src_addr);
    json_raw(d, ", \"gateways\": [");
    for (unsigned g = 0; g < start.gateways; g++) {
        in_addr gateway;
        memcpy(&gateway, state.lsrr_option + 3 + 4 * g, 4);
        if (g) json_raw(d, ", ");
        json_string(d, inet_ntoa(gateway));
    }
    json_raw(d, "], \"path_mtu_discovery\": ");
    json_bool(d, state.mtu_discovery);
    json_raw(d, ", \"statistics\": ");
    json_bool(d, state.packet_stats);
    json_raw(d, ", \"check\": ");
    json_bool(d, state.check_mode);
    // Present only with -F, so that a document without it stays as it was.
    if (state.flow_stable) json_raw(d, ", \"flow_stable\": true");
    json_raw(d, "},\n  \"hops\": [");
    check_memory();
}

void json_mtu_line(int) { c.mtu_line_pending = true; }

void json_hop_begin(int ttl) {
    json_raw(&c.doc, c.hops++ ? ",\n    {" : "\n    {");
    json_key(&c.doc, "ttl");
    json_int(&c.doc, ttl);
    if (state.mtu_discovery) {
        json_raw(&c.doc, ", \"mtu\": ");
        json_int(&c.doc, state.packet_size);
        json_raw(&c.doc, ", \"mtu_changed\": ");
        json_bool(&c.doc, c.mtu_line_pending);
    }
    json_raw(&c.doc, ", \"probes\": [");
    c.mtu_line_pending = false;
    c.hop_open = true;
    c.probes_in_hop = 0;
    c.has_stats = false;
    c.last_named = Naming{};
    c.hop_name_count = 0;
    json_release(&c.hop_graph);
    check_memory();
}

void json_mtu_note(int size) {
    if (!c.hop_open) {
        if (c.early_step_count < step_limit) c.early_steps[c.early_step_count++] = size;
        return;
    }
    finish_probe();  // the note belongs to the probe now being sent
    if (c.step_count < step_limit) c.steps[c.step_count++] = size;
}

void json_answer(int seq, const char* from, float rtt_ms, const ReplyFacts& facts) {
    finish_probe();
    c.probe_open = true;
    c.seq = seq;
    c.answer_collected = c.next_collected;
    c.next_collected = -1;
    AnswerRecord& a = c.answer;
    a.rtt_ms = rtt_ms;
    a.facts = facts;
    a.marker[0] = '\0';
    a.tos = -1;
    a.next_hop_mtu = -1;
    a.mpls.count = 0;
    a.mpls.more_labels = false;
    // A responder the line does not name again is the one it named last: its names hold.
    if (strcmp(from, c.last_named.from) == 0 && from[0])
        a.naming = c.last_named;
    else
        a.naming = Naming{};
    copy_text(a.naming.from, sizeof a.naming.from, from);
    check_memory();
}

void json_responder(const char*, const char* name, bool reverse_name, const char* whole_name) {
    Naming& n = c.answer.naming;
    n.has_name = name && reverse_name;
    copy_text(n.name, sizeof n.name, n.has_name ? (whole_name ? whole_name : name) : "");
    n.has_origin = n.has_owner = false;
    c.last_named = n;
}

void json_origin(const char* text, const OriginNumbers& numbers) {
    Naming& n = c.answer.naming;
    n.has_origin = true;
    copy_text(n.origin, sizeof n.origin, text);
    n.origins = numbers;
    if (n.origins.count < 0) n.origins.count = 0;
    if (n.origins.count > origin_number_limit) n.origins.count = origin_number_limit;
    c.last_named = n;
}

void json_owner(const char* text) {
    Naming& n = c.answer.naming;
    n.has_owner = true;
    copy_text(n.owner, sizeof n.owner, text);
    c.last_named = n;
}

void json_before_lookup() {}

void json_mpls(const MplsStack& stack) { c.answer.mpls = stack; }

void json_time(float) {}  // the answer carries its time, with or without the time piece

void json_tos_note(int tos) { c.answer.tos = tos; }

void json_marker(const char* piece) {
    while (*piece == ' ') piece++;
    copy_text(c.answer.marker, sizeof c.answer.marker, piece);
}

void json_next_hop_mtu(int mtu) { c.answer.next_hop_mtu = mtu; }

void json_star(int seq) {
    finish_probe();
    open_probe_element(seq, c.next_collected);
    c.next_collected = -1;
    json_raw(&c.doc, "null}");
    check_memory();
}

void json_collected(bool whole) { c.next_collected = whole ? 1 : 0; }

void json_statistics(const HopStatistics& figures) {
    finish_probe();
    c.has_stats = true;
    c.stats = figures;
}

void close_hop() {
    finish_probe();
    if (c.step_count > 0) {
        // The trace ended while a probe was being sent smaller and smaller: the line
        // shows its notes and nothing else.
        open_probe_element(state.sequence);
        json_raw(&c.doc, "null, \"cut\": true}");
    }
    json_raw(&c.doc, c.probes_in_hop ? "\n    ]" : "]");
    if (c.has_stats) {
        const HopStatistics& s = c.stats;
        json_raw(&c.doc, ",\n     \"stats\": {\"min_ms\": ");
        json_fixed3(&c.doc, s.minimum);
        json_raw(&c.doc, ", \"avg_ms\": ");
        json_fixed3(&c.doc, s.average);
        json_raw(&c.doc, ", \"spread_ms\": ");
        json_fixed3(&c.doc, s.spread);
        json_raw(&c.doc, ", \"stddev_ms\": ");
        json_fixed3(&c.doc, s.deviation);
        json_raw(&c.doc, ", \"max_ms\": ");
        json_fixed3(&c.doc, s.maximum);
        json_raw(&c.doc, ", \"answered\": ");
        json_int(&c.doc, s.answered);
        json_raw(&c.doc, ", \"sent\": ");
        json_int(&c.doc, s.sent);
        json_raw(&c.doc, ", \"loss_pct\": ");
        json_fixed3(&c.doc, s.sent > 0 ? 100.0 * (s.sent - s.answered) / s.sent : 0.0);
        json_raw(&c.doc, "}");
    }
    if (c.hop_graph.length > 0) json_raw(&c.doc, c.hop_graph.data);
    json_release(&c.hop_graph);
    json_raw(&c.doc, "}");
    c.hop_open = false;
}

// The graph members of the hop, kept until the hop closes behind its probes:
// "interfaces", "links" and "per_packet".
void json_hop_graph(const HopGraph& graph) {
    finish_probe();
    JsonText* g = &c.hop_graph;
    json_release(g);
    json_raw(g, ",\n     \"interfaces\": [");
    for (int i = 0; i < graph.interface_count; i++) {
        const GraphInterface& at = graph.interfaces[i];
        const InterfaceNames* names = i < c.hop_name_count ? &c.hop_names[i] : nullptr;
        json_raw(g, i ? ",\n       {" : "\n       {");
        json_key(g, "from");
        json_string(g, at.from);
        json_raw(g, ", ");
        json_key(g, "name");
        json_string(g, names && names->naming.has_name ? names->naming.name : nullptr);
        json_raw(g, ", \"flows\": [");
        for (int f = 0; f < at.flow_count; f++) {
            if (f) json_raw(g, ", ");
            json_int(g, at.flows[f]);
        }
        json_raw(g, "], ");
        json_key(g, "rtt_ms");
        json_fixed3(g, at.rtt_ms);
        json_raw(g, ", ");
        json_key(g, "marker");
        json_string(g, names && names->marker[0] ? names->marker : nullptr);
        json_raw(g, "}");
    }
    json_raw(g, graph.interface_count ? "\n     ],\n     \"links\": [" : "],\n     \"links\": [");
    for (int i = 0; i < graph.link_count; i++) {
        json_raw(g, i ? ", {" : "{");
        json_key(g, "from");
        json_string(g, graph.links[i].from);
        json_raw(g, ", ");
        json_key(g, "to");
        json_string(g, graph.links[i].to);
        json_raw(g, "}");
    }
    json_raw(g, "], \"per_packet\": ");
    json_bool(g, graph.per_packet);
    if (g->failed) {
        c.doc.failed = true;
        check_memory();
    }
}

void json_links(int, const char*, const char* const*, int) {}  // each hop carries its own

void json_per_packet(int) {}  // each hop says it in "per_packet"

void json_multipath_summary(double confidence, int probes_sent) {
    c.has_summary = true;
    c.confidence = confidence;
    c.probes_sent = probes_sent;
}

void json_hop_end() {
    close_hop();
    check_memory();
}

const char* reason_name(TraceEnd reason) {
    switch (reason) {
    case TraceEnd::reached: return "reached";
    case TraceEnd::unreachable: return "unreachable";
    case TraceEnd::max_ttl: return "max_ttl";
    case TraceEnd::silent: return "silent";
    case TraceEnd::check: return "check";
    case TraceEnd::interrupted: return "interrupted";
    case TraceEnd::error: break;
    }
    return "error";
}

// The message as printed, without its line terminator and the blanks around it.
void write_message(JsonText* d, const char* message) {
    size_t length = strlen(message);
    size_t terminator = strlen(state.LineTerminator);
    if (terminator > 0 && length >= terminator && memcmp(message + length - terminator, state.LineTerminator,
                                                          terminator) == 0)
        length -= terminator;
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == ' ')) length--;
    while (length > 0 && (*message == ' ' || *message == '\n')) {
        message++;
        length--;
    }
    json_string_bytes(d, message, length);
}

void write_end(JsonText* d, TraceEnd reason, int status, const char* message) {
    json_raw(d, "\"end\": {");
    json_key(d, "reason");
    json_string(d, reason_name(reason));
    json_raw(d, ", \"status\": ");
    json_int(d, status);
    if (reason == TraceEnd::error) {
        json_raw(d, ", \"message\": ");
        write_message(d, message ? message : "");
    }
    json_raw(d, "}\n}\n");
}

// The trace's length and, with -M, the path MTU it ended with: the size the next probe
// would have had, a smaller one a router asked for last included.
void write_summary(JsonText* d) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double seconds = static_cast<double>(now.tv_sec - c.began.tv_sec) + (now.tv_nsec - c.began.tv_nsec) / 1e9;
    json_key(d, "duration_s");
    json_fixed6(d, seconds < 0 ? 0.0 : seconds);
    json_raw(d, ", ");
    json_key(d, "path_mtu");
    if (state.mtu_discovery)
        json_int(d, state.pending_mtu ? state.pending_mtu : state.packet_size);
    else
        json_raw(d, "null");
    json_raw(d, ",\n  ");
}

void json_end(TraceEnd reason, int status, const char* message) {
    if (c.hop_open) close_hop();
    json_raw(&c.doc, c.hops ? "\n  ],\n  " : "],\n  ");
    if (c.early_step_count > 0) {
        json_raw(&c.doc, "\"mtu_steps\": [");
        for (int i = 0; i < c.early_step_count; i++) {
            if (i) json_raw(&c.doc, ", ");
            json_int(&c.doc, c.early_steps[i]);
        }
        json_raw(&c.doc, "],\n  ");
    }
    write_summary(&c.doc);
    if (c.has_summary) {
        char summary[96];
        snprintf(summary, sizeof summary, "\"multipath\": {\"confidence\": %.2f, \"probes_sent\": %d},\n  ",
                 c.confidence, c.probes_sent);
        json_raw(&c.doc, summary);
    }
    write_end(&c.doc, reason, status, message);
    if (c.doc.failed) {
        // No memory for the whole document: what can still be said, from the stack.
        // A message is at most 511 bytes, each escaped into at most 6.
        static char room[8192];
        JsonText small{room, 0, sizeof room, false, true};
        json_raw(&small, "{\n  \"hopscan\": ");
        json_string(&small, hopscan_version);
        json_raw(&small, ",\n  \"schema_version\": 2,\n  \"hops\": [],\n  ");
        write_summary(&small);
        write_end(&small, reason, status, message);
        fwrite(small.data, 1, small.length, stdout);
    } else {
        fwrite(c.doc.data, 1, c.doc.length, stdout);
    }
    check_output();
}

}  // namespace

const Reporter json_reporter = {
    .begin_trace = json_begin_trace,
    .mtu_line = json_mtu_line,
    .hop_begin = json_hop_begin,
    .mtu_note = json_mtu_note,
    .answer = json_answer,
    .responder = json_responder,
    .origin = json_origin,
    .owner = json_owner,
    .before_lookup = json_before_lookup,
    .mpls = json_mpls,
    .time = json_time,
    .tos_note = json_tos_note,
    .marker = json_marker,
    .next_hop_mtu = json_next_hop_mtu,
    .star = json_star,
    .collected = json_collected,
    .unshown_marker = json_marker,
    .statistics = json_statistics,
    .hop_graph = json_hop_graph,
    .hop_end = json_hop_end,
    .links = json_links,
    .per_packet = json_per_packet,
    .multipath_summary = json_multipath_summary,
    .end = json_end,
};
