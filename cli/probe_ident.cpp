#include "cli/probe_ident.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "cli/syn_setup.h"
#include "probe/multipath_flow.h"

// A raw socket sees every error the host receives. Whoever else can send a datagram
// from our source port (UDP) or with our echo identifier (an ICMP datagram socket) to
// a router on the path draws errors that quote our identifier: forged hops in our
// trace, and in our -v dump their traffic. A bound socket of our own keeps the
// identifier ours: without SO_REUSEADDR no other socket binds it, whatever its owner
// asks for, and the kernel gives it to no connect() or unbound send either.
//
// TCP SYN probes (-k) have the identifier as their source port too: a TCP socket bound
// to it, which neither listens nor connects, receives nothing, so the kernel still
// answers the destination's SYN-ACK with a reset, and no other local socket can bind
// the port or connect from it meanwhile.
static int bind_ident(int protocol, uint16_t ident) {
    int s = protocol == IPPROTO_ICMP  ? socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)
            : protocol == IPPROTO_TCP ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                                      : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) return -errno;
    // An ICMP datagram socket starts with SO_REUSEADDR on, and two such sockets may
    // then share an identifier: ours says no, so no other can join it. A UDP socket
    // starts with it off.
    int off = 0;
    if (protocol == IPPROTO_ICMP && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) < 0) {
        int error = errno;
        close(s);
        return -error;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // A UDP port is compared in network byte order; the echo identifier goes on the
    // wire as our probes write it, in host byte order, and an ICMP datagram socket
    // sends its port's bytes as they lie in sin_port.
    local.sin_port = protocol == IPPROTO_ICMP ? ident : htons(ident);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return s;
    int error = errno;
    close(s);
    return -error;
}

// Other protocols carry no port or echo identifier that another user could pick: their
// probes carry the identifier in the IP ID field, which only the kernel chooses for an
// unprivileged sender. But another run of this tool writes its own pid's identifier
// there, and pids repeat modulo 32768 where pid_max is larger: a UDP socket bound to
// the identifier serves as the lock every run takes, so no two runs share it.
static int lock_ident(int, uint16_t ident) { return bind_ident(IPPROTO_UDP, ident); }

uint16_t reserve_ident(int protocol, uint16_t first) {
    if (protocol != IPPROTO_UDP && protocol != IPPROTO_ICMP && !(protocol == IPPROTO_TCP && state.syn_port))
        return hold_free_ident(lock_ident, protocol, false, first);
    return hold_free_ident(bind_ident, protocol, protocol == IPPROTO_ICMP, first);
}

bool is_probe_port(int protocol, uint16_t ident) {
    if (protocol != IPPROTO_UDP) return false;
    // A UDP probe to one of this host's own addresses is delivered to the local socket
    // bound to its destination port. Were that our own holding socket, the probe would
    // draw no port unreachable: one star, or with -F, whose probes all go to the base
    // port, a whole run of them. So the identifier keeps clear of the ports the run's
    // probes go to, the base port plus 0 (the interface-MTU search) up to the last
    // probe's number, where the run leaves a port of the upper half clear.
    // Under -D the ports are those of the flows, the base port plus the flow number.
    uint64_t last = state.multipath     ? multipath_flow_limit - 1
                    : state.flow_stable ? 0
                                        : static_cast<uint64_t>(settings.nprobes) * settings.max_ttl;
    if (last >= 0x7fff) return false;
    return static_cast<uint16_t>(ident - settings.port) <= last;
}

// Binds the width ports from ident on (width 1: ident alone); the first result that is
// an error, with the sockets of the ports before it closed again, or the first socket.
static int bind_block(int (*bind_one)(int protocol, uint16_t ident), int protocol, uint16_t ident, int width) {
    int held[syn_flow_limit];
    for (int i = 0; i < width; i++) {
        int s = bind_one(protocol, static_cast<uint16_t>(ident + i));
        if (s < 0) {
            while (i > 0) close(held[--i]);
            return s;
        }
        held[i] = s;
    }
    return held[0];
}

uint16_t hold_free_ident(int (*bind_one)(int protocol, uint16_t ident), int protocol, bool echo, uint16_t first) {
    // Under -D, SYN probes take their flows' source ports from a block of the held
    // ones: its start a multiple of its width, so the filters name it under a mask.
    const int width = protocol == IPPROTO_TCP && state.multipath && state.syn_port ? syn_flow_limit : 1;
    if (width > 1) {
        first = static_cast<uint16_t>(first & ~(width - 1));
        for (int tries = 0; tries < 0x8000 / width; tries++) {
            int s = bind_block(bind_one, protocol, first, width);
            if (s >= 0) return first;  // held until the process ends
            if (s != -EADDRINUSE) {
                errno = -s;
                fail_errno("hopscan: probe identifier", 1);
            }
            first = static_cast<uint16_t>(first == 0x10000 - width ? 0x8000 : first + width);
        }
        errno = EADDRINUSE;
        fail_errno("hopscan: probe identifier", 1);
    }
    uint16_t ident = first;
    for (int tries = 0; tries < 0x8000; tries++) {
        if (is_probe_port(protocol, ident)) {
            ident = static_cast<uint16_t>(ident == 0xffff ? 0x8000 : ident + 1);
            continue;
        }
        int s = bind_one(protocol, ident);
        if (s >= 0) return ident;  // held until the process ends
        // Where ICMP datagram sockets are closed to this caller (net.ipv4.ping_group_range,
        // which covers ICMPv6 too) there is nothing to hold; the identifier from the pid
        // stays. Someone else may still hold it (the range may be open to them), or
        // another run of this tool get it from its pid: the echo sequence numbers start
        // at a random base then, which no one who cannot see our probes knows.
        if (echo && (s == -EACCES || s == -EPERM || s == -EPROTONOSUPPORT || s == -EAFNOSUPPORT)) {
            state.echo_sequence_base = static_cast<uint16_t>(random_sequence_base());
            return first;
        }
        if (s != -EADDRINUSE) {
            errno = -s;
            fail_errno("hopscan: probe identifier", 1);
        }
        ident = static_cast<uint16_t>(ident == 0xffff ? 0x8000 : ident + 1);
    }
    errno = EADDRINUSE;
    fail_errno("hopscan: probe identifier", 1);
}
