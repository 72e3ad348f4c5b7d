// Owner of an address block: the responsible mailbox (RNAME) of the SOA record of
// the address's reverse zone, asked of the system resolver (RFC 1035). Nothing is cached.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

// The shaped owner mailbox of addr (network order): the RNAME of the /24, else the
// /16, else (first octet below 128) the /8 reverse zone, or "no SOA record".
const char* owner_text(uint32_t addr);

// The RNAME text of the SOA record for zone, in state.owner_mailbox, or null when the
// query cannot be built or sent or the reply holds no SOA answer. Reports nothing.
const char* query_soa(const char* zone);

// The walk of a DNS reply already in memory, of which the first r bytes (at most 512)
// count: the RNAME text of the last SOA answer in state.owner_mailbox, or null. A reply
// whose walk runs past r or follows too many pointers gives null. Reads nothing past r.
const char* soa_rname_from_reply(const uint8_t* reply, size_t r);

// Compression pointers followed within one name before its walk is given up; this
// ends pointer loops and is far more than any honest reply needs.
inline constexpr int name_pointer_limit = 32;

// Appends the name at pos of reply to the 0-terminated text in the area text (every
// label and a dot, then a blank for the root; cut where the area is full; an empty area
// discards the text). Returns the position behind the name's encoding at pos, or -1
// when the name runs past the reply or needs more than name_pointer_limit pointers.
long expand_name(std::span<const uint8_t> reply, size_t pos, std::span<char> text);

// Shapes an RNAME text in place into a mail address: its first dot becomes "@", then
// blanks and dots are removed from its end. Returns text.
char* shape_mailbox(char* text);
