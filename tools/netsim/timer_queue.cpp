/*
 * Holds replies until their send time and provides the timer that signals when the earliest is
 * due. The queue and the timer don't know of each other: a caller passes next_due() to
 * WakeTimer::arm(), and must do so again after the queue changes or the one-shot timer fires. Both
 * work in CLOCK_MONOTONIC nanoseconds, so times based on monotonic_ns() fit either without
 * conversion.
 */
#include "timer_queue.h"

#include <algorithm>
#include <functional>
#include <stdio.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace netsim {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void ReplyQueue::schedule(int64_t due_ns, std::vector<uint8_t> datagram, int64_t probe_read_ns) {
    heap_.push_back(Entry{due_ns, next_order_++, std::move(datagram), probe_read_ns});
    // Standard heaps keep the largest element in front; std::greater turns that round so the
    // earliest entry is at front(). The same comparison must be used in pop_heap.
    std::push_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
}

std::vector<DueReply> ReplyQueue::take_due_replies(int64_t now_ns) {
    std::vector<DueReply> due;
    while (!heap_.empty() && heap_.front().due_ns <= now_ns) {
        // Moves the earliest entry to the back and restores the heap among the rest, so the
        // datagram can be moved out without disturbing the order.
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
        due.push_back(DueReply{std::move(heap_.back().datagram), heap_.back().probe_read_ns});
        heap_.pop_back();
    }
    return due;
}

std::vector<std::vector<uint8_t>> ReplyQueue::take_due(int64_t now_ns) {
    std::vector<std::vector<uint8_t>> due;
    for (DueReply& r : take_due_replies(now_ns)) due.push_back(std::move(r.datagram));
    return due;
}

int64_t ReplyQueue::next_due() const { return heap_.empty() ? -1 : heap_.front().due_ns; }

WakeTimer::WakeTimer() {
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) {
        perror("netsim: timerfd_create");
        exit(1);
    }
}

WakeTimer::~WakeTimer() {
    if (fd_ >= 0) close(fd_);
}

void WakeTimer::arm(int64_t due_ns) {
    itimerspec timer_value{};
    if (due_ns >= 0) {
        // An all-zero value would disarm; a due time already past still fires at once.
        if (due_ns == 0) due_ns = 1;
        timer_value.it_value.tv_sec = due_ns / 1000000000;
        timer_value.it_value.tv_nsec = due_ns % 1000000000;
    }
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &timer_value, nullptr);
}

void WakeTimer::acknowledge() {
    uint64_t expirations;
    // Reading resets the count, without which the fd would stay readable and keep waking the loop.
    ssize_t r = read(fd_, &expirations, sizeof expirations);
    (void)r;  // EAGAIN when a re-arm already cleared the expiry: nothing to consume
}

}  // namespace netsim
