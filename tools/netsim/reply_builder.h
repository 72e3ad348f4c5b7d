// Builds the datagram a simulated router or destination sends back for one probe:
// ICMP errors quoting the probe (RFC 792, RFC 1191, RFC 4884), echo replies, and
// captured datagrams adapted to the probe.
#pragma once

#include <span>
#include <stdint.h>
#include <vector>

#include "probe_view.h"
#include "reply_plan.h"

namespace netsim {

// Returns the whole IPv4 datagram for plan answering probe (the bytes read from the
// device, described by view); empty when the plan cannot apply (a replay too short to quote).
std::vector<uint8_t> build_reply(std::span<const uint8_t> probe, const ProbeView& view,
                                 const ReplyPlan& plan);

}  // namespace netsim
