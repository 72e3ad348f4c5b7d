// Tests of the reply queue: the order in which scheduled replies leave.
#include <gtest/gtest.h>

#include "timer_queue.h"

// Replies 1 and 4 share due time 100 and leave in the order scheduled, ahead of 2, which was
// queued before 4. The limit is inclusive: 99 takes nothing, and 200 takes the reply due at
// exactly 200.
TEST(ReplyQueue, LeavesInDueOrderAndTiesInScheduleOrder) {
    netsim::ReplyQueue q;
    EXPECT_EQ(q.next_due(), -1);
    q.schedule(300, {3});
    q.schedule(100, {1});
    q.schedule(200, {2});
    q.schedule(100, {4});
    EXPECT_EQ(q.next_due(), 100);
    EXPECT_TRUE(q.take_due(99).empty());
    EXPECT_EQ(q.take_due(200), (std::vector<std::vector<uint8_t>>{{1}, {4}, {2}}));
    EXPECT_EQ(q.next_due(), 300);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.take_due(1000), (std::vector<std::vector<uint8_t>>{{3}}));
    EXPECT_EQ(q.next_due(), -1);
}

// The read time travels with the datagram but has no say in the order: reply 5 has the earliest
// read time, 40, and still leaves last.
TEST(ReplyQueue, EachDueReplyKeepsTheReadTimeOfItsProbe) {
    netsim::ReplyQueue q;
    q.schedule(500, {5}, 40);
    q.schedule(200, {2}, 150);
    q.schedule(200, {3});
    std::vector<netsim::DueReply> due = q.take_due_replies(500);
    ASSERT_EQ(due.size(), 3u);
    EXPECT_EQ(due[0].datagram, std::vector<uint8_t>{2});
    EXPECT_EQ(due[0].probe_read_ns, 150);
    EXPECT_EQ(due[1].probe_read_ns, -1) << "scheduled without a probe";
    EXPECT_EQ(due[2].datagram, std::vector<uint8_t>{5});
    EXPECT_EQ(due[2].probe_read_ns, 40);
}
