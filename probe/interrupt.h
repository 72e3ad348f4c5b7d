// SIGINT: counted by the handler, acted on by the trace at its next time-out. With -j,
// SIGTERM, SIGHUP and a second SIGINT only set a flag: the main flow writes the document
// of what was traced, then ends by the signal.
#pragma once

// The SIGINT handler: counts the interrupt and restores the default action (or, with
// -j or after end_interrupts_through_lines, an ending handler).
void on_interrupt(int);

// Installs on_interrupt for SIGINT; false when the system refuses.
bool install_interrupt_handler();

// Text form: from now on a SIGINT that would end the process by the default action
// only marks the end, for the main thread to write the held hop lines before it ends
// by SIGINT (end_process_by_signal). With -j the second SIGINT does so already.
void end_interrupts_through_lines();

// Whether such an ending SIGINT came.
bool ending_interrupt_came();

// -j: installs the handler that sets ending_signal for SIGTERM and SIGHUP (a signal
// the caller ignores stays ignored); false when the system refuses.
bool install_ending_handlers();

// Ends the trace with TraceEnd::interrupted when a signal asked to end it.
void end_if_signalled();
