// The stopping rule of -D: the probes a decision needs for k interfaces seen at a
// failure bound, the bound's split over a trace, and the miss chance behind both.
#include <gtest/gtest.h>

#include "probe/multipath_rule.h"

namespace {

struct RuleCase {
    int seen;
    double bound;
    int probes;
};

// Worked out apart from the code: the least n with (k + 1) (k / (k + 1))^n <= bound.
// 0.05 is one decision holding the whole 5 %; 0.05 / 64 a default run (64 hops, one
// interface before); 0.05 / 128 a hop after a two-way branch of such a run.
const RuleCase rule_cases[] = {
    {1, 0.05, 6},         {2, 0.05, 11},         {3, 0.05, 16},         {4, 0.05, 21},  {5, 0.05, 27},
    {1, 0.05 / 64, 12},   {2, 0.05 / 64, 21},    {3, 0.05 / 64, 30},    {4, 0.05 / 64, 40},
    {8, 0.05 / 64, 80},   {1, 0.05 / 128, 13},   {2, 0.05 / 128, 23},   {4, 0.05 / 128, 43},
    {1, 0.01, 8},         {2, 0.01, 15},
    {0, 0.05 / 64, 12},  // nothing seen yet: the probes that rule out a single next hop
};

TEST(MultipathRule, ProbesToStopFollowTheMissChanceTable) {
    for (const RuleCase& c : rule_cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.seen << ", bound " << c.bound);
        EXPECT_EQ(probes_to_stop(c.seen, c.bound), c.probes);
        // The number is the least that meets the bound: one fewer does not.
        EXPECT_LE(miss_chance(c.seen, c.probes), c.bound);
        EXPECT_GT(miss_chance(c.seen, c.probes - 1), c.bound);
    }
}

TEST(MultipathRule, SixProbesMissTheSecondBranchOfATwoWayHopThreePercentOfTheTime) {
    // The reason the bound is split: a single decision at 5 % stops after 6 probes.
    EXPECT_DOUBLE_EQ(miss_chance(1, 6), 2.0 / 64);
    EXPECT_DOUBLE_EQ(miss_chance(1, 0), 1.0) << "capped at certainty";
}

TEST(MultipathRule, TheTraceBoundIsSplitOverHopsAndInterfacesBefore) {
    EXPECT_NEAR(decision_bound(0.95, 64, 1), 0.05 / 64, 1e-15);
    EXPECT_NEAR(decision_bound(0.95, 64, 2), 0.05 / 128, 1e-15);
    EXPECT_NEAR(decision_bound(0.95, 5, 4), 0.05 / 20, 1e-15);
    EXPECT_NEAR(decision_bound(0.95, 0, 0), 0.05, 1e-15) << "no fewer than one decision";
    // More decisions in a trace make each one surer, and so dearer.
    EXPECT_GT(probes_to_stop(1, decision_bound(0.95, 64, 1)), probes_to_stop(1, decision_bound(0.95, 8, 1)));
}

}  // namespace
