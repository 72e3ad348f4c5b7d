/*
 * Ends the process on fatal errors, by exit status or by signal. The failure routines print to
 * standard error first, then leave through end_process before a trace has begun, or hand end_trace
 * the same text afterwards. The hook, when set, runs ahead of the real ending.
 */
#include "cli/fail.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli/run_records.h"
#include "report/report.h"

static EndHook end_hook = nullptr;

void set_end_hook(EndHook hook) { end_hook = hook; }

void end_process(int status) {
    if (end_hook) end_hook(status);
    exit(status);
}

void end_process_by_signal(int sig) {
    if (end_hook) end_hook(128 + sig);
    // Death by a signal skips the flushing exit does, so buffered output would be lost.
    fflush(nullptr);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    // While its handler runs, sig is normally blocked, and raise would only leave it pending.
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // A signal whose default action does not end the process: end as a shell tells it.
    _exit(128 + sig);
}

void fail_errno(const char* prefix, int status) {
    const int error = errno;  // perror may change errno
    perror(prefix);
    if (!trace_begun()) end_process(status);
    char message[256];
    snprintf(message, sizeof message, "%s: %s", prefix, strerror(error));
    end_trace(TraceEnd::error, status, message);
}

void fail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char message[512];
    va_list again;
    va_copy(again, args);
    vsnprintf(message, sizeof message, format, again);
    va_end(again);
    vfprintf(stderr, format, args);
    va_end(args);
    if (!trace_begun()) end_process(status);
    end_trace(TraceEnd::error, status, message);
}
