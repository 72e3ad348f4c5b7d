#include "probe/timing.h"

#include <stdint.h>
#include <stdio.h>

#include "cli/run_records.h"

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
    timeval deadline = from;
    deadline.tv_sec += static_cast<time_t>(wait);
    // 64-bit, so that waits beyond 2147 seconds keep their microseconds too.
    deadline.tv_usec += static_cast<int64_t>(static_cast<double>(wait) * 1000000.0) % 1000000;
    if (deadline.tv_usec >= 1000000) {
        deadline.tv_usec -= 1000000;
        deadline.tv_sec++;
    }
    return deadline;
}

void print_hop_number(int ttl) {
    printf("%2d ", ttl);
    fflush(stdout);
}

void print_time(float ms) {
    if (state.usec_times)
        printf("  %3.3f ms", ms);
    else
        printf("  %d ms", static_cast<int>(static_cast<double>(ms) + 0.5));  // halves go up
    fflush(stdout);
}
