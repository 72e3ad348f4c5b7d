// Decides who on the simulated path answers a probe and how: the hop its TTL
// expires at, an earlier hop whose link is too small for a DF probe, or the
// destination, each cycling through its per-probe lists.
#pragma once

#include <optional>
#include <stdint.h>
#include <vector>

#include "probe_view.h"
#include "reply_plan.h"
#include "scenario.h"

namespace netsim {

class Responder {
public:
    // Keeps a reference to scenario, which must outlive the responder.
    explicit Responder(const Scenario& scenario);

    // Returns the reply for the probe, or nullopt when the path stays silent for it.
    std::optional<ReplyPlan> answer(const ProbeView& probe);

private:
    const Scenario& scenario_;
    std::vector<uint64_t> probes_seen_;  // per hop: how many probes it has handled
    uint16_t next_ip_id_ = 1;
};

}  // namespace netsim
