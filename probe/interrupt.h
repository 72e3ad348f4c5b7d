// SIGINT: counted by the handler, acted on by the trace at its next time-out.
#pragma once

// The SIGINT handler: counts the interrupt and restores the default action (or, after
// end_interrupts_through_lines, the ending handler).
void on_interrupt(int);

// Installs on_interrupt for SIGINT; false when the system refuses.
bool install_interrupt_handler();

// From now on a SIGINT that would end the process by the default action only marks
// the end, for the main thread to write the held hop lines before it dies by SIGINT.
void end_interrupts_through_lines();

// Whether such an ending SIGINT came.
bool ending_interrupt_came();

// Ends the process by SIGINT, as the default action does.
[[noreturn]] void die_by_interrupt();
