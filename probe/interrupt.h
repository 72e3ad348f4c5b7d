// SIGINT: counted by the handler, acted on by the trace at its next time-out.
#pragma once

// The SIGINT handler: counts the interrupt and restores the default action.
void on_interrupt(int);

// Installs on_interrupt for SIGINT; false when the system refuses.
bool install_interrupt_handler();
