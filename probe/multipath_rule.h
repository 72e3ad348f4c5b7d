// The stopping rule of multipath discovery (-D): how many flows must be sent through
// an interface before its next hops may be taken as all found.
#pragma once

// The trace-wide confidence of -D: the chance that any hop's interfaces are not all
// found is at most 1 - this, under uniform per-flow balancing.
inline constexpr double multipath_confidence = 0.95;

// The failure bound of one stopping decision: the trace's bound 1 - confidence split
// evenly (Bonferroni) over hops x interfaces_before decisions, one per interface of
// the previous hop at each hop the run may probe. hops and interfaces_before below 1
// count as 1.
double decision_bound(double confidence, int hops, int interfaces_before);

// The least number of flows n such that, were there interfaces_seen + 1 next hops
// chosen uniformly, the chance that n flows leave one of them unseen is at most bound:
// (k + 1) (k / (k + 1))^n <= bound with k = interfaces_seen (0 counts as 1: a hop
// silent so far is given the probes that would rule out a single next hop).
int probes_to_stop(int interfaces_seen, double bound);

// The chance, at most, that n flows spread uniformly over k + 1 next hops never meet
// one of them: (k + 1) (k / (k + 1))^n, capped at 1.
double miss_chance(int interfaces_seen, int flows);
