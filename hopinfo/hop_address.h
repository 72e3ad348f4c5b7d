// The responder piece of a hop line and the reverse name it shows.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

// Prints the responder (name and address, or address with -n), its origin AS with -A
// and owner with -O, unless it equals last_hop_addr; then makes it last_hop_addr. While
// the hop lines are held for lookups (report/pending_lines.h), the lookups run on their
// threads and the piece waits in the line for them; else each lookup runs here, in turn.
void print_hop_address(const sockaddr_in* from);

// Reads the local domain (the host's name without its first label) unless -n, once a
// run; hop_name and hop_name6 do it themselves, a lookup thread needs it done before.
void settle_local_domain();

// The shown name of addr (network order): reverse name, cut by the local domain,
// or the dotted address. Valid until the next call; state.hop_whole_name holds the
// same text without the cut to 49 characters. *reverse_name, when given, tells
// whether the text is a reverse name.
const char* hop_name(uint32_t addr, bool* reverse_name = nullptr);

// The same piece for an IPv6 responder (origin and owner from the IPv6 lookups),
// compared with and stored in last_hop_addr6.
void print_hop_address6(const in6_addr& from);

// The shown name of the IPv6 address addr by the same rules: the reverse name (under
// ip6.arpa), cut by the local domain, or the address's text; :: is never looked up.
// Valid until the next call of either in the same thread. *reverse_name as for hop_name.
const char* hop_name6(const in6_addr& addr, bool* reverse_name = nullptr);
