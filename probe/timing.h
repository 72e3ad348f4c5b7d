// Clock arithmetic and the hop line's number and time pieces.
#pragma once

#include <sys/time.h>

// a = a - b, microseconds borrowing one second when negative.
void timeval_subtract(timeval* a, const timeval* b);

// Milliseconds from sent to now, as a single-precision number.
float elapsed_ms(const timeval* sent);

// Milliseconds of received - sent without changing either.
float difference_ms(const timeval* received, const timeval* sent);

// from + wait seconds: the whole seconds, then the microseconds cut to an int.
// An infinite wait, or one beyond what the clock holds, gives the latest deadline.
timeval deadline_after(const timeval& from, float wait);

// "%2d " with ttl on standard output, flushed.
void print_hop_number(int ttl);

// "  %3.3f ms" with -u, else "  %d ms" rounded half up; flushed.
void print_time(float ms);
