#include "probe/interrupt.h"

#include <signal.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "report/report.h"

// Sets the flag and nothing else: the document is written in the main flow, which every
// wait hands back to when a signal breaks it off (no SA_RESTART).
static void on_ending_signal(int sig) { state.ending_signal = sig; }

static bool set_handler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0;
}

// What a SIGINT meets once the handler has run: the default action, or, while hop
// lines are held for lookups, on_ending_interrupt, so that they are written first.
static void (*after_interrupt)(int) = SIG_DFL;
static volatile sig_atomic_t ending_interrupt = 0;

void on_interrupt(int) {
    state.interrupt_count = state.interrupt_count + 1;
    // A second SIGINT before the handler is installed again ends the process: at once
    // by the default action, or with -j once the document is written, or, while hop
    // lines are held for lookups, once they are written.
    if (state.json_output) {
        if (!set_handler(SIGINT, on_ending_signal)) fail_errno("signal SIGINT,0", 1);
    } else if (signal(SIGINT, after_interrupt) == SIG_ERR) {
        fail_errno("signal SIGINT,0", 1);
    }
}

bool install_interrupt_handler() { return signal(SIGINT, on_interrupt) != SIG_ERR; }

// Only marks the end: the main thread writes the held lines and then dies by SIGINT.
// Any further SIGINT finds the default action.
static void on_ending_interrupt(int) {
    ending_interrupt = 1;
    signal(SIGINT, SIG_DFL);
}

void end_interrupts_through_lines() {
    // With -j a second SIGINT already ends the run through the document (on_interrupt).
    if (state.json_output) return;
    after_interrupt = on_ending_interrupt;
    struct sigaction current;
    if (sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGINT, on_ending_interrupt);
}

bool ending_interrupt_came() { return ending_interrupt != 0; }

bool install_ending_handlers() {
    const int signals[] = {SIGTERM, SIGHUP};
    for (int sig : signals) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0) return false;
        if (now.sa_handler == SIG_IGN) continue;
        if (!set_handler(sig, on_ending_signal)) return false;
    }
    return true;
}

void end_if_signalled() {
    if (state.ending_signal) end_trace(TraceEnd::interrupted, 128 + state.ending_signal);
}
