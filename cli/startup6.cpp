#include "cli/startup6.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/fail.h"
#include "cli/family.h"
#include "cli/on_link6.h"
#include "cli/privilege6.h"
#include "cli/run_records.h"
#include "cli/syn_setup6.h"
#include "probe/probe_packet6.h"
#include "reply/await.h"
#include "reply/reply_filter6.h"
#include "reply/stamps.h"

static bool numeric6(const char* host, sockaddr_in6* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_RAW;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = found->ai_addrlen >= sizeof *out;
    if (ok) memcpy(out, found->ai_addr, sizeof *out);
    freeaddrinfo(found);
    return ok;
}

bool is_ipv6_literal(const char* host) {
    sockaddr_in6 unused;
    return strchr(host, ':') && numeric6(host, &unused);
}

bool resolve_destination6(const char* host) {
    memset(&state.destination6, 0, sizeof state.destination6);
    if (strchr(host, ':') && numeric6(host, &state.destination6)) {
        state.destination6.sin6_port = 0;
        snprintf(state.destination_text, sizeof state.destination_text, "%s", host);
        state.destination_name = state.destination_text;
        return true;
    }
    hostent* entry = gethostbyname2(host, AF_INET6);
    if (!entry || entry->h_addrtype != AF_INET6 || entry->h_length != 16 || !entry->h_addr_list[0]) return false;
    state.destination6.sin6_family = AF_INET6;
    memcpy(&state.destination6.sin6_addr, entry->h_addr_list[0], 16);
    state.destination_name = entry->h_name;
    return true;
}

void choose_ipv6(StartupValues* values) {
    if (!state.error_queue) require_sockets6();
    if (values->gateways > 0) fail(1, ipv6_gateway_refusal, state.LineTerminator);
    if (state.syn_port && !state.error_queue) require_segment_socket6();
    // -I icmp names the IPv4 echo; over IPv6 the echo probe is ICMPv6's (RFC 4443).
    if (values->protocol == IPPROTO_ICMP) values->protocol = IPPROTO_ICMPV6;
    state.ipv6 = 1;
    family = &ipv6_family;
    // -r: the kernel routes an IPv6 send whatever SO_DONTROUTE says, on a raw socket
    // and on an ordinary one alike, so the run tests the link itself.
    if (state.socket_options & 2) state.off_link6 = !on_local_link6(state.destination6.sin6_addr);
}

void close_unused_sockets() {
    if (state.error_queue) return;  // no raw socket was opened
    // Nothing of the privilege is kept that the run does not use.
    if (state.ipv6) {
        // The IPv6 pair takes the IPv4 pair's descriptors, so a run of either
        // family holds its two raw sockets under the same numbers.
        if (dup2(state.icmp6_socket, state.icmp_socket) < 0 || dup2(state.send6_socket, state.send_socket) < 0)
            fail_errno("hopscan: dup2", 5);
        close(state.icmp6_socket);
        close(state.send6_socket);
        // So does the raw TCP socket of -k, which settle_segment_socket left open.
        if (state.syn_port) {
            if (dup2(state.segment6_socket, state.segment_socket) < 0) fail_errno("hopscan: dup2", 5);
            close(state.segment6_socket);
        }
    } else {
        if (state.icmp6_socket >= 0) close(state.icmp6_socket);
        if (state.send6_socket >= 0) close(state.send6_socket);
        if (state.segment6_socket >= 0) close(state.segment6_socket);
    }
    state.icmp6_socket = state.send6_socket = state.segment6_socket = -1;
}

static void set_option(int socket, int level, int name, int value, const char* prefix) {
    if (setsockopt(socket, level, name, &value, sizeof value) < 0) fail_errno(prefix, 6);
}

void set_socket_options6() {
    // The socket sees every ICMPv6 message of the host, neighbour discovery
    // included: only the errors a probe draws and the echo reply get through.
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_PARAM_PROB, &filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    if (setsockopt(state.icmp_socket, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
        fail_errno("hopscan: ICMP6_FILTER", 6);
    set_option(state.send_socket, SOL_SOCKET, SO_SNDBUF, state.packet_size, "hopscan: SO_SNDBUF");
    // As for IPv4: a path MTU the kernel has cached must neither shrink nor split
    // a probe; probing mode sizes each send by the device alone.
    set_option(state.send_socket, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE,
               "hopscan: IPV6_MTU_DISCOVER");
    if (state.socket_options & 1) set_option(state.send_socket, SOL_SOCKET, SO_DEBUG, 1, "hopscan: SO_DEBUG");
    if (state.socket_options & 2)
        set_option(state.send_socket, SOL_SOCKET, SO_DONTROUTE, 1, "hopscan: SO_DONTROUTE");
    // The reply's IPv6 header is not delivered: its hop limit (for " !") and its
    // destination (for the dump) come as control messages.
    set_option(state.icmp_socket, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1, "hopscan: IPV6_RECVHOPLIMIT");
    set_option(state.icmp_socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "hopscan: IPV6_RECVPKTINFO");
    enable_stamps(state.icmp_socket, state.send_socket);
    size_receive_buffer(state.icmp_socket);
}

// The source address the kernel would pick for the destination (RFC 6724): a
// datagram socket connected there knows it, and sending nothing.
static void kernel_source() {
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0) return;
    sockaddr_in6 target = state.destination6;
    target.sin6_port = htons(settings.port);
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    if (connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        state.source6 = local.sin6_addr;
    close(probe);
}

void apply_source6() {
    if (state.src_addr) {
        in6_addr source;
        if (inet_pton(AF_INET6, state.src_addr, &source) != 1)
            fail(1, "hopscan: unknown host %s%s", state.src_addr, state.LineTerminator);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &source, text, sizeof text);
        check_source_address6(source, text);
        state.source6 = source;
    } else {
        // The kernel does not fill in the source of a header the tool writes, and
        // the UDP and ICMPv6 checksums cover it.
        kernel_source();
    }
    prefill_probe6();
}

void attach_filter6(int protocol) {
    // Root's verbose dump describes every datagram, so root filters only a quiet run;
    // another caller's dump shows only errors about its own probes, and its filter
    // passes those too.
    if (!state.verbose || state.unprivileged_caller)
        attach_reply_filter6(state.icmp_socket, protocol, state.ident, state.source6, state.verbose != 0);
}
