#include "probe/interrupt.h"

#include <signal.h>

#include "cli/fail.h"
#include "cli/run_records.h"

// What a SIGINT meets once the handler has run: the default action, or, while hop
// lines are held for lookups, on_ending_interrupt, so that they are written first.
static void (*after_interrupt)(int) = SIG_DFL;
static volatile sig_atomic_t ending_interrupt = 0;

void on_interrupt(int) {
    state.interrupt_count = state.interrupt_count + 1;
    // A second SIGINT before the handler is installed again ends the process.
    if (signal(SIGINT, after_interrupt) == SIG_ERR) fail_errno("signal SIGINT,0", 1);
}

bool install_interrupt_handler() { return signal(SIGINT, on_interrupt) != SIG_ERR; }

// Only marks the end: the main thread writes the held lines and then dies by SIGINT.
// Any further SIGINT finds the default action.
static void on_ending_interrupt(int) {
    ending_interrupt = 1;
    signal(SIGINT, SIG_DFL);
}

void end_interrupts_through_lines() {
    after_interrupt = on_ending_interrupt;
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGINT, on_ending_interrupt);
}

bool ending_interrupt_came() { return ending_interrupt != 0; }

void die_by_interrupt() {
    signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    raise(SIGINT);
    end_process(130);  // not reached unless the signal is ignored from outside
}
