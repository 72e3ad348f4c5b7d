#include "cli/privilege6.h"

#include <errno.h>
#include <ifaddrs.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/fail.h"
#include "cli/run_records.h"

void open_sockets6() {
    state.icmp6_socket = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (state.icmp6_socket < 0) state.icmp6_error = errno;
    // IPPROTO_RAW: the tool writes the whole IPv6 header itself (IPV6_HDRINCL).
    state.send6_socket = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
    if (state.send6_socket < 0) state.send6_error = errno;
}

void require_sockets6() {
    if (state.icmp6_socket < 0) {
        errno = state.icmp6_error;
        fail_errno("hopscan: icmp6 socket", 5);
    }
    if (state.send6_socket < 0) {
        errno = state.send6_error;
        fail_errno("hopscan: raw6 socket", 5);
    }
}

// Whether source is a unicast address that one of this host's interfaces holds.
// bind() is no test: with net.ipv6.ip_nonlocal_bind=1 (or IPV6_FREEBIND) it takes
// any address at all.
static bool configured_unicast6(const in6_addr& source) {
    if (IN6_IS_ADDR_MULTICAST(&source) || IN6_IS_ADDR_UNSPECIFIED(&source)) return false;
    ifaddrs* list;
    if (getifaddrs(&list) < 0) return false;
    bool configured = false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
        sockaddr_in6 held;
        memcpy(&held, i->ifa_addr, sizeof held);
        if (memcmp(&held.sin6_addr, &source, sizeof source) == 0) configured = true;
    }
    freeifaddrs(list);
    return configured;
}

void check_source_address6(const in6_addr& source, const char* text) {
    if (!state.unprivileged_caller) return;
    if (configured_unicast6(source)) return;
    char prefix[96];
    snprintf(prefix, sizeof prefix, "hopscan: source address %s", text);
    errno = EADDRNOTAVAIL;
    fail_errno(prefix, 1);
}
