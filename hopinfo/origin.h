// Origin AS of an address from a routing-registry whois service (RFC 3912), read
// from the attribute lines of RPSL route objects (RFC 2622). Nothing is cached.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// The origin list of addr (network order), "NONE", or settings.no_origin_text; its
// numbers in state.origin_numbers (none unless a list was found). Writes the query
// into state.origin_query_text; never ends the process.
const char* origin_text(uint32_t addr);

// One whois exchange for query, configured by RA_SERVER, RA_SERVICE, ROUTE_DELIMITER,
// PREFIX_DELIMITER and DATA_DELIMITER (read at every call, each cut to 99 characters).
// The origin list (valid until the next lookup), "NONE", or null on any failure or
// when no origin was found; every failure is reported on standard error.
const char* get_origin(const char* query);

// The origin search over a reply already in memory: the text is the first length
// bytes of reply, ending earlier at a 0 byte. Keys are texts of at most 99 characters.
// Fills state.origin_list, and state.origin_numbers with the AS numbers of its origins
// (none for "NONE" or null); returns the list without its leading "/", "NONE" for the
// registry's no-entries answer, or null when no entry of a prefix length above 0 was
// found. Reads nothing outside the text and writes nothing outside those two.
const char* origins_from_reply(const char* reply, size_t length, const char* route_key,
                               const char* prefix_key, const char* origin_key);

// The origin list of the IPv6 address addr, "NONE", or settings.no_origin_text, its
// numbers in state.origin_numbers: the same exchange with the address's text (RFC 5952
// form) as the query, written into state.origin_query_text. Never ends the process.
const char* origin_text6(const in6_addr& addr);

// get_origin for an IPv6 query naming addr: the route key is ROUTE6_DELIMITER (default
// "route6:"), the others as for get_origin, and the entries are searched as
// origins6_from_reply does.
const char* get_origin6(const char* query, const in6_addr& addr);

// origins_from_reply for IPv6 routes: an entry counts only when the text between its
// route key and its prefix delimiter, blanks and tabs around it left out, is an IPv6
// address whose first L bits (L the prefix length, 1 to 128) equal those of addr. So
// the result is the origins of the longest prefixes that hold addr.
const char* origins6_from_reply(const char* reply, size_t length, const char* route_key,
                                const char* prefix_key, const char* origin_key, const in6_addr& addr);
