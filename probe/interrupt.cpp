#include "probe/interrupt.h"

#include <signal.h>

#include "cli/fail.h"
#include "cli/run_records.h"

void on_interrupt(int) {
    state.interrupt_count = state.interrupt_count + 1;
    // A second SIGINT before the handler is installed again ends the process.
    if (signal(SIGINT, SIG_DFL) == SIG_ERR) fail_errno("signal SIGINT,0", 1);
}

bool install_interrupt_handler() { return signal(SIGINT, on_interrupt) != SIG_ERR; }
