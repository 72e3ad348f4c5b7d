// The one owner of the held events and the one place that hands them to the form.
//
// Events are kept in arrival order. Writing goes from the first kept event on and stops
// at a responder piece whose lookups have not finished, so a line waits for the lines
// before it and never for those after it; with nothing to wait for, an event is handed on
// at once, as without lookups. The main thread adds events; a lookup thread that finishes
// writes what it freed, for the text form (whose calls read nothing of the run that
// changes), while the JSON form, which reads the probe size and sequence of the run, is
// written from the main thread alone: at its next event and at the end.
#include "report/pending_lines.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "probe/interrupt.h"
#include "report/output_check.h"
#include "report/report.h"

namespace {

enum class Kind {
    mtu_line, hop_begin, mtu_note, answer, responder, origin, owner, named, origin_found, owner_found,
    mpls, time, tos_note, marker, next_hop_mtu, star, collected, unshown_marker, statistics, hop_end,
    hop_graph, links, per_packet, multipath_summary
};

// One event as it came. Texts up to 63 bytes are kept inline; longer ones, and the
// label stack, in memory of the event's own.
struct Event {
    Kind kind;
    int number;            // ttl, size, seq, tos or mtu, as the call had it
    float ms;
    bool flag;             // reverse_name, or collected's whole
    int packet_size;       // the run's probe size and sequence when the event came
    int sequence;
    char text[64];         // the answer's responder, the marker piece, a responder's address
    char* long_text;       // a responder's name, an origin or owner text
    char* whole_name;      // a responder's name before the cut
    const LookupEntry* entry;
    MplsStack* mpls;
    OriginNumbers* numbers;
    ReplyFacts facts;
    HopStatistics figures;
    HopGraph* graph;       // -D: a hop's graph, with all it points at, in one block of its own
    char** to;             // -D: the far ends of a links line, pointers and texts in one block
    int to_count;
    double confidence;     // -D: the summary's confidence
};

const Reporter* form = nullptr;  // the chosen form behind the held lines
// Set while this thread hands events on: a fatal error inside the form (the JSON
// document out of memory) ends the trace from there, with the lock already held.
thread_local bool writing_here = false;
Event* events = nullptr;
size_t first = 0, count = 0, room = 0;
bool holding = false;

// With the lock held: a run that cannot keep its events ends as a run that cannot keep
// its JSON document does.
[[noreturn]] void out_of_memory() {
    unlock_lookups();
    errno = ENOMEM;
    fail_errno("hopscan: malloc", 1);
}

// With the lock held: room for one more event at the end.
Event& add_event(Kind kind) {
    if (count == room) {
        size_t grown_room = room ? 2 * room : 256;
        Event* grown = static_cast<Event*>(realloc(events, grown_room * sizeof *events));
        if (!grown) out_of_memory();
        events = grown;
        room = grown_room;
    }
    Event& e = events[count++];
    memset(&e, 0, sizeof e);
    e.kind = kind;
    e.packet_size = state.packet_size;
    e.sequence = state.sequence;
    return e;
}

// With the lock held: memory for a copy, or the end of a run that cannot keep its events.
void* block_of(size_t size) {
    void* block = malloc(size);
    if (!block) out_of_memory();
    return block;
}

// With the lock held: graph and everything it points at in one block: the record, the
// interfaces, the links, the flow numbers, then the texts.
HopGraph* graph_copy(const HopGraph& graph) {
    size_t flows = 0, texts = 0;
    for (int i = 0; i < graph.interface_count; i++) {
        flows += static_cast<size_t>(graph.interfaces[i].flow_count);
        texts += strlen(graph.interfaces[i].from) + 1;
    }
    for (int i = 0; i < graph.link_count; i++) texts += strlen(graph.links[i].from) + strlen(graph.links[i].to) + 2;
    size_t size = sizeof(HopGraph) + graph.interface_count * sizeof(GraphInterface) +
                  graph.link_count * sizeof(GraphLink) + flows * sizeof(int) + texts;
    char* block = static_cast<char*>(block_of(size));
    HopGraph* copy = reinterpret_cast<HopGraph*>(block);
    GraphInterface* interfaces = reinterpret_cast<GraphInterface*>(block + sizeof(HopGraph));
    GraphLink* links = reinterpret_cast<GraphLink*>(interfaces + graph.interface_count);
    int* numbers = reinterpret_cast<int*>(links + graph.link_count);
    char* text = reinterpret_cast<char*>(numbers + flows);
    auto keep = [&text](const char* from) {
        char* kept = text;
        size_t n = strlen(from) + 1;
        memcpy(kept, from, n);
        text += n;
        return kept;
    };
    *copy = graph;
    copy->interfaces = interfaces;
    copy->links = links;
    for (int i = 0; i < graph.interface_count; i++) {
        interfaces[i] = graph.interfaces[i];
        memcpy(numbers, graph.interfaces[i].flows, graph.interfaces[i].flow_count * sizeof(int));
        interfaces[i].flows = numbers;
        numbers += graph.interfaces[i].flow_count;
        interfaces[i].from = keep(graph.interfaces[i].from);
    }
    for (int i = 0; i < graph.link_count; i++) links[i] = {keep(graph.links[i].from), keep(graph.links[i].to)};
    return copy;
}

// With the lock held: the count texts of to in one block, their pointers first.
char** texts_copy(const char* const* to, int count) {
    size_t texts = 0;
    for (int i = 0; i < count; i++) texts += strlen(to[i]) + 1;
    char* block = static_cast<char*>(block_of(count * sizeof(char*) + texts));
    char** pointers = reinterpret_cast<char**>(block);
    char* text = block + count * sizeof(char*);
    for (int i = 0; i < count; i++) {
        size_t n = strlen(to[i]) + 1;
        memcpy(text, to[i], n);
        pointers[i] = text;
        text += n;
    }
    return pointers;
}

char* copy_of(const char* text) {
    if (!text) return nullptr;
    char* copy = strdup(text);
    if (!copy) out_of_memory();
    return copy;
}

// Whether the part of a looked-up piece that e stands for has arrived.
bool arrived(const Event& e) {
    if (e.kind == Kind::named) return state.numeric || e.entry->result.name_done;
    if (e.kind == Kind::origin_found) return e.entry->result.origin_done;
    if (e.kind == Kind::owner_found) return e.entry->result.owner_done;
    return true;
}

// The parts of a looked-up responder piece. A part still missing (given up) is left
// out, and a name that did not arrive leaves the address alone.
void write_named(const LookupEntry& entry) {
    const LookupResult& r = entry.result;
    form->before_lookup();
    if (!state.numeric && r.name_done)
        form->responder(entry.address_text, r.name, r.reverse_name, r.whole_name);
    else
        form->responder(entry.address_text, nullptr, false, nullptr);
}

void write_origin(const LookupEntry& entry) {
    const LookupResult& r = entry.result;
    if (!r.origin_done) return;
    form->before_lookup();
    // What the exchange said goes out where it went out when it ran on this thread.
    fputs(r.origin_messages, stderr);
    form->origin(r.origin, r.origin_numbers);
}

void write_owner(const LookupEntry& entry) {
    if (!entry.result.owner_done) return;
    form->before_lookup();
    form->owner(entry.result.owner);
}

void write_event(const Event& e) {
    switch (e.kind) {
    case Kind::mtu_line: form->mtu_line(e.number); break;
    case Kind::hop_begin: form->hop_begin(e.number); break;
    case Kind::mtu_note: form->mtu_note(e.number); break;
    case Kind::answer: form->answer(e.number, e.text, e.ms, e.facts); break;
    case Kind::responder: form->responder(e.text, e.long_text, e.flag, e.whole_name); break;
    case Kind::origin: form->origin(e.long_text, *e.numbers); break;
    case Kind::owner: form->owner(e.long_text); break;
    case Kind::named: write_named(*e.entry); break;
    case Kind::origin_found: write_origin(*e.entry); break;
    case Kind::owner_found: write_owner(*e.entry); break;
    case Kind::mpls: form->mpls(*e.mpls); break;
    case Kind::time: form->time(e.ms); break;
    case Kind::tos_note: form->tos_note(e.number); break;
    case Kind::marker: form->marker(e.text); break;
    case Kind::next_hop_mtu: form->next_hop_mtu(e.number); break;
    case Kind::star: form->star(e.number); break;
    case Kind::collected: form->collected(e.flag); break;
    case Kind::unshown_marker: form->unshown_marker(e.text); break;
    case Kind::statistics: form->statistics(e.figures); break;
    case Kind::hop_end: form->hop_end(); break;
    case Kind::hop_graph: form->hop_graph(*e.graph); break;
    case Kind::links: form->links(e.number, e.text, e.to, e.to_count); break;
    case Kind::per_packet: form->per_packet(e.number); break;
    case Kind::multipath_summary: form->multipath_summary(e.confidence, e.number); break;
    }
}

// Whether a lookup thread must leave e to the main thread: a piece with messages for
// standard error, which the main thread writes too (the verbose dump), line by line.
bool for_main_thread(const Event& e) {
    return e.kind == Kind::origin_found && e.entry->result.origin_messages[0] != '\0';
}

// With the lock held: hands on the kept events up to the first that waits, or all of
// them when given_up (a missing part then stays out); a lookup thread (on_main false)
// stops before an event for the main thread. The JSON form sees the run's probe size
// and sequence as they were when each event came.
void write_ready(bool given_up, bool on_main = true) {
    writing_here = true;
    while (first < count) {
        Event& e = events[first];
        if (!given_up && !arrived(e)) {
            form->before_lookup();  // what the line holds so far goes out meanwhile
            writing_here = false;
            return;
        }
        if (!on_main && for_main_thread(e)) {
            writing_here = false;
            return;
        }
        if (state.json_output) {
            const int size = state.packet_size, sequence = state.sequence;
            state.packet_size = e.packet_size;
            state.sequence = e.sequence;
            write_event(e);
            state.packet_size = size;
            state.sequence = sequence;
        } else {
            write_event(e);
        }
        free(e.long_text);
        free(e.whole_name);
        free(e.mpls);
        free(e.numbers);
        free(e.graph);
        free(e.to);
        first++;
    }
    first = count = 0;
    writing_here = false;
}

// Runs on a lookup thread with the lock held (or on the main thread when no thread
// could be started); a lookup thread keeps its write errors for the main thread.
void lookup_finished() {
    if (!state.json_output) write_ready(false, false);
}

// An ending SIGINT: the kept events go out with what their lookups found, then the
// process dies by the signal, as it did by the default action.
void end_on_interrupt() {
    lock_lookups();
    write_ready(true);
    unlock_lookups();
    check_output();
    end_process_by_signal(SIGINT);
}

// With the lock held, on the main thread: the event just added, and all it frees.
void added() {
    write_ready(false);
    unlock_lookups();
    if (ending_interrupt_came()) end_on_interrupt();
}

Event& new_event(Kind kind) {
    if (ending_interrupt_came()) end_on_interrupt();
    lock_lookups();
    return add_event(kind);
}

void held_begin_trace(const TraceStart& start) { form->begin_trace(start); }

void held_mtu_line(int mtu) {
    new_event(Kind::mtu_line).number = mtu;
    added();
}

void held_hop_begin(int ttl) {
    new_event(Kind::hop_begin).number = ttl;
    added();
}

void held_mtu_note(int size) {
    new_event(Kind::mtu_note).number = size;
    added();
}

void held_answer(int seq, const char* from, float rtt_ms, const ReplyFacts& facts) {
    Event& e = new_event(Kind::answer);
    e.number = seq;
    e.ms = rtt_ms;
    e.facts = facts;
    snprintf(e.text, sizeof e.text, "%s", from);
    added();
}

void held_responder(const char* address, const char* name, bool reverse_name, const char* whole_name) {
    Event& e = new_event(Kind::responder);
    snprintf(e.text, sizeof e.text, "%s", address);
    e.long_text = copy_of(name);
    e.whole_name = copy_of(whole_name);
    e.flag = reverse_name;
    added();
}

void held_origin(const char* text, const OriginNumbers& numbers) {
    Event& e = new_event(Kind::origin);
    e.long_text = copy_of(text);
    e.numbers = static_cast<OriginNumbers*>(block_of(sizeof numbers));
    *e.numbers = numbers;
    added();
}

void held_owner(const char* text) {
    new_event(Kind::owner).long_text = copy_of(text);
    added();
}

// A lookup waits on its thread, not here.
void held_before_lookup() {}

void held_mpls(const MplsStack& stack) {
    Event& e = new_event(Kind::mpls);
    e.mpls = static_cast<MplsStack*>(block_of(sizeof stack));
    *e.mpls = stack;
    added();
}

void held_time(float ms) {
    new_event(Kind::time).ms = ms;
    added();
}

void held_tos_note(int tos) {
    new_event(Kind::tos_note).number = tos;
    added();
}

void held_marker(const char* piece) {
    Event& e = new_event(Kind::marker);
    snprintf(e.text, sizeof e.text, "%s", piece);
    added();
}

void held_next_hop_mtu(int mtu) {
    new_event(Kind::next_hop_mtu).number = mtu;
    added();
}

void held_star(int seq) {
    new_event(Kind::star).number = seq;
    added();
}

void held_collected(bool whole) {
    new_event(Kind::collected).flag = whole;
    added();
}

void held_unshown_marker(const char* piece) {
    Event& e = new_event(Kind::unshown_marker);
    snprintf(e.text, sizeof e.text, "%s", piece);
    added();
}

void held_statistics(const HopStatistics& figures) {
    new_event(Kind::statistics).figures = figures;
    added();
}

void held_hop_end() {
    new_event(Kind::hop_end);
    added();
}

void held_hop_graph(const HopGraph& graph) {
    Event& e = new_event(Kind::hop_graph);
    e.graph = graph_copy(graph);
    added();
}

void held_links(int ttl, const char* from, const char* const* to, int count) {
    Event& e = new_event(Kind::links);
    e.number = ttl;
    snprintf(e.text, sizeof e.text, "%s", from);
    e.to = texts_copy(to, count);
    e.to_count = count;
    added();
}

void held_per_packet(int ttl) {
    new_event(Kind::per_packet).number = ttl;
    added();
}

void held_multipath_summary(double confidence, int probes_sent) {
    Event& e = new_event(Kind::multipath_summary);
    e.confidence = confidence;
    e.number = probes_sent;
    added();
}

// Every line is written before the trace's end is: the main thread waits for the
// lookups the kept lines show, with SIGINT let through. A SIGINT meanwhile: an ending
// one writes what there is and ends the process; a first one (the handler was
// installed) ends the whois exchange the lines wait for, if they wait for one, and is
// used up either way: there is no hop left to give up.
void held_end(TraceEnd reason, int status, const char* message) {
    if (writing_here) {
        // A fatal error of the form itself: nothing more can be handed on.
        holding = false;
        form->end(reason, status, message);
        return;
    }
    if (reason == TraceEnd::interrupted) {
        // A signal ends the run (-j): the kept lines go out with what has arrived.
        lock_lookups();
        write_ready(true);
        holding = false;
        form->end(reason, status, message);
        unlock_lookups();
        return;
    }
    // Blocked outside the wait, so that none comes between a look at the flags and it.
    sigset_t interrupt, outside;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigaddset(&interrupt, SIGTERM);
    sigaddset(&interrupt, SIGHUP);
    sigprocmask(SIG_BLOCK, &interrupt, &outside);
    sigset_t waiting = outside;
    sigdelset(&waiting, SIGINT);
    const int interrupts = state.interrupt_count;
    lock_lookups();
    write_ready(false);
    while (first < count) {
        unlock_lookups();
        if (ending_interrupt_came()) end_on_interrupt();
        if (state.ending_signal) {
            // -j: SIGTERM, SIGHUP or a second SIGINT while the lines wait, as in end_trace.
            sigprocmask(SIG_SETMASK, &outside, nullptr);
            lock_lookups();
            write_ready(true);
            holding = false;
            form->end(TraceEnd::interrupted, 128 + state.ending_signal, nullptr);
            unlock_lookups();
            check_output();
            end_process_by_signal(state.ending_signal);
        }
        if (state.interrupt_count != interrupts) {
            lookups_take_interrupt(interrupts);
            state.interrupt_count = interrupts;
        }
        await_lookup(&waiting);
        lock_lookups();
        write_ready(false);
    }
    holding = false;
    form->end(reason, status, message);
    unlock_lookups();
    sigprocmask(SIG_SETMASK, &outside, nullptr);
}

const Reporter held_reporter = {
    .begin_trace = held_begin_trace,
    .mtu_line = held_mtu_line,
    .hop_begin = held_hop_begin,
    .mtu_note = held_mtu_note,
    .answer = held_answer,
    .responder = held_responder,
    .origin = held_origin,
    .owner = held_owner,
    .before_lookup = held_before_lookup,
    .mpls = held_mpls,
    .time = held_time,
    .tos_note = held_tos_note,
    .marker = held_marker,
    .next_hop_mtu = held_next_hop_mtu,
    .star = held_star,
    .collected = held_collected,
    .unshown_marker = held_unshown_marker,
    .statistics = held_statistics,
    .hop_graph = held_hop_graph,
    .hop_end = held_hop_end,
    .links = held_links,
    .per_packet = held_per_packet,
    .multipath_summary = held_multipath_summary,
    .end = held_end,
};

}  // namespace

void hold_lines_for_lookups() {
    if (holding) return;
    form = report;
    report = &held_reporter;
    holding = true;
    set_lookup_hook(lookup_finished);
    end_interrupts_through_lines();
}

bool lines_held() { return holding; }

void report_looked_up(const LookupEntry* entry) {
    // Each part waits for its own lookup, so what has arrived shows while the rest is
    // looked up: the address (and name) before a whois exchange, as before.
    new_event(Kind::named).entry = entry;
    added();
    if (state.as_lookup) {
        new_event(Kind::origin_found).entry = entry;
        added();
    }
    if (state.owner_lookup) {
        new_event(Kind::owner_found).entry = entry;
        added();
    }
}

bool lookups_take_interrupt(int before) {
    if (!holding || state.interrupt_count == before) return false;
    lock_lookups();
    const bool taken = first < count && events[first].kind == Kind::origin_found && !arrived(events[first]) &&
                       cancel_origin(events[first].entry);
    unlock_lookups();
    if (taken) state.interrupt_count = before;
    return taken;
}
