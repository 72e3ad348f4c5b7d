#include "cli/privilege6.h"

#include <errno.h>
#include <linux/if_addr.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/fail.h"
#include "cli/local_address.h"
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

// Whether the kernel would itself send from source toward the destination: an address
// of an interface of this host, neither tentative nor failed in duplicate address
// detection (bind() takes any address with net.ipv6.ip_nonlocal_bind=1, so the
// address's own flags decide), a link-local one only on the interface of the route,
// no loopback source toward another host, and one an ordinary datagram socket binds
// without IPV6_FREEBIND and connects from.
static bool kernel_source6(const in6_addr& source) {
    if (IN6_IS_ADDR_MULTICAST(&source) || IN6_IS_ADDR_UNSPECIFIED(&source)) return false;
    LocalAddress held;
    if (!find_local_address(AF_INET6, source.s6_addr, &held)) return false;
    if (held.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return false;
    const in6_addr& destination = state.destination6.sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&source) && !IN6_IS_ADDR_LOOPBACK(&destination)) return false;
    bool link_local = IN6_IS_ADDR_LINKLOCAL(&source);
    if (link_local &&
        route_interface(AF_INET6, destination.s6_addr, state.destination6.sin6_scope_id) != held.ifindex)
        return false;
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = source;
    if (link_local) local.sin6_scope_id = static_cast<uint32_t>(held.ifindex);
    sockaddr_in6 peer = state.destination6;
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(9);  // any port: connecting a datagram socket sends nothing
    bool accepted = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    close(s);
    return accepted;
}

void check_source_address6(const in6_addr& source, const char* text) {
    if (!state.unprivileged_caller) return;
    if (kernel_source6(source)) return;
    char prefix[96];
    snprintf(prefix, sizeof prefix, "hopscan: source address %s", text);
    errno = EADDRNOTAVAIL;
    fail_errno(prefix, 1);
}
