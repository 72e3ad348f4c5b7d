// The two instants of a round-trip time: kernel stamps turned into timevals,
// transmit stamps filed under the kernel's keys, the fallback to the clock read
// right before sendto, and both stamps taken for real on loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probe/probe_packet.h"
#include "probe/timing.h"
#include "reply/await.h"
#include "reply/stamps.h"
#include "records_fixture.h"

// At file scope, where the comparisons of gtest find it for ::timeval.
static bool operator==(const timeval& a, const timeval& b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }

namespace {

bool not_after(const timeval& a, const timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

TEST(StampArithmetic, NanosecondsAreCutToMicrosecondsAndTimesSubtract) {
    struct Case {
        const char* what;
        timespec sent, arrived;
        float ms;
    } cases[] = {
        {"10.05 ms", {100, 100000000}, {100, 110050000}, 10.05f},
        {"nanoseconds below a microsecond are cut on both sides", {100, 100000999}, {100, 110050999}, 10.05f},
        {"the microseconds borrow a second", {100, 999990000}, {101, 20000}, 0.03f},
        {"a whole second", {7, 0}, {8, 0}, 1000.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timeval sent = timeval_of(c.sent), arrived = timeval_of(c.arrived);
        EXPECT_EQ(sent.tv_usec, c.sent.tv_nsec / 1000);
        EXPECT_NEAR(difference_ms(&arrived, &sent), c.ms, 0.0005);
    }
}

class TransmitStamps : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        state.send_socket = -1;  // no error queue to read: only what a case files counts
        state.transmit_stamps = 1;
    }
    // Begins and completes the send of probe seq; returns the clock read before it.
    timeval send(int seq) {
        stamp_before_send(seq);
        stamp_after_send(seq);
        return state.probe_stamps[seq % 512].before_send;
    }
    static timespec later(const timeval& t, long micros) {
        return timespec{t.tv_sec + (t.tv_usec + micros) / 1000000, (t.tv_usec + micros) % 1000000 * 1000};
    }
    static timespec earlier(const timeval& t) { return timespec{t.tv_sec - 1, 0}; }
};

TEST_F(TransmitStamps, AStampFindsItsProbeByKeyAndOnlyAPlausibleOneCounts) {
    timeval before1 = send(1);  // key 0
    timeval before2 = send(2);  // key 1
    timeval before3 = send(3);  // key 2
    file_transmit_stamp(1, later(before2, 40));
    file_transmit_stamp(0, later(before1, 25));
    file_transmit_stamp(2, earlier(before3));  // older than the send: not its own
    file_transmit_stamp(7, later(before3, 5));  // no send took key 7
    EXPECT_EQ(probe_send_time(1), timeval_of(later(before1, 25))) << "filed late, out of order";
    EXPECT_EQ(probe_send_time(2), timeval_of(later(before2, 40)));
    EXPECT_EQ(probe_send_time(3), before3) << "the fallback: the clock right before sendto";
    EXPECT_EQ(probe_send_time(4), (timeval{0, 0})) << "no sendto began for 4";
}

// The kernel stamps a transmit after the sendto began, never before the clock read
// right before it; the microseconds count within the same second too.
TEST(PlausibleTransmit, AStampNeverPrecedesTheClockReadBeforeTheSend) {
    struct Case {
        const char* what;
        timeval stamp;
        bool plausible;
    } cases[] = {
        {"the same microsecond", {1000, 500000}, true},
        {"a microsecond later", {1000, 500001}, true},
        {"a later second with fewer microseconds", {1001, 0}, true},
        {"a microsecond earlier, within the same second", {1000, 499999}, false},
        {"the start of the same second", {1000, 0}, false},
        {"an earlier second with more microseconds", {999, 999999}, false},
    };
    const timeval before{1000, 500000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plausible_transmit(before, c.stamp), c.plausible);
    }
}

TEST_F(TransmitStamps, AStampEarlierWithinTheSameSecondIsNotFiled) {
    send(1);  // key 0
    state.probe_stamps[1].before_send = timeval{1000, 500000};
    file_transmit_stamp(0, timespec{1000, 499999000});
    EXPECT_EQ(probe_send_time(1), (timeval{1000, 500000})) << "the fallback stays";
    file_transmit_stamp(0, timespec{1000, 500000999});
    EXPECT_EQ(probe_send_time(1), (timeval{1000, 500000})) << "the same microsecond counts";
    EXPECT_TRUE(state.probe_stamps[1].stamped);
}

TEST_F(TransmitStamps, ASlotReusedByALaterProbeTakesNoStampOfTheEarlierOne) {
    send(5);                      // key 0
    timeval before = send(517);  // key 1, the same slot as 5
    file_transmit_stamp(0, later(before, 10));
    EXPECT_EQ(probe_send_time(517), before);
    EXPECT_EQ(probe_send_time(5), (timeval{0, 0})) << "5 is gone from the table";
}

TEST_F(TransmitStamps, WithoutTransmitStampsEveryProbeKeepsTheClockBeforeItsSend) {
    state.transmit_stamps = 0;
    timeval before = send(9);
    file_transmit_stamp(0, later(before, 10));
    EXPECT_EQ(probe_send_time(9), before);
    EXPECT_FALSE(state.probe_stamps[9].keyed);
}

// A probe sent over UDP on loopback to a socket in the ICMP socket's place: the
// kernel stamps its transmit and its arrival, or, with stamps not asked for,
// the clock stands in for both.
class LoopbackStamps : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
        sender_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(receiver_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof state.destination;
        getsockname(receiver_, reinterpret_cast<sockaddr*>(&state.destination), &length);
        state.icmp_socket = receiver_;
        state.send_socket = sender_;
        allocate_probe_buffer(60);
    }
    void TearDown() override {
        close(receiver_);
        close(sender_);
        RecordsTest::TearDown();
    }
    // Sends probe 1 and reads it back; returns the clock read after the read.
    timeval round_trip() {
        EXPECT_EQ(transmit_probe(1, 1, 47), 60);
        sockaddr_in from{};
        timeval deadline;
        gettimeofday(&deadline, nullptr);
        deadline.tv_sec += 5;
        EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 60);
        timeval now;
        gettimeofday(&now, nullptr);
        return now;
    }
    int receiver_ = -1, sender_ = -1;
};

TEST_F(LoopbackStamps, TheKernelStampsTheTransmitAndTheArrival) {
    enable_stamps(receiver_, sender_);
    ASSERT_EQ(state.arrival_stamps, 1);
    ASSERT_EQ(state.transmit_stamps, 1);
    timeval after = round_trip();
    const ProbeStamp& s = state.probe_stamps[1];
    timeval sent = probe_send_time(1);
    EXPECT_TRUE(s.stamped) << "loopback stamps its transmits";
    EXPECT_TRUE(not_after(s.before_send, sent));
    EXPECT_TRUE(not_after(sent, state.reply_arrival));
    EXPECT_TRUE(not_after(state.reply_arrival, after));
}

// A stamp the kernel queues only after the read of the error queue that follows
// the send (on a real link: once the neighbour answered, or a queue let it go) is
// read when the probe's time is taken. Here the datagram itself leaves only after
// that read, so its stamp cannot be queued before it.
TEST_F(LoopbackStamps, AStampQueuedAfterTheFirstReadIsStillUsed) {
    enable_stamps(receiver_, sender_);
    ASSERT_EQ(state.transmit_stamps, 1);
    stamp_before_send(1);
    stamp_after_send(1);  // the first read: nothing is queued yet
    ASSERT_FALSE(state.probe_stamps[1].stamped);
    usleep(2000);
    ASSERT_EQ(sendto(sender_, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&state.destination),
                     sizeof state.destination),
              5);
    timeval sent = probe_send_time(1);
    EXPECT_TRUE(state.probe_stamps[1].stamped);
    EXPECT_GE(difference_ms(&sent, &state.probe_stamps[1].before_send), 1.9f)
        << "the kernel's stamp of the send, not the clock before the first read";
}

// The arrival stamp ends the time: a datagram read 20 ms after it arrived keeps the
// instant it arrived. The test waits until the datagram is queued, not for a delivery
// time, since a loaded machine may hold loopback's delivery back for milliseconds.
TEST_F(LoopbackStamps, ADatagramReadLateKeepsItsArrivalTime) {
    enable_stamps(receiver_, sender_);
    ASSERT_EQ(state.arrival_stamps, 1);
    ASSERT_EQ(transmit_probe(1, 1, 47), 60);
    timeval sent = probe_send_time(1);
    pollfd queued{receiver_, POLLIN, 0};
    ASSERT_EQ(poll(&queued, 1, 5000), 1) << "the datagram is queued";
    timeval seen;
    gettimeofday(&seen, nullptr);
    usleep(20000);
    sockaddr_in from{};
    timeval deadline;
    gettimeofday(&deadline, nullptr);
    deadline.tv_sec += 5;
    ASSERT_EQ(await_datagram(receiver_, &from, &deadline), 60);
    timeval read;
    gettimeofday(&read, nullptr);
    EXPECT_GE(difference_ms(&state.reply_arrival, &sent), 0.0f) << "it arrived after it was sent";
    EXPECT_GE(difference_ms(&seen, &state.reply_arrival), 0.0f) << "it arrived before it was seen queued";
    EXPECT_GE(difference_ms(&read, &state.reply_arrival), 19.9f) << "read 20 ms after it arrived";
}

TEST_F(LoopbackStamps, WithoutStampsTheClockStandsInForBoth) {
    timeval after = round_trip();
    const ProbeStamp& s = state.probe_stamps[1];
    EXPECT_FALSE(s.stamped);
    EXPECT_EQ(probe_send_time(1), s.before_send);
    EXPECT_TRUE(not_after(s.before_send, state.reply_arrival));
    EXPECT_TRUE(not_after(state.reply_arrival, after));
    EXPECT_GE(difference_ms(&state.reply_arrival, &s.before_send), 0.0f);
}

}  // namespace
