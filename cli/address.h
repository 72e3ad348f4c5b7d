// An address of either family: the sender of a reply, the responder of a hop,
// the destination, as the family-blind parts of a trace hold them.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct Address {
    int family;          // AF_INET, AF_INET6, or 0 while nothing is held
    uint8_t bytes[16];   // the address in network order; IPv4 in the first 4, the rest 0
};

// The address of a socket address of either family; family 0 for any other.
Address address_from_sockaddr(const sockaddr* sa);

// An IPv4 address (network order) or an IPv6 address as an Address.
Address address_from_ipv4(in_addr addr);
Address address_from_ipv6(const in6_addr& addr);

// The IPv4 socket address of a (port 0); only its address is set.
sockaddr_in address_to_sockaddr_in(const Address& a);

// The IPv6 address of a.
in6_addr address_to_in6(const Address& a);

// Whether a and b hold the same bytes. The family is not compared: a cleared
// record (all zero) equals 0.0.0.0, as a cleared sockaddr_in does.
bool address_equal(const Address& a, const Address& b);

// The numeric text of a (dotted quad or RFC 5952 form) in out; returns out.
const char* address_to_text(const Address& a, char* out, size_t size);
