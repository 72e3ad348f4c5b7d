// The owner lookup behind -O for an IPv6 responder: one SOA query for the address's
// nibble name under ip6.arpa.
#include <stdio.h>

#include "cli/run_records.h"
#include "hopinfo/owner.h"

char* reverse_name6(const in6_addr& addr, char* out) {
    static const char hex[] = "0123456789abcdef";
    char* at = out;
    for (int i = 15; i >= 0; i--) {
        const uint8_t byte = addr.s6_addr[i];
        *at++ = hex[byte & 0x0F];
        *at++ = '.';
        *at++ = hex[byte >> 4];
        *at++ = '.';
    }
    snprintf(at, ip6_name_size - static_cast<size_t>(at - out), "ip6.arpa");
    return out;
}

const char* query_soa6(const char* name) { return ask_soa(name, soa_rname_from_reply6); }

const char* owner_text6(const in6_addr& addr) {
    // IPv6 reverse zones are delegated on any nibble, so no fixed set of boundaries
    // finds them as the in-addr.arpa octets do. One question for the full name is
    // enough: its zone answers with its SOA in the answer section when the name is the
    // zone's apex, and otherwise (the name is absent, or holds no SOA) with a name-error
    // or no-data reply that carries the zone's SOA in the authority section.
    char name[ip6_name_size];
    if (!query_soa6(reverse_name6(addr, name))) return "no SOA record";
    return printed_owner();
}
