// Owner of an address block: the RNAME of the reverse zone's SOA record (RFC 1035).
#pragma once

#include <stdint.h>

// The shaped owner mailbox of addr (network order), or "no SOA record".
const char* owner_text(uint32_t addr);

// The RNAME text of the SOA record for zone, in state.owner_mailbox, or null.
const char* query_soa(const char* zone);

// The walk of a DNS reply of length r (at most 512): the RNAME of the last SOA
// answer in state.owner_mailbox, or null. Never reads past r.
const char* soa_rname_from_reply(const uint8_t* reply, int r);
