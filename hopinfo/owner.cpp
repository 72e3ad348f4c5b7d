// The owner lookup behind -O: SOA queries for the reverse zones of an address.
#include "hopinfo/owner.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>

#include "cli/run_records.h"
#include "hopinfo/lookup_area.h"

namespace {

constexpr size_t answer_area_size = 512;

// res_send with a non-zero pfcode (the print flags that dig sets), for this one send.
//
// glibc's res_send passes over replies with the response codes SERVFAIL, NOTIMP and
// REFUSED and tries the next server, as a stub resolver should; but an SOA record in
// the answer section counts here whatever the response code. With pfcode set, res_send
// hands such a reply back instead of trying the next server (a dig habit: show the
// user what came). glibc reads pfcode only there and in the printing routines of
// res_debug, which nothing here calls. It is set around this
// send only, since the same resolver state serves the reverse-name and whois host
// lookups, which must keep moving on to the next server.
int send_keeping_error_replies(const uint8_t* query, int length, uint8_t* answer) {
    const unsigned long saved = _res.pfcode;
    _res.pfcode = RES_PRF_REPLY;
    const int r = res_send(query, length, answer, answer_area_size);
    _res.pfcode = saved;
    return r;
}

bool is_passed_over_code(const uint8_t* answer, int r) {
    if (r < 4) return false;
    const int rcode = answer[3] & 0x0F;
    return rcode == ns_r_servfail || rcode == ns_r_notimpl || rcode == ns_r_refused;
}

}  // namespace

const char* query_soa(const char* zone) { return ask_soa(zone, soa_rname_from_reply); }

const char* ask_soa(const char* zone, const char* (*walk)(const uint8_t* reply, size_t r)) {
    uint8_t query[256];
    const int length = res_mkquery(ns_o_query, zone, ns_c_in, ns_t_soa, nullptr, 0, nullptr, query, sizeof query);
    if (length < 0) return nullptr;
    // The resolver's own configuration, time-outs and retries apply unchanged.
    uint8_t answer[answer_area_size] = {};
    int r = send_keeping_error_replies(query, length, answer);
    if (r < 0) return nullptr;
    const char* found = walk(answer, static_cast<size_t>(r));
    if (found || !is_passed_over_code(answer, r)) return found;
    // A failing server without an SOA answer: ask again the ordinary way, so that the
    // other configured servers are still tried, as they were before pfcode was set.
    r = res_send(query, length, answer, sizeof answer);
    if (r < 0) return nullptr;
    return walk(answer, static_cast<size_t>(r));
}

size_t shape_mailbox(char* text, size_t length, long label_end) {
    if (label_end >= 0 && static_cast<size_t>(label_end) < length) text[label_end] = '@';
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '.')) text[--length] = '\0';
    return length;
}

char* escape_owner(const char* text, size_t length, char* out) {
    char* end = out;
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Whoever runs a reverse zone writes its RNAME: control bytes, escape sequences
        // and line ends from it must never reach the terminal, or a zone could forge
        // hop lines. DNS presentation form keeps the text exact and readable.
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            snprintf(end, 5, "\\%03u", c);
            end += 4;
        } else {
            *end++ = static_cast<char>(c);
        }
    }
    *end = '\0';
    return out;
}

const char* owner_text(uint32_t addr) {
    uint8_t octet[4];
    memcpy(octet, &addr, sizeof octet);
    char zone[32];

    // From the most specific reverse zone to the least; the first SOA answer ends it.
    // Classful habit, intended: a /8 reverse zone is asked only below 128.0.0.0.
    snprintf(zone, sizeof zone, "%d.%d.%d.in-addr.arpa", octet[2], octet[1], octet[0]);
    const char* found = query_soa(zone);
    if (!found) {
        snprintf(zone, sizeof zone, "%d.%d.in-addr.arpa", octet[1], octet[0]);
        found = query_soa(zone);
    }
    if (!found && octet[0] < 128) {
        snprintf(zone, sizeof zone, "%d.in-addr.arpa", octet[0]);
        found = query_soa(zone);
    }
    if (!found) return "no SOA record";
    return printed_owner();
}

const char* printed_owner() {
    // The stored text holds at most 255 bytes, so its escaped form (at most four
    // characters a byte) always fits owner_printed whole: nothing is cut when printed.
    LookupArea& area = lookup_area();
    const size_t length = shape_mailbox(area.owner_mailbox, *area.owner_mailbox_length, *area.owner_label_end);
    return escape_owner(area.owner_mailbox, length, area.owner_printed);
}
