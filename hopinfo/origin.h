// Origin AS of an address from a routing-registry whois service (RFC 3912, RPSL).
#pragma once

#include <stdint.h>

// The origin list of addr (network order), "NONE", or no_origin_text.
const char* origin_text(uint32_t addr);

// One whois exchange for query; the origin list, "NONE", or null on failure.
const char* get_origin(const char* query);

// The origin search over a reply text held in state.whois_reply, with the given keys;
// the origin list, "NONE", or null when no origin was found.
const char* origins_from_reply(const char* route_key, const char* prefix_key, const char* origin_key);
