#include "probe/multipath_rule.h"

double decision_bound(double confidence, int hops, int interfaces_before) {
    double decisions = static_cast<double>(hops < 1 ? 1 : hops) * (interfaces_before < 1 ? 1 : interfaces_before);
    return (1.0 - confidence) / decisions;
}

double miss_chance(int interfaces_seen, int flows) {
    // The union bound over the k + 1 next hops: each is missed by all n flows with
    // chance (k / (k + 1))^n. Multiplied out, so the tool needs no maths library.
    double k = interfaces_seen < 1 ? 1 : interfaces_seen;
    double chance = k + 1;
    for (int n = 0; n < flows && chance > 0; n++) chance *= k / (k + 1);
    return chance > 1 ? 1 : chance;
}

int probes_to_stop(int interfaces_seen, double bound) {
    // The chance falls by k / (k + 1) with each flow; the first n that meets the bound.
    double k = interfaces_seen < 1 ? 1 : interfaces_seen;
    double chance = k + 1;
    int n = 0;
    while (chance > bound && n < 100000) {
        chance *= k / (k + 1);
        n++;
    }
    return n < 1 ? 1 : n;
}
