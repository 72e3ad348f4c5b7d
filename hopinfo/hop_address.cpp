#include "hopinfo/hop_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cli/run_records.h"
#include "hopinfo/origin.h"
#include "hopinfo/owner.h"
#include "report/report.h"

// The local host's domain: its name without the first label, once per run.
static void compute_local_domain() {
    settings.domain_pending = 0;
    state.local_domain[256] = '\0';  // ends the text even when the name fills the area
    if (gethostname(state.local_domain, 256) < 0) {
        state.local_domain[0] = '\0';
        return;
    }
    char* dot = strchr(state.local_domain, '.');
    if (dot)
        memmove(state.local_domain, dot + 1, strlen(dot + 1) + 1);
    else
        state.local_domain[0] = '\0';
}

// Puts the official name of entry into hop_name_text, cut to its first label when the
// rest is the local domain, and to 49 characters; hop_whole_name gets it without the
// 49-character cut. False when entry holds no name.
static bool take_reverse_name(const hostent* entry) {
    if (!entry || !entry->h_name) return false;
    const char* name = entry->h_name;
    size_t length = strlen(name);
    const char* dot = strchr(name, '.');
    if (dot && strcmp(dot + 1, state.local_domain) == 0) length = dot - name;  // case-sensitive on purpose
    snprintf(state.hop_name_text, sizeof state.hop_name_text, "%.*s", static_cast<int>(length < 49 ? length : 49),
             name);
    const size_t whole_room = sizeof state.hop_whole_name - 1;
    snprintf(state.hop_whole_name, sizeof state.hop_whole_name, "%.*s",
             static_cast<int>(length < whole_room ? length : whole_room), name);
    return true;
}

const char* hop_name(uint32_t addr, bool* reverse_name) {
    if (reverse_name) *reverse_name = false;
    if (settings.domain_pending && !state.numeric) compute_local_domain();
    const hostent* entry = nullptr;
    if (!state.numeric && addr != 0) entry = gethostbyaddr(&addr, 4, AF_INET);
    if (take_reverse_name(entry)) {
        if (reverse_name) *reverse_name = true;
    } else {
        uint32_t host = ntohl(addr);
        snprintf(state.hop_name_text, sizeof state.hop_name_text, "%lu.%lu.%lu.%lu",
                 static_cast<unsigned long>(host >> 24 & 0xff), static_cast<unsigned long>(host >> 16 & 0xff),
                 static_cast<unsigned long>(host >> 8 & 0xff), static_cast<unsigned long>(host & 0xff));
        snprintf(state.hop_whole_name, sizeof state.hop_whole_name, "%s", state.hop_name_text);
    }
    return state.hop_name_text;
}

const char* hop_name6(const in6_addr& addr, bool* reverse_name) {
    if (reverse_name) *reverse_name = false;
    if (settings.domain_pending && !state.numeric) compute_local_domain();
    const hostent* entry = nullptr;
    // The unspecified address is never looked up, as 0.0.0.0 is not.
    if (!state.numeric && !IN6_IS_ADDR_UNSPECIFIED(&addr)) entry = gethostbyaddr(&addr, sizeof addr, AF_INET6);
    if (take_reverse_name(entry)) {
        if (reverse_name) *reverse_name = true;
    } else {
        // The text of an address (RFC 5952 form, at most 45 characters) always fits.
        inet_ntop(AF_INET6, &addr, state.hop_name_text, sizeof state.hop_name_text);
        snprintf(state.hop_whole_name, sizeof state.hop_whole_name, "%s", state.hop_name_text);
    }
    return state.hop_name_text;
}

void print_hop_address(const sockaddr_in* from) {
    uint32_t addr = from->sin_addr.s_addr;
    if (addr == state.last_hop_addr.sin_addr.s_addr) return;
    // Each lookup completes before its piece is reported, in this order.
    if (state.numeric) {
        report->responder(inet_ntoa(from->sin_addr), nullptr, false, nullptr);
    } else {
        report->before_lookup();
        bool reverse_name;
        const char* name = hop_name(addr, &reverse_name);
        report->responder(inet_ntoa(from->sin_addr), name, reverse_name, state.hop_whole_name);
    }
    if (state.as_lookup) {
        report->before_lookup();
        const char* text = origin_text(addr);
        report->origin(text, state.origin_numbers);
    }
    if (state.owner_lookup) {
        report->before_lookup();
        report->owner(owner_text(addr));
    }
    state.last_hop_addr.sin_addr.s_addr = addr;
}

void print_hop_address6(const in6_addr& from) {
    if (memcmp(&from, &state.last_hop_addr6, sizeof from) == 0) return;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &from, text, sizeof text);
    if (state.numeric) {
        report->responder(text, nullptr, false, nullptr);
    } else {
        report->before_lookup();
        bool reverse_name;
        const char* name = hop_name6(from, &reverse_name);
        report->responder(text, name, reverse_name, state.hop_whole_name);
    }
    if (state.as_lookup) {
        report->before_lookup();
        const char* origin = origin_text6(from);
        report->origin(origin, state.origin_numbers);
    }
    if (state.owner_lookup) {
        report->before_lookup();
        report->owner(owner_text6(from));
    }
    state.last_hop_addr6 = from;
}
