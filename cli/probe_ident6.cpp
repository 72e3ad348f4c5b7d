#include "cli/probe_ident6.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/probe_ident.h"
#include "cli/run_records.h"

// Whoever else could send IPv6 from our UDP source port, or with our echo
// identifier, to a router on the path would draw errors that quote our
// identifier; a bound socket of our own keeps it ours, as for IPv4. The TCP
// socket of -k neither listens nor connects, so the kernel still resets the
// destination's SYN-ACK, and no other local socket takes the port meanwhile.
static int bind_ident6(int protocol, uint16_t ident) {
    int s = protocol == IPPROTO_ICMPV6 ? socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6)
            : protocol == IPPROTO_TCP  ? socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)
                                       : socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) return -errno;
    int off = 0, on = 1;
    // An ICMPv6 datagram socket starts with SO_REUSEADDR on: ours says no, so no
    // other can share the identifier. IPv6 alone is ours to hold.
    if ((protocol == IPPROTO_ICMPV6 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) < 0) ||
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
        int error = errno;
        close(s);
        return -error;
    }
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    // The echo identifier goes on the wire as the probes write it, in host byte
    // order, and an ICMPv6 datagram socket sends its port's bytes as they lie.
    local.sin6_port = protocol == IPPROTO_ICMPV6 ? ident : htons(ident);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return s;
    int error = errno;
    close(s);
    return -error;
}

uint16_t reserve_ident6(int protocol, uint16_t first) {
    // Another protocol's probes carry no identifier another user could pick.
    if (protocol != IPPROTO_UDP && protocol != IPPROTO_ICMPV6 && !(protocol == IPPROTO_TCP && state.syn_port))
        return first;
    return hold_free_ident(bind_ident6, protocol, protocol == IPPROTO_ICMPV6, first);
}
