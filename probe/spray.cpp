#include "probe/spray.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "cli/fail.h"
#include "cli/family.h"
#include "cli/run_records.h"
#include "cli/wire.h"
#include "hopinfo/hop_address.h"
#include "probe/flow_probe.h"
#include "probe/interrupt.h"
#include "probe/probe_packet.h"
#include "probe/timing.h"
#include "reply/await.h"
#include "reply/match.h"
#include "reply/match6.h"
#include "reply/stamps.h"
#include "report/pending_lines.h"
#include "report/report.h"

static const int spray_records = sizeof state.spray / sizeof state.spray[0];

// The reply slots of ttl: nprobes ints, laid out per probed TTL from start_ttl on.
// Start-up keeps max_ttl x nprobes below 512, so every probed TTL has room.
static int* reply_slots(uint32_t ttl) {
    if (ttl < settings.start_ttl || ttl > settings.max_ttl) return nullptr;
    size_t first = static_cast<size_t>(ttl - settings.start_ttl) * settings.nprobes;
    if (first + settings.nprobes > sizeof state.rtn / sizeof state.rtn[0]) return nullptr;
    return state.rtn + first;
}

bool spray_collection_done(uint32_t answered_ttls, int lowest_unreach_ttl, uint32_t first_ttl) {
    // Bits 1 to n-1 must all be set and bit 0 clear; a reply for a TTL that is a
    // multiple of 32 sets bit 0 and keeps collection to the deadline, as intended.
    uint32_t n = lowest_unreach_ttl < 31 ? static_cast<uint32_t>(lowest_unreach_ttl) : 31;
    uint32_t probed = ((1u << n) - 1) & ~1u;
    // Only the TTLs probed count: below the first one (-S) nothing was sent, and what
    // a bit there holds is a TTL 32 higher. An unreachable reply at the first TTL leaves
    // nothing to wait for; otherwise, from a first TTL of 31 on, the bits tell nothing
    // and the collection keeps to its deadline.
    if (first_ttl > 1) {
        if (first_ttl >= static_cast<uint32_t>(lowest_unreach_ttl))
            probed = 0;
        else if (first_ttl >= 31)
            return false;
        else
            probed &= ~((1u << first_ttl) - 1);
    }
    return (answered_ttls & (probed | 1u)) == probed;
}

static bool file_spray_reply(int protocol, int icmp_type, int quoted_off, int q, int l, const Address& sender);

bool record_spray_reply(int protocol, int icmp_type, int quoted_off, int q, int l, in_addr sender) {
    return file_spray_reply(protocol, icmp_type, quoted_off, q, l, address_from_ipv4(sender));
}

bool record_spray_reply6(int protocol, int icmp_type, int quoted_off, int q, int l, const in6_addr& sender) {
    // Beyond the identifier, the quote must name this run's source and destination.
    std::span<const uint8_t> area(state.ReplyPacket, sizeof state.ReplyPacket);
    if (protocol == IPPROTO_UDP && !quotes_own_probe6(area, l, protocol)) return false;
    return file_spray_reply(protocol, icmp_type, quoted_off, q, l, address_from_ipv6(sender));
}

static bool file_spray_reply(int protocol, int icmp_type, int quoted_off, int q, int l, const Address& sender) {
    if (protocol != IPPROTO_UDP) {
        fprintf(stderr, "invalid NULL UDP header%s", state.LineTerminator);
        return true;
    }
    if (q + 12 > l) return false;
    std::span<const uint8_t> area(state.ReplyPacket, sizeof state.ReplyPacket);
    // An IPv4 quote must be of a UDP datagram from this run's source to its destination:
    // another local user's TCP segments or UDP datagrams from our port number to a
    // router's ports draw errors that quote the same ports. (IPv6 checked it already.)
    if (sender.family == AF_INET &&
        (read_u8(area, quoted_off + 9) != IPPROTO_UDP || !quotes_own_addresses(area, quoted_off)))
        return false;
    // The quoted source port must be this run's identifier: without that test, the
    // errors drawn by another tracer on this host, or forged ones quoting our port
    // range, would be filed as answers to our probes.
    if (read_be16(area, quoted_off + q) != state.ident) return false;
    // The quoted destination port names the probe.
    int s = static_cast<int>(read_be16(area, quoted_off + q + 2)) - settings.port;
    if (state.flow_stable) s = flow_quoted_sequence(area, quoted_off + q, q, l);  // every probe has the base port
    // The code behind the ICMP type, for the marker the document gives.
    int reply_code = icmp_type == 3 ? read_u8(area, quoted_off - 7) + 1 : -1;
    file_spray_answer(s, icmp_type, reply_code, sender);
    return false;
}

void file_spray_answer(int s, int icmp_type, int reply_code, const Address& sender) {
    if (s < 0 || static_cast<uint32_t>(s) > settings.max_ttl * settings.nprobes || s >= spray_records) return;
    SprayRecord& record = state.spray[s];
    if (record.ttl == 0) return;
    // A datagram queued before the probe left answers nothing, and its time would be negative.
    timeval sent = probe_send_time(s);
    if (timercmp(&state.reply_arrival, &sent, <)) return;

    uint32_t ttl = record.ttl;
    state.answered_ttls |= 1u << (ttl % 32);
    if (int* slots = reply_slots(ttl)) {
        for (uint32_t i = 0; i < settings.nprobes; i++) {
            if (slots[i] == 0) {
                slots[i] = s;
                // The first answer of a TTL names its line: its lookups start now, beside
                // the collection, rather than when the lines are printed.
                if (i == 0 && lines_held()) start_lookups(sender);
                break;
            }
        }
    }
    if (icmp_type == 3 && static_cast<int>(ttl) < state.lowest_unreach_ttl)
        state.lowest_unreach_ttl = static_cast<int>(ttl);
    record.reply_code = reply_code;
    record.received = state.reply_arrival;  // the kernel's arrival stamp of this datagram
    if (sender.family == AF_INET) record.responder.sin_addr = address_to_sockaddr_in(sender).sin_addr;
    record.responder_address = sender;
    record.facts = state.reply_facts;  // set by the matching that files the reply
}

static void send_all_probes() {
    state.lowest_unreach_ttl = 513;
    uint32_t refused = 0;  // probes of the first TTL refused by the route or a local policy
    int refusal = 0;
    for (uint32_t ttl = settings.start_ttl; ttl <= settings.max_ttl; ttl++) {
        int* slots = reply_slots(ttl);
        for (uint32_t i = 0; i < settings.nprobes; i++) {
            if (slots) slots[i] = 0;
            state.sequence++;
            state.send_error = 0;
            family->send_probe(state.sequence, ttl, IPPROTO_UDP);
            if (state.send_error != 0 && state.sequence < spray_records) state.spray[state.sequence].unsent = true;
            if (ttl == settings.start_ttl && send_refused_by_route(state.send_error)) {
                refused++;
                refusal = state.send_error;
            }
        }
    }
    // Not one probe of the first TTL could leave: nothing was traced, and nothing is
    // waited for.
    if (refused == settings.nprobes) end_trace_refused(refusal);
}

// How the collection of replies ended.
enum class Collection { whole_wait, early_stop, broken_off };

static Collection collect_replies() {
    timeval now;
    gettimeofday(&now, nullptr);
    timeval deadline = deadline_after(now, settings.wait);
    Address from{};
    const int interrupts = state.interrupt_count;
    while (!spray_collection_done(state.answered_ttls, state.lowest_unreach_ttl, settings.start_ttl)) {
        int length = family->await_datagram(&from, &deadline);
        if (length == 0) {
            // The deadline passed, or a signal broke the wait off before it.
            gettimeofday(&now, nullptr);
            return timercmp(&now, &deadline, <) ? Collection::broken_off : Collection::whole_wait;
        }
        family->match_reply(length, from, state.sequence, IPPROTO_UDP);
        // An interrupt that came while a datagram was read or matched, outside
        // the wait, ends the collection just the same.
        if (state.interrupt_count != interrupts || state.ending_signal) return Collection::broken_off;
    }
    return Collection::early_stop;
}

// Each probe's send time becomes its kernel transmit stamp where the kernel gave
// one; the copy of the payload's clock reading stays for the others.
static void settle_send_times() {
    read_transmit_stamps();
    for (int seq = 1; seq <= state.sequence && seq < spray_records; seq++) {
        if (state.spray[seq].ttl == 0) continue;
        timeval sent = probe_send_time(seq);
        if (sent.tv_sec != 0 || sent.tv_usec != 0) state.spray[seq].sent = sent;
    }
}

// The sequence number of the probe of ttl at index (0 to nprobes - 1).
static int spray_sequence(uint32_t ttl, uint32_t index) {
    return static_cast<int>((ttl - settings.start_ttl) * settings.nprobes + index + 1);
}

// The star of probe seq, which had no reply: collected to its end when the whole wait
// passed, or when it was never sent.
static void report_unanswered(int seq, bool whole_wait) {
    report->collected(whole_wait || (seq < spray_records && state.spray[seq].unsent));
    report->star(seq);
}

static void print_star_line(uint32_t ttl, bool whole_wait) {
    report->hop_begin(ttl);
    for (uint32_t i = 0; i < settings.nprobes; i++) report_unanswered(spray_sequence(ttl, i), whole_wait);
    report->hop_end();
}

// The k-th probe of ttl (counting from 0) whose number no slot lists: the probe that an
// empty slot stands for.
static int unlisted_sequence(uint32_t ttl, const int* slots, uint32_t k) {
    for (uint32_t i = 0; i < settings.nprobes; i++) {
        int seq = spray_sequence(ttl, i);
        bool listed = false;
        for (uint32_t j = 0; j < settings.nprobes && !listed; j++) listed = slots[j] == seq;
        if (!listed && k-- == 0) return seq;
    }
    return 0;
}

// Prints the hop lines from what was collected, after the whole wait or not; true when
// the destination's line is printed.
static bool print_collected(bool whole_wait) {
    bool reached = false;
    uint32_t last_printed = settings.start_ttl - 1;
    memset(&state.last_hop_addr, 0, sizeof state.last_hop_addr);
    memset(&state.last_hop_addr6, 0, sizeof state.last_hop_addr6);
    Address last_printed_responder{};
    const Address none{};
    for (uint32_t ttl = settings.start_ttl; ttl <= settings.max_ttl; ttl++) {
        int* slots = reply_slots(ttl);
        if (!slots) continue;
        int first = slots[0];
        if (first == 0 || address_equal(state.spray[first].responder_address, none)) continue;
        if (state.spray[first].ttl != ttl) {
            fprintf(stderr, "Check failure spray(rtn[i]) !=i\n");
            end_trace(TraceEnd::error, 0, "Check failure spray(rtn[i]) !=i");
        }
        // Only the first responder counts; one that repeats the last printed is passed over.
        if (address_equal(state.spray[first].responder_address, last_printed_responder)) continue;
        for (uint32_t gap = last_printed + 1; gap < ttl; gap++) print_star_line(gap, whole_wait);
        report->hop_begin(ttl);
        last_printed = ttl;
        if (address_equal(state.spray[first].responder_address, state.destination_address)) reached = true;
        last_printed_responder = state.spray[first].responder_address;
        uint32_t stars = 0;
        for (uint32_t i = 0; i < settings.nprobes; i++) {
            if (slots[i]) {
                const SprayRecord& record = state.spray[slots[i]];
                float t = difference_ms(&record.received, &record.sent);
                char responder[INET6_ADDRSTRLEN];
                report->collected(true);
                report->answer(slots[i], address_to_text(record.responder_address, responder, sizeof responder), t,
                               record.facts);
                // Only the first reply's responder is named on the line.
                if (i == 0) family->print_hop_address(state.spray[first].responder_address);
                report->time(t);
                // The line shows no marker; the document keeps what the reply said.
                char room[8];
                const char* marker =
                    record.reply_code > 0 ? family->unreachable_marker(record.reply_code, room, sizeof room) : nullptr;
                if (marker) report->unshown_marker(marker);
            } else {
                report_unanswered(unlisted_sequence(ttl, slots, stars++), whole_wait);
            }
        }
        report->hop_end();
    }
    return reached;
}

void spray_trace() {
    send_all_probes();
    Collection collection = collect_replies();
    settle_send_times();
    bool reached = print_collected(collection == Collection::whole_wait);
    end_if_signalled();
    // Unreachable replies ended the collection when it stopped early at the lowest
    // TTL that drew one.
    bool unreachable = collection == Collection::early_stop && state.lowest_unreach_ttl <= 255;
    end_trace(reached ? TraceEnd::reached : unreachable ? TraceEnd::unreachable : TraceEnd::max_ttl, 0);
}
