#include "net/queue_sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
// After netinet/in.h, which the kernel header then defers to: the flow label manager.
#include <linux/in6.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/fail.h"
#include "cli/local_address.h"
#include "cli/probe_ident.h"
#include "cli/run_records.h"
#include "reply/await.h"
#include "reply/stamps.h"

static int family_af() { return state.ipv6 ? AF_INET6 : AF_INET; }

// The interface that holds a link-local -s address, which a socket binds only with it
// as its scope; 0 for any other source.
static uint32_t source_scope = 0;

static void settle_source_scope() {
    LocalAddress held;
    if (state.ipv6 && state.src_addr && IN6_IS_ADDR_LINKLOCAL(&state.source6) &&
        find_local_address(AF_INET6, state.source6.s6_addr, &held))
        source_scope = static_cast<uint32_t>(held.ifindex);
}

// The local end of the probes: the source address (-s or any) and port.
static socklen_t local_end(uint16_t port_bytes, sockaddr_storage* local) {
    memset(local, 0, sizeof *local);
    if (state.ipv6) {
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        if (state.src_addr) {
            six.sin6_addr = state.source6;
            six.sin6_scope_id = source_scope;
        }
        six.sin6_port = port_bytes;
        memcpy(local, &six, sizeof six);
        return sizeof six;
    }
    sockaddr_in four{};
    four.sin_family = AF_INET;
    if (state.src_addr) memcpy(&four.sin_addr, state.ProbePacket + 12, 4);
    four.sin_port = port_bytes;
    memcpy(local, &four, sizeof four);
    return sizeof four;
}

// The descriptor opened by the last successful bind_probe_socket.
static int opened = -1;

// As the identifier's holding socket, but it is the probe socket itself: a UDP socket
// bound to the identifier as its port, or an ICMP datagram socket with it as its echo
// identifier (in the byte order the probes write it). Returns the descriptor or -errno.
static int bind_probe_socket(int protocol, uint16_t ident) {
    bool echo = protocol != IPPROTO_UDP;
    int s = socket(family_af(), SOCK_DGRAM | SOCK_CLOEXEC, echo ? protocol : IPPROTO_UDP);
    if (s < 0) return -errno;
    int off = 0;
    if (echo && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) < 0) {
        int error = errno;
        close(s);
        return -error;
    }
    sockaddr_storage local;
    socklen_t length = local_end(echo ? ident : htons(ident), &local);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), length) == 0) {
        opened = s;
        return s;
    }
    int error = errno;
    close(s);
    return -error;
}

// TCP SYN probes (-k) all leave from the identifier as their source port, as the raw
// ones do, so that every probe of a run is one flow for load balancers. Each probe has
// a socket of its own bound there; this one holds the port between probes. SO_REUSEPORT
// lets only sockets of the same user share a port: no other user's socket can bind it.
static int bind_tcp_port(int, uint16_t ident) {
    int s = socket(family_af(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return -errno;
    int on = 1;
    sockaddr_storage local;
    socklen_t length = local_end(htons(ident), &local);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
        bind(s, reinterpret_cast<sockaddr*>(&local), length) == 0) {
        opened = s;
        return s;
    }
    int error = errno;
    close(s);
    return -error;
}

static void set_option(int s, int level, int name, int value, const char* prefix) {
    if (setsockopt(s, level, name, &value, sizeof value) < 0) fail_errno(prefix, 6);
}

// The options every probe socket carries: errors on the error queue with the reply's
// TTL, the TOS or traffic class, the fragmentation rule, -r.
static void set_probe_options(int s, bool stream) {
    if (state.ipv6) {
        set_option(s, SOL_IPV6, IPV6_RECVERR, 1, "hopscan: IPV6_RECVERR");
        set_option(s, SOL_IPV6, IPV6_RECVHOPLIMIT, 1, "hopscan: IPV6_RECVHOPLIMIT");
        set_option(s, SOL_IPV6, IPV6_TCLASS, state.traffic_class, "hopscan: IPV6_TCLASS");
        // As the raw IPv6 socket: never split a probe, never bound by a cached path MTU.
        set_option(s, SOL_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE, "hopscan: IPV6_MTU_DISCOVER");
        // The tool's own probes carry flow label 0 (unless -F sets its run's); the
        // kernel would otherwise put a hash of the ports there.
        int no_label = 0;
        setsockopt(s, SOL_IPV6, IPV6_AUTOFLOWLABEL, &no_label, sizeof no_label);
    } else {
        set_option(s, SOL_IP, IP_RECVERR, 1, "hopscan: IP_RECVERR");
        set_option(s, SOL_IP, IP_RECVTTL, 1, "hopscan: IP_RECVTTL");
        set_option(s, SOL_IP, IP_TOS, state.last_tos, "hopscan: IP_TOS");
        // -M: Don't Fragment on every probe, and no cached path MTU binds the sends.
        // Without it no probe carries Don't Fragment, as the raw probes do not; and
        // unlike IP_PMTUDISC_DONT, a fragmentation-needed error still reaches the
        // error queue (for " !F") while it changes no cached path MTU.
        set_option(s, SOL_IP, IP_MTU_DISCOVER, state.mtu_discovery ? IP_PMTUDISC_PROBE : IP_PMTUDISC_OMIT,
                   "hopscan: IP_MTU_DISCOVER");
    }
    if (state.socket_options & 2) set_option(s, SOL_SOCKET, SO_DONTROUTE, 1, "hopscan: SO_DONTROUTE");
    if (stream) return;
    set_option(s, SOL_SOCKET, SO_SNDBUF, state.packet_size > 4096 ? state.packet_size * 2 : 8192,
               "hopscan: SO_SNDBUF");
}

// The flow label the probes carry, in the byte order of sin6_flowinfo; 0 for the kernel's.
static uint32_t flow_info = 0;

// -F over IPv6: the run's flow label on every probe. A datagram socket may send only a
// label it holds from the kernel's flow label manager, which gives an exclusive one to
// any user; where it refuses, the probes carry label 0, as flow-stable as any.
static void take_flow_label(int s) {
    state.flow_label = state.ident;  // the run's label, as the raw probes carry it
    in6_flowlabel_req request{};
    request.flr_dst = state.destination6.sin6_addr;
    request.flr_label = htonl(state.flow_label & 0xfffff);
    request.flr_action = IPV6_FL_A_GET;
    request.flr_flags = IPV6_FL_F_CREATE;
    request.flr_share = IPV6_FL_S_EXCL;
    int on = 1;
    if (setsockopt(s, SOL_IPV6, IPV6_FLOWLABEL_MGR, &request, sizeof request) == 0 &&
        setsockopt(s, SOL_IPV6, IPV6_FLOWINFO_SEND, &on, sizeof on) == 0)
        flow_info = request.flr_label;
}

uint32_t probe_flow_info() { return flow_info; }

void open_queue_sockets(int protocol, unsigned short first) {
    state.tcp_probe_socket = -1;
    state.quoted_tos_unknown = 1;
    settle_source_scope();
    if (state.syn_port) {
        state.ident = hold_free_ident(bind_tcp_port, IPPROTO_TCP, false, first);
        state.send_socket = state.icmp_socket = -1;
        // Arrival stamps of the ICMP errors on each probe's socket; transmit stamps
        // count data bytes on TCP, and a SYN carries none.
        state.arrival_stamps = 1;
        return;
    }
    state.echo_probes = protocol != IPPROTO_UDP;
    state.ident = hold_free_ident(bind_probe_socket, protocol, false, first);
    state.send_socket = state.icmp_socket = opened;
    set_probe_options(opened, false);
    // The raw UDP probes carry no checksum over IPv4 (RFC 768 allows 0); a flow-stable
    // probe's checksum is the one its payload steers the kernel's sum to.
    if (!state.ipv6 && !state.echo_probes && !state.flow_stable)
        set_option(opened, SOL_SOCKET, SO_NO_CHECK, 1, "hopscan: SO_NO_CHECK");
    if (state.ipv6 && state.flow_stable) take_flow_label(opened);
    enable_stamps(opened, opened);
    // The stamps share the error queue with the ICMP errors: its reader files them.
    if (state.transmit_stamps) state.transmit_stamps = 2;
    size_receive_buffer(opened);
}

int open_tcp_probe_socket(int ttl) {
    int s = socket(family_af(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return -1;
    set_probe_options(s, true);
    int hops = ttl >= 0 ? ttl : lowest_search_ttl();
    int on = 1;
    int level = state.ipv6 ? int{SOL_IPV6} : int{SOL_IP};
    int name = state.ipv6 ? int{IPV6_UNICAST_HOPS} : int{IP_TTL};
    bool ok = setsockopt(s, level, name, &hops, sizeof hops) == 0 &&
              setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    sockaddr_storage local;
    socklen_t length = local_end(htons(state.ident), &local);
    ok = ok && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
         bind(s, reinterpret_cast<sockaddr*>(&local), length) == 0;
    if (!ok) {
        int error = errno;
        close(s);
        errno = error;
        return -1;
    }
    return s;
}

int lowest_search_ttl() { return state.ipv6 ? 0 : 1; }

bool echo_sockets_open() {
    int s = socket(family_af(), SOCK_DGRAM | SOCK_CLOEXEC, state.ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    if (s < 0) return false;
    close(s);
    return true;
}
