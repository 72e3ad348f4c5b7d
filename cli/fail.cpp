#include "cli/fail.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static EndHook end_hook = nullptr;

void set_end_hook(EndHook hook) { end_hook = hook; }

void end_process(int status) {
    if (end_hook) end_hook(status);
    exit(status);
}

void fail_errno(const char* prefix, int status) {
    perror(prefix);
    end_process(status);
}

void fail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    end_process(status);
}
