/*
 * Tests an IPv6 destination against the prefixes of the host's interface addresses; a failed
 * address listing counts as not on link.
 */
#include "cli/on_link6.h"

#include <ifaddrs.h>
#include <string.h>
#include <sys/socket.h>

bool within_prefix6(const in6_addr& destination, const in6_addr& address, const in6_addr& mask) {
    // Under a /64 mask bytes 8 to 15 become 0 on both sides, so only the first 8 decide.
    for (int i = 0; i < 16; i++)
        if ((destination.s6_addr[i] & mask.s6_addr[i]) != (address.s6_addr[i] & mask.s6_addr[i])) return false;
    return true;
}

bool on_local_link6(const in6_addr& destination) {
    if (IN6_IS_ADDR_LINKLOCAL(&destination)) return true;
    ifaddrs* list;
    if (getifaddrs(&list) < 0) return false;
    bool on_link = false;
    for (ifaddrs* i = list; i && !on_link; i = i->ifa_next) {
        // Either pointer can be null for an interface, so both are tested before use.
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET6) continue;
        sockaddr_in6 address, mask;
        memcpy(&address, i->ifa_addr, sizeof address);
        memcpy(&mask, i->ifa_netmask, sizeof mask);
        on_link = within_prefix6(destination, address.sin6_addr, mask.sin6_addr);
    }
    freeifaddrs(list);
    return on_link;
}
