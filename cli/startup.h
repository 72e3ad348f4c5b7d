// Start-up: from process start to the banner line, then the hand-over to the trace.
#pragma once

// Opens the raw ICMP receive socket and the raw IPv4 send socket, or ends (10 or 5).
void open_sockets();

// Sets the user ID to the real one and, for a caller who is not root, drops
// every capability; ends with errno or 1 on failure.
void give_up_privilege();

// The whole run: start-up steps, then trace_hops or spray_trace. Returns 0.
int hopscan_main(int argc, char** argv);
