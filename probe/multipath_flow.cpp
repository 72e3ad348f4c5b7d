/*
 * Turns a flow number into the header values that differ by flow, and remembers in
 * state.probe_flow which flow each sequence number left with. A later sequence number that falls
 * on the same slot overwrites the entry, so an answer's flow must be looked up before then.
 */
#include "probe/multipath_flow.h"

#include "cli/run_records.h"

static const int flow_slots = sizeof state.probe_flow / sizeof state.probe_flow[0];

uint16_t identifier_mask() {
    return state.multipath && state.syn_port ? static_cast<uint16_t>(~(syn_flow_limit - 1)) : 0xffff;
}

uint16_t flow_source_port(uint16_t ident, int flow) { return static_cast<uint16_t>(ident + flow); }

uint16_t flow_port(uint16_t base, int flow) {
    // Base 65535 with flow 1 gives (65534 + 1) % 65535 = 0, hence port 1.
    uint32_t from_one = (static_cast<uint32_t>(base == 0 ? 1 : base) - 1 + static_cast<uint32_t>(flow)) % 0xffff;
    return static_cast<uint16_t>(from_one + 1);
}

uint16_t flow_echo_checksum(uint16_t run_checksum, int flow) {
    return static_cast<uint16_t>(run_checksum + static_cast<uint32_t>(flow));
}

uint32_t flow_label_of(uint32_t run_label, int flow) {
    // Adding 0xfffff first keeps a zero label from wrapping below 0 in the subtraction.
    uint32_t from_one = ((run_label & 0xfffff) + 0xfffff - 1 + static_cast<uint32_t>(flow)) % 0xfffff;
    return from_one + 1;
}

void set_probe_flow(int seq, int flow) {
    state.probe_flow[static_cast<unsigned>(seq) % flow_slots] = static_cast<uint16_t>(flow);
}

int flow_of_probe(int seq) {
    if (!state.multipath) return 0;
    return state.probe_flow[static_cast<unsigned>(seq) % flow_slots];
}
