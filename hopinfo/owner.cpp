// The owner lookup behind -O: SOA queries for the reverse zones of an address.
#include "hopinfo/owner.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>

#include "cli/run_records.h"

const char* query_soa(const char* zone) {
    uint8_t query[256];
    const int length = res_mkquery(ns_o_query, zone, ns_c_in, ns_t_soa, nullptr, 0, nullptr, query, sizeof query);
    if (length < 0) return nullptr;
    // The resolver's own configuration, time-outs and retries apply unchanged.
    uint8_t answer[512] = {};
    const int r = res_send(query, length, answer, sizeof answer);
    if (r < 0) return nullptr;
    return soa_rname_from_reply(answer, static_cast<size_t>(r));
}

char* shape_mailbox(char* text) {
    if (char* dot = strchr(text, '.')) *dot = '@';
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '.')) text[--length] = '\0';
    return text;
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
    return shape_mailbox(state.owner_mailbox);
}
