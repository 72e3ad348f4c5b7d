#include "cli/privilege6.h"

#include <errno.h>
#include <stdio.h>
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

void check_source_address6(const in6_addr& source, const char* text) {
    if (!state.unprivileged_caller) return;
    // A datagram socket binds only to an address of this host: its refusal is the
    // system's own reason.
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = source;
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        int error = errno;
        char prefix[96];
        snprintf(prefix, sizeof prefix, "hopscan: source address %s", text);
        errno = error;
        fail_errno(prefix, 1);
    }
    close(probe);
}
