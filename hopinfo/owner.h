// Owner of an address block: the responsible mailbox (RNAME) of the SOA record of
// the address's reverse zone, asked of the system resolver (RFC 1035). Nothing is cached.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <span>

// The shaped owner mailbox of addr (network order): the RNAME of the /24, else the
// /16, else (first octet below 128) the /8 reverse zone, or "no SOA record".
const char* owner_text(uint32_t addr);

// The RNAME text of the SOA record for zone, in state.owner_mailbox (its length in
// state.owner_mailbox_length, the end of its first label in state.owner_label_end), or
// null when the query cannot be built or sent or the reply holds no SOA answer.
// Reports nothing.
const char* query_soa(const char* zone);

// The SOA query for zone through the resolver, as query_soa sends it, with walk as the
// reading of the reply (soa_rname_from_reply or soa_rname_from_reply6).
const char* ask_soa(const char* zone, const char* (*walk)(const uint8_t* reply, size_t r));

// The shaped owner of the RNAME that the last successful walk left in
// state.owner_mailbox, escaped for printing into state.owner_printed.
const char* printed_owner();

// The shaped owner mailbox of the IPv6 address addr: the RNAME of the SOA that one
// query for the address's full nibble name under ip6.arpa brings, from the answer
// section or else from the authority section, or "no SOA record".
const char* owner_text6(const in6_addr& addr);

// The SOA query for the ip6.arpa name, read by soa_rname_from_reply6.
const char* query_soa6(const char* name);

// Writes the reverse name of addr under ip6.arpa into out (RFC 3596, 2.5): its 32
// nibbles from the last to the first in lower-case hexadecimal, each with a dot behind
// it, then "ip6.arpa"; 72 characters. out must hold ip6_name_size bytes.
inline constexpr size_t ip6_name_size = 32 * 2 + sizeof "ip6.arpa";
char* reverse_name6(const in6_addr& addr, char* out);

// The walk of a DNS reply already in memory, of which the first r bytes (at most 512)
// count: the RNAME text of the last SOA answer in state.owner_mailbox as query_soa
// leaves it, or null. A reply whose walk runs past r or follows too many pointers
// gives null. Reads nothing past r.
const char* soa_rname_from_reply(const uint8_t* reply, size_t r);

// soa_rname_from_reply for the reply to an ip6.arpa query: the RNAME of the last SOA of
// the answer section, or, when the answers hold none, of the last SOA of the authority
// section, where a name-error or no-data reply carries the SOA of the zone that holds
// the name (RFC 2308). Null when neither holds one or the walk breaks off.
const char* soa_rname_from_reply6(const uint8_t* reply, size_t r);

// Compression pointers followed within one name before its walk is given up; this
// ends pointer loops and is far more than any honest reply needs.
inline constexpr int name_pointer_limit = 32;

// The text a name is expanded into: the bytes [0, length) of area with a 0 byte behind
// them, cut where the area is full. Label bytes are kept as they are, 0 bytes included,
// so length, not the first 0 byte, ends the text. label_end is the offset of the dot
// appended behind the first label, -1 while there is none.
struct NameText {
    std::span<char> area;
    size_t length = 0;
    long label_end = -1;
};

// Appends the name at pos of reply to text (every label and a dot, then a blank for the
// root); a null text only walks the name. Returns the position behind the name's
// encoding at pos, or -1 when the name runs past the reply or needs more than
// name_pointer_limit pointers.
long expand_name(std::span<const uint8_t> reply, size_t pos, NameText* text);

// Shapes the RNAME bytes text[0, length) in place into a mail address: the dot at
// label_end (the end of the first label) becomes "@", then blanks and dots are removed
// from the end. Returns the new length.
size_t shape_mailbox(char* text, size_t length, long label_end);

// Writes the bytes text[0, length) into out as printable text: a byte below 0x20, of
// 0x7F or above, or a backslash becomes \DDD (its value in three decimal digits, as in
// DNS presentation form); out must hold 4 * length + 1 characters. Returns out.
char* escape_owner(const char* text, size_t length, char* out);
