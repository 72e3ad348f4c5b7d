#include "probe/multipath_rule.h"

#include <math.h>

double decision_bound(double confidence, int hops, int interfaces_before) {
    double decisions = static_cast<double>(hops < 1 ? 1 : hops) * (interfaces_before < 1 ? 1 : interfaces_before);
    return (1.0 - confidence) / decisions;
}

double miss_chance(int interfaces_seen, int flows) {
    // The union bound over the k + 1 next hops: each is missed by all n flows with
    // chance (k / (k + 1))^n. Exact enough for the rule, and never below the truth.
    double k = interfaces_seen < 1 ? 1 : interfaces_seen;
    double chance = (k + 1) * pow(k / (k + 1), flows);
    return chance > 1 ? 1 : chance;
}

int probes_to_stop(int interfaces_seen, double bound) {
    double k = interfaces_seen < 1 ? 1 : interfaces_seen;
    // (k + 1) (k / (k + 1))^n <= bound  <=>  n >= log(bound / (k + 1)) / log(k / (k + 1)).
    double n = ceil(log(bound / (k + 1)) / log(k / (k + 1)));
    if (n < 1) n = 1;
    // The float quotient may land a hair above an integer that already meets the bound.
    int probes = static_cast<int>(n);
    while (probes > 1 && miss_chance(interfaces_seen, probes - 1) <= bound) probes--;
    while (miss_chance(interfaces_seen, probes) > bound) probes++;
    return probes;
}
