#include "probe/timing.h"

#include <stdint.h>
#include <stdio.h>

#include <limits>

#include "cli/run_records.h"
#include "report/output_check.h"

void timeval_subtract(timeval* a, const timeval* b) {
    a->tv_usec -= b->tv_usec;
    if (a->tv_usec < 0) {
        a->tv_sec--;
        a->tv_usec += 1000000;
    }
    a->tv_sec -= b->tv_sec;
}

float difference_ms(const timeval* received, const timeval* sent) {
    timeval d = *received;
    timeval_subtract(&d, sent);
    return static_cast<float>(static_cast<double>(d.tv_sec) * 1000.0 + static_cast<double>(d.tv_usec) / 1000.0);
}

float elapsed_ms(const timeval* sent) {
    timeval now;
    gettimeofday(&now, nullptr);
    return difference_ms(&now, sent);
}

timeval deadline_after(const timeval& from, float wait) {
    // -w inf, and any wait the clock cannot hold, waits until the latest time there is;
    // a cast of such a wait to an integer would be undefined and end the wait at once.
    const time_t latest = std::numeric_limits<time_t>::max();
    const timeval saturated{latest, 999999};
    const double seconds = wait;
    if (!(seconds < 0x1p63)) return saturated;
    const time_t whole = static_cast<time_t>(seconds);
    if (whole > latest - 1 - from.tv_sec) return saturated;  // room for the carry below

    timeval deadline = from;
    deadline.tv_sec += whole;
    // 64-bit, so that waits beyond 2147 seconds keep their microseconds too. A float
    // from 2^24 on is a whole number, so a product beyond 64 bits has none to keep.
    const double micro = seconds * 1000000.0;
    if (micro < 0x1p63) deadline.tv_usec += static_cast<int64_t>(micro) % 1000000;
    if (deadline.tv_usec >= 1000000) {
        deadline.tv_usec -= 1000000;
        deadline.tv_sec++;
    }
    return deadline;
}

void print_hop_number(int ttl) {
    printf("%2d ", ttl);
    check_output();
}

void print_time(float ms) {
    if (state.usec_times)
        printf("  %3.3f ms", ms);
    else
        printf("  %d ms", static_cast<int>(static_cast<double>(ms) + 0.5));  // halves go up
    check_output();
}
