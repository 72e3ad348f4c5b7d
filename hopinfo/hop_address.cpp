#include "hopinfo/hop_address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli/run_records.h"
#include "hopinfo/lookup_area.h"
#include "hopinfo/lookup_pool.h"
#include "hopinfo/origin.h"
#include "hopinfo/owner.h"
#include "report/pending_lines.h"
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

void settle_local_domain() {
    if (settings.domain_pending && !state.numeric) compute_local_domain();
}

// Puts the official name of entry into hop_name_text, cut to its first label when the
// rest is the local domain, and to 49 characters; hop_whole_name gets it without the
// 49-character cut (both of the calling thread's area). False when entry holds no name.
static bool take_reverse_name(const hostent* entry) {
    if (!entry || !entry->h_name) return false;
    const char* name = entry->h_name;
    size_t length = strlen(name);
    const char* dot = strchr(name, '.');
    if (dot && strcmp(dot + 1, state.local_domain) == 0) length = dot - name;  // case-sensitive on purpose
    LookupArea& area = lookup_area();
    snprintf(area.hop_name_text, sizeof state.hop_name_text, "%.*s", static_cast<int>(length < 49 ? length : 49),
             name);
    const size_t whole_room = sizeof state.hop_whole_name - 1;
    snprintf(area.hop_whole_name, sizeof state.hop_whole_name, "%.*s",
             static_cast<int>(length < whole_room ? length : whole_room), name);
    return true;
}

// gethostbyaddr on the main thread; on a lookup thread its reentrant form, with the
// entry in storage that grows while the resolver asks for more (as gethostbyaddr's own
// does): the same answer. The name goes through take_reverse_name; false for none.
static bool reverse_lookup(const void* addr, socklen_t length, int family) {
    if (!lookup_area().reentrant) return take_reverse_name(gethostbyaddr(addr, length, family));
    size_t size = 1024;
    char* buffer = nullptr;
    hostent entry;
    hostent* found = nullptr;
    int result = 0, error = 0;
    do {
        size *= 2;
        char* grown = static_cast<char*>(realloc(buffer, size));
        if (!grown) break;
        buffer = grown;
        result = gethostbyaddr_r(addr, length, family, &entry, buffer, size, &found, &error);
    } while (result == ERANGE && size < (1u << 20));
    const bool named = take_reverse_name(found);
    free(buffer);
    return named;
}

const char* hop_name(uint32_t addr, bool* reverse_name) {
    if (reverse_name) *reverse_name = false;
    settle_local_domain();
    LookupArea& area = lookup_area();
    if (!state.numeric && addr != 0 && reverse_lookup(&addr, 4, AF_INET)) {
        if (reverse_name) *reverse_name = true;
    } else {
        uint32_t host = ntohl(addr);
        snprintf(area.hop_name_text, sizeof state.hop_name_text, "%lu.%lu.%lu.%lu",
                 static_cast<unsigned long>(host >> 24 & 0xff), static_cast<unsigned long>(host >> 16 & 0xff),
                 static_cast<unsigned long>(host >> 8 & 0xff), static_cast<unsigned long>(host & 0xff));
        snprintf(area.hop_whole_name, sizeof state.hop_whole_name, "%s", area.hop_name_text);
    }
    return area.hop_name_text;
}

const char* hop_name6(const in6_addr& addr, bool* reverse_name) {
    if (reverse_name) *reverse_name = false;
    settle_local_domain();
    LookupArea& area = lookup_area();
    // The unspecified address is never looked up, as 0.0.0.0 is not.
    if (!state.numeric && !IN6_IS_ADDR_UNSPECIFIED(&addr) && reverse_lookup(&addr, sizeof addr, AF_INET6)) {
        if (reverse_name) *reverse_name = true;
    } else {
        // The text of an address (RFC 5952 form, at most 45 characters) always fits.
        inet_ntop(AF_INET6, &addr, area.hop_name_text, sizeof state.hop_name_text);
        snprintf(area.hop_whole_name, sizeof state.hop_whole_name, "%s", area.hop_name_text);
    }
    return area.hop_name_text;
}

void print_hop_address(const sockaddr_in* from) {
    uint32_t addr = from->sin_addr.s_addr;
    if (addr == state.last_hop_addr.sin_addr.s_addr) return;
    if (lines_held()) {
        report_looked_up(start_lookups(address_from_ipv4(from->sin_addr)));
        state.last_hop_addr.sin_addr.s_addr = addr;
        return;
    }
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
    if (lines_held()) {
        report_looked_up(start_lookups(address_from_ipv6(from)));
        state.last_hop_addr6 = from;
        return;
    }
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
