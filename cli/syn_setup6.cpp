#include "cli/syn_setup6.h"

#include <errno.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "cli/syn_setup.h"
#include "reply/segment_socket6.h"

void require_segment_socket6() {
    if (state.segment6_socket >= 0) return;
    errno = state.segment6_error;
    fail_errno("hopscan: tcp6 socket", 5);
}

void prepare_syn_probes6() {
    if (!state.syn_port) return;
    // The source is in the probe header already: start-up writes it for every
    // IPv6 probe, because the kernel fills in no field of a header the tool writes.
    state.syn_sequence_base = random_sequence_base();
    prepare_segment_socket6();
}
