/*
 * Packs IPv4 and IPv6 addresses into one zero-filled record and converts them back to socket forms
 * or text, keeping network byte order throughout.
 */
#include "cli/address.h"

#include <arpa/inet.h>
#include <string.h>

Address address_from_sockaddr(const sockaddr* sa) {
    Address a{};
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin;
        memcpy(&sin, sa, sizeof sin);
        return address_from_ipv4(sin.sin_addr);
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof sin6);
        return address_from_ipv6(sin6.sin6_addr);
    }
    return a;
}

Address address_from_ipv4(in_addr addr) {
    Address a{};
    a.family = AF_INET;
    // The other 12 bytes must stay 0: address_equal compares all 16.
    memcpy(a.bytes, &addr, 4);
    return a;
}

Address address_from_ipv6(const in6_addr& addr) {
    Address a{};
    a.family = AF_INET6;
    memcpy(a.bytes, &addr, 16);
    return a;
}

sockaddr_in address_to_sockaddr_in(const Address& a) {
    sockaddr_in sin{};
    memcpy(&sin.sin_addr, a.bytes, 4);
    return sin;
}

in6_addr address_to_in6(const Address& a) {
    in6_addr addr;
    memcpy(&addr, a.bytes, 16);
    return addr;
}

bool address_equal(const Address& a, const Address& b) { return memcmp(a.bytes, b.bytes, 16) == 0; }

const char* address_to_text(const Address& a, char* out, size_t size) {
    if (!inet_ntop(a.family == AF_INET6 ? AF_INET6 : AF_INET, a.bytes, out, static_cast<socklen_t>(size)) && size)
        out[0] = '\0';
    return out;
}
