#include "cli/multipath_setup.h"

#include <netinet/in.h>

#include "cli/fail.h"
#include "cli/run_records.h"

void settle_multipath(int protocol, unsigned gateways) {
    if (!state.multipath) return;
    const char* other = state.spray_mode ? "-P" : state.mtu_discovery ? "-M" : state.packet_stats ? "-Q"
                      : gateways > 0     ? "-g" : nullptr;
    if (other) fail(1, "hopscan: -D (multipath discovery) does not work with %s%s", other, state.LineTerminator);
    // A bare header has no field a flow could move while the run's identifier stays held.
    if (protocol != IPPROTO_UDP && protocol != (state.ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}) &&
        !state.syn_port)
        fail(1, "hopscan: -D (multipath discovery) needs UDP or ICMP echo probes%s", state.LineTerminator);
    state.flow_stable = 1;
    if (!state.nprobes_given) settings.nprobes = 1;
}
