// Tests of the reply queue: the order in which scheduled replies leave.
#include <gtest/gtest.h>

#include "timer_queue.h"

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
