// Clock arithmetic and the hop line's number and time pieces.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cmath>
#include <limits>

#include "probe/timing.h"
#include "records_fixture.h"

namespace {

// One subtraction: a minus b should give expected, and what names the row in a failure message.
struct SubtractCase {
    const char* what;
    timeval a, b, expected;
};

TEST(Timing, TimevalSubtractBorrowsASecond) {
    const SubtractCase cases[] = {
        {"12 s 100 us - 10 s 900 us borrows: 1 s 999200 us", {12, 100}, {10, 900}, {1, 999200}},
        {"12 s 900 us - 10 s 100 us needs no borrow", {12, 900}, {10, 100}, {2, 800}},
        {"equal times give zero", {5, 123456}, {5, 123456}, {0, 0}},
        {"microseconds 0 - 999999 borrow", {8, 0}, {7, 999999}, {0, 1}},
    };
    for (const SubtractCase& c : cases) {
        SCOPED_TRACE(c.what);
        // timeval_subtract leaves its result in the first argument, so each row works on a copy
        // and the table keeps the original value.
        timeval a = c.a;
        const timeval b = c.b;
        timeval_subtract(&a, &b);
        EXPECT_EQ(a.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(a.tv_usec, c.expected.tv_usec);
        // A borrow has to be settled in a alone: b must come back as the table gave it.
        EXPECT_EQ(b.tv_sec, c.b.tv_sec);
        EXPECT_EQ(b.tv_usec, c.b.tv_usec);
    }
}

struct DifferenceCase {
    const char* what;
    timeval received, sent;
    float expected_ms;
};

TEST(Timing, DifferenceInMillisecondsLeavesBothTimesAlone) {
    const DifferenceCase cases[] = {
        {"12 s 100 us after 10 s 900 us is 1999.2 ms", {12, 100}, {10, 900}, 1999.2f},
        {"1.5 ms", {3, 1500}, {3, 0}, 1.5f},
        {"no time at all", {3, 7}, {3, 7}, 0.0f},
        {"one microsecond across a second", {4, 0}, {3, 999999}, 0.001f},
    };
    for (const DifferenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const timeval received = c.received, sent = c.sent;
        // Values such as 1999.2 and 0.001 have no exact binary form, so the comparison allows a
        // few units in the last place instead of asking for equal bits.
        EXPECT_FLOAT_EQ(difference_ms(&received, &sent), c.expected_ms);
        EXPECT_EQ(received.tv_sec, c.received.tv_sec);
        EXPECT_EQ(received.tv_usec, c.received.tv_usec);
    }
}

// One deadline: from plus wait, a float in seconds, with the microseconds of expected kept below
// one million.
struct DeadlineCase {
    const char* what;
    timeval from;
    float wait;
    timeval expected;
};

TEST(Timing, DeadlineAfterAWait) {
    const DeadlineCase cases[] = {
        {"100 s 800000 us + 3.5 s carries into 104 s 300000 us", {100, 800000}, 3.5f, {104, 300000}},
        {"+ 0.5 s adds no whole second", {100, 200000}, 0.5f, {100, 700000}},
        {"+ 0.5 s from 800000 us carries one second", {100, 800000}, 0.5f, {101, 300000}},
        {"+ the default 3 s", {7, 999999}, 3.0f, {10, 999999}},
        {"+ 0.011 s keeps the float's 10999 us, cut not rounded", {0, 0}, 0.011f, {0, 10999}},
        {"+ 0.25 s past one second carries", {5, 800000}, 0.25f, {6, 50000}},
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.what);
        timeval d = deadline_after(c.from, c.wait);
        EXPECT_EQ(d.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(d.tv_usec, c.expected.tv_usec);
    }
}

TEST(Timing, DeadlineMicrosecondsReachingAMillionCarry) {
    // Half a second plus half a second is exactly 1000000 us, the smallest sum that must carry. A
    // carry test written with > instead of >= would leave tv_usec at 1000000, which is out of
    // range.
    timeval d = deadline_after(timeval{9, 500000}, 0.5f);
    EXPECT_EQ(d.tv_sec, 10);
    EXPECT_EQ(d.tv_usec, 0);
}

TEST(Timing, DeadlineOfAWaitTheClockCannotHoldIsTheLatestThereIs) {
    const time_t latest = std::numeric_limits<time_t>::max();
    // Floats just below 2^63 lie 2^39 apart, so this is 2^63 - 2^39. It still converts to a 64-bit
    // time_t and leaves room for the 100 s added below, while converting 2^63 itself would be
    // undefined.
    const float largest_below_2_63 = std::nextafter(0x1p63f, 0.0f);
    // The first two rows sit either side of the 64-bit limit: 2^43 s is about 8.8e18 us and fits,
    // 2^44 s is about 1.76e19 us and does not. In the last two rows the half seconds add up to a
    // carry: from latest - 2 it ends on latest and is kept, from latest - 1 it would pass latest,
    // so the result is held at 999999 us.
    const DeadlineCase cases[] = {
        {"2^43 s, below where its microseconds overflow 64 bits", {100, 800000}, 0x1p43f, {(1LL << 43) + 100, 800000}},
        {"2^44 s, beyond it: the whole seconds, the microseconds kept", {100, 800000}, 0x1p44f,
         {(1LL << 44) + 100, 800000}},
        {"2^62 s still fits the seconds", {100, 800000}, 0x1p62f, {(1LL << 62) + 100, 800000}},
        {"the largest float below 2^63 still fits", {100, 800000}, largest_below_2_63,
         {static_cast<time_t>(largest_below_2_63) + 100, 800000}},
        {"2^63 s is beyond the clock", {100, 800000}, 0x1p63f, {latest, 999999}},
        {"the largest float is beyond the clock", {100, 800000}, std::numeric_limits<float>::max(), {latest, 999999}},
        {"infinity is beyond the clock", {100, 800000}, std::numeric_limits<float>::infinity(), {latest, 999999}},
        {"a wait that fits alone but not added to the time", {latest - 100, 0}, 0x1p62f, {latest, 999999}},
        {"a deadline that reaches the latest second through the carry is kept", {latest - 2, 500000}, 1.5f,
         {latest, 0}},
        {"a deadline one microsecond past the latest time a timeval holds is held at it", {latest - 1, 500000},
         1.5f, {latest, 999999}},
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.what);
        timeval d = deadline_after(c.from, c.wait);
        EXPECT_EQ(d.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(d.tv_usec, c.expected.tv_usec);
    }
}

TEST(Timing, ALargerWaitNeverGivesAnEarlierDeadline) {
    // With the clock at 999999 us, a single added microsecond already carries.
    const timeval now{1700000000, 999999};
    // The waits must stay in ascending order, because each deadline is compared with the one
    // before it. 2147.49 s is just over 2^31 microseconds.
    const float waits[] = {3.0f, 2147.49f, 1e9f, 0x1p43f, 0x1p44f, 1e15f, 0x1p62f, 0x1p63f, 1e30f,
                           std::numeric_limits<float>::infinity()};
    timeval previous = now;
    for (float wait : waits) {
        SCOPED_TRACE(wait);
        timeval d = deadline_after(now, wait);
        // Seconds decide first and microseconds break a tie. Equal deadlines pass, since the waits
        // from 2^63 s up all end at the same latest time.
        EXPECT_TRUE(d.tv_sec > previous.tv_sec || (d.tv_sec == previous.tv_sec && d.tv_usec >= previous.tv_usec));
        EXPECT_GE(d.tv_usec, 0);
        EXPECT_LT(d.tv_usec, 1000000);
        previous = d;
    }
}

class TimePieces : public RecordsTest {};

// One printed time: usec_times goes into the state before the call, and printed is the whole
// output, leading blanks included.
struct TimeCase {
    const char* what;
    int usec_times;
    float ms;
    const char* printed;
};

TEST_F(TimePieces, PrintTimeRoundsHalvesUpOrShowsMicroseconds) {
    const TimeCase cases[] = {
        {"1.4 ms prints 1", 0, 1.4f, "  1 ms"},
        {"1.5 ms prints 2", 0, 1.5f, "  2 ms"},
        {"0.49 ms prints 0", 0, 0.49f, "  0 ms"},
        {"1999.2 ms prints 1999", 0, 1999.2f, "  1999 ms"},
        {"with -u 1.4 ms prints 1.400", 1, 1.4f, "  1.400 ms"},
        {"with -u 0 ms prints 0.000", 1, 0.0f, "  0.000 ms"},
        {"with -u 1999.2 ms prints 1999.200", 1, 1999.2f, "  1999.200 ms"},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each row, so that no row depends on the mode the previous one left behind.
        state.usec_times = c.usec_times;
        Outcome o = run_captured([&] { print_time(c.ms); });
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(o.err, "");
    }
}

struct HopNumberCase {
    int ttl;
    const char* printed;
};

TEST_F(TimePieces, HopNumberIsTwoColumnsAndABlank) {
    // Two columns are a minimum: 5 is padded on the left, while 100 and 255 take a third column
    // and keep their blank.
    const HopNumberCase cases[] = {{5, " 5 "}, {12, "12 "}, {100, "100 "}, {1, " 1 "}, {255, "255 "}};
    for (const HopNumberCase& c : cases) {
        SCOPED_TRACE(c.ttl);
        Outcome o = run_captured([&] { print_hop_number(c.ttl); });
        EXPECT_EQ(o.out, c.printed);
    }
}

}  // namespace
