#include "cli/syn_setup.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "cli/wire.h"
#include "reply/segment_socket.h"

void settle_segment_socket() {
    if (!state.syn_port) {
        if (state.segment_socket >= 0) close(state.segment_socket);
        if (state.segment6_socket >= 0) close(state.segment6_socket);
        state.segment_socket = state.segment6_socket = -1;
        return;
    }
    // The IPv4 socket is asked for before the family is known, as the IPv4 pair
    // is: an IPv6 run gives its number to the IPv6 socket (close_unused_sockets).
    if (state.segment_socket < 0) {
        errno = state.segment_socket_error;
        fail_errno("hopscan: tcp socket", 5);
    }
}

void prepare_syn_probes() {
    if (!state.syn_port) return;
    // The header's source, which the SYN's checksum covers, is settled already: every
    // IPv4 run writes it at start-up (settle_probe_source).
    state.syn_sequence_base = random_sequence_base();
    prepare_segment_socket();
}

uint32_t random_sequence_base() {
    // Random, so that no one who cannot see the probes can make a quote or an
    // acknowledgment that passes for an answer.
    uint32_t base;
    if (getrandom(&base, sizeof base, GRND_NONBLOCK) != sizeof base) {
        timeval now;
        gettimeofday(&now, nullptr);
        base = static_cast<uint32_t>(now.tv_usec) * 2654435761u ^ static_cast<uint32_t>(getpid());
    }
    return base;
}
