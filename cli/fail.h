// The two message forms of fatal errors, and the one way the process ends on them.
#pragma once

// Ends the process with status. Tests and fuzz targets may divert it with set_end_hook.
[[noreturn]] void end_process(int status);

// Ends the process by signal sig, its default action restored, so that a parent sees
// the same end as without a handler; the end hook gets 128 + sig.
[[noreturn]] void end_process_by_signal(int sig);

// perror(prefix), then ends the process with status.
[[noreturn]] void fail_errno(const char* prefix, int status);

// Prints format with its arguments on standard error, then ends with status.
// Formats of the tool end in "%s", which receives state.LineTerminator.
[[noreturn]] void fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces exit() in end_process; the hook must not return (longjmp or throw).
using EndHook = void (*)(int status);
void set_end_hook(EndHook hook);
