// Start-up: from process start to the banner line, then the hand-over to the trace.
#pragma once

// The whole run: start-up steps, then trace_hops or spray_trace, which end the process.
[[noreturn]] int hopscan_main(int argc, char** argv);
