// Start-up of multipath discovery (-D): what it refuses, and the settings it implies.
#pragma once

// The refusals of -D: -P, -M, -Q, -g (gateways) and bare-header probes (neither UDP,
// ICMP echo nor -k) end the process with one line and status 1 before any probe;
// otherwise -D takes the flow-stable form of -F and, without -q, one probe per flow and hop.
void settle_multipath(int protocol, unsigned gateways);
