// The reply wait: the remaining time to a deadline, and one receive on a real
// loopback socket standing in for the ICMP socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "reply/await.h"
#include "records_fixture.h"

namespace {

struct RemainingCase {
    const char* what;
    timeval now, deadline;
    bool left;
    timeval expected;
};

TEST(RemainingTime, FromNowToTheDeadline) {
    const RemainingCase cases[] = {
        {"10.9 s to 12.1 s borrows: 1 s 200000 us", {10, 900000}, {12, 100000}, true, {1, 200000}},
        {"10.1 s to 12.9 s: 2 s 800000 us", {10, 100000}, {12, 900000}, true, {2, 800000}},
        {"a deadline equal to now to the microsecond leaves zero", {10, 500000}, {10, 500000}, true, {0, 0}},
        {"one microsecond to go", {10, 999999}, {11, 0}, true, {0, 1}},
        {"a deadline one microsecond past has passed", {10, 500001}, {10, 500000}, false, {}},
        {"a deadline a second past has passed although its microseconds are larger", {11, 0}, {10, 999999}, false, {}},
    };
    for (const RemainingCase& c : cases) {
        SCOPED_TRACE(c.what);
        timeval left{-7, -7};
        EXPECT_EQ(remaining_time(c.now, c.deadline, &left), c.left);
        if (c.left) {
            EXPECT_EQ(left.tv_sec, c.expected.tv_sec);
            EXPECT_EQ(left.tv_usec, c.expected.tv_usec);
        }
    }
}

// A UDP socket on 127.0.0.1 in the place of the ICMP socket, and a sender.
class AwaitDatagram : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        receiver_ = bound_socket(INADDR_LOOPBACK);
        sender_ = bound_socket(INADDR_LOOPBACK + 1);  // 127.0.0.2, so the sender place tells them apart
        state.icmp_socket = receiver_;
    }
    void TearDown() override {
        close(receiver_);
        close(sender_);
        RecordsTest::TearDown();
    }
    static int bound_socket(uint32_t address) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        return s;
    }
    static sockaddr_in address_of(int s) {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
        return a;
    }
    void send_datagram(size_t size, uint8_t fill) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(fill + i);
        sockaddr_in to = address_of(receiver_);
        ASSERT_EQ(sendto(sender_, data.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(size));
    }
    // Whether a datagram is still queued, without waiting.
    bool still_queued() {
        uint8_t b;
        return recv(receiver_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }
    static timeval now_plus(long seconds) {
        timeval t;
        gettimeofday(&t, nullptr);
        t.tv_sec += seconds;
        return t;
    }
    int receiver_ = -1, sender_ = -1;
};

TEST_F(AwaitDatagram, APastDeadlineReturnsZeroAndLeavesTheDatagramQueued) {
    send_datagram(40, 1);
    sockaddr_in from{};
    from.sin_port = 777;
    timeval deadline = now_plus(-1);
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 0);
    EXPECT_EQ(from.sin_port, 777) << "the sender place stays untouched";
    EXPECT_EQ(state.ReplyPacket[0], 0);
    EXPECT_TRUE(still_queued()) << "the next wait reads it";
    timeval later = now_plus(5);
    EXPECT_EQ(await_datagram(receiver_, &from, &later), 40);
}

TEST_F(AwaitDatagram, AQueuedDatagramIsReturnedWithItsSender) {
    send_datagram(56, 0x45);
    sockaddr_in from{};
    timeval deadline = now_plus(5);
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 56);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK + 1));
    EXPECT_EQ(from.sin_port, address_of(sender_).sin_port);
    EXPECT_EQ(state.ReplyPacket[0], 0x45);
    EXPECT_EQ(state.ReplyPacket[55], static_cast<uint8_t>(0x45 + 55));
    EXPECT_EQ(state.ReplyPacket[56], 0) << "nothing beyond the datagram is written";
}

TEST_F(AwaitDatagram, AnOversizedDatagramYields512Bytes) {
    send_datagram(600, 0);
    sockaddr_in from{};
    timeval deadline = now_plus(5);
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 512);
    EXPECT_EQ(state.ReplyPacket[0], 0);
    EXPECT_EQ(state.ReplyPacket[511], static_cast<uint8_t>(511));
    EXPECT_FALSE(still_queued()) << "the rest of it is lost";
}

TEST_F(AwaitDatagram, TheAreaPastAShorterDatagramReadsAsZeros) {
    // What a longer datagram left behind a shorter one must never reach a rule: not
    // after the next, nor after a cut one (512) and a short one after it.
    send_datagram(100, 0x10);
    send_datagram(30, 0x80);
    send_datagram(600, 0x33);
    send_datagram(60, 0x90);
    sockaddr_in from{};
    timeval deadline = now_plus(5);
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 100);
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 30);
    EXPECT_EQ(state.ReplyPacket[29], static_cast<uint8_t>(0x80 + 29));
    for (size_t i = 30; i < sizeof state.ReplyPacket; i++) ASSERT_EQ(state.ReplyPacket[i], 0) << "at " << i;
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 512);
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 60);
    EXPECT_EQ(state.ReplyPacket[59], static_cast<uint8_t>(0x90 + 59));
    for (size_t i = 60; i < sizeof state.ReplyPacket; i++) ASSERT_EQ(state.ReplyPacket[i], 0) << "at " << i;
}

TEST_F(AwaitDatagram, AFailedReceiveLeavesTheAreaAsItWas) {
    // Matching then tests what the area holds: the previous datagram, which fails its
    // length test, as it always did.
    send_datagram(40, 0x45);
    sockaddr_in from{};
    timeval deadline = now_plus(5);
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 40);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    send_datagram(20, 0);
    state.icmp_socket = fds[0];  // readable socket waited on, a failing receive
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), -1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(state.ReplyPacket[0], 0x45);
    EXPECT_EQ(state.ReplyPacket[39], static_cast<uint8_t>(0x45 + 39));
}

TEST_F(AwaitDatagram, NothingArrivingReturnsZeroAtTheDeadline) {
    sockaddr_in from{};
    timeval deadline;
    gettimeofday(&deadline, nullptr);
    deadline.tv_usec += 20000;
    if (deadline.tv_usec >= 1000000) {
        deadline.tv_usec -= 1000000;
        deadline.tv_sec++;
    }
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), 0);
}

TEST_F(AwaitDatagram, AFailedReceiveYieldsMinusOne) {
    // A connected UDP socket whose peer port is closed: the ICMP port-unreachable
    // leaves an error pending, select reports it readable, and recvfrom fails.
    int closed = bound_socket(INADDR_LOOPBACK);
    sockaddr_in gone = address_of(closed);
    close(closed);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&gone), sizeof gone), 0);
    ASSERT_EQ(send(s, "x", 1, 0), 1);
    state.icmp_socket = s;
    sockaddr_in from{};
    timeval deadline = now_plus(5);
    int got = await_datagram(s, &from, &deadline);
    close(s);
    EXPECT_EQ(got, -1);
}

TEST_F(AwaitDatagram, TheReceiveIsMadeOnTheIcmpSocket) {
    // The descriptor waited on is readable, but the receive goes to the ICMP
    // socket of the records: here a pipe, on which recvfrom fails.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    send_datagram(20, 0);
    state.icmp_socket = fds[0];
    sockaddr_in from{};
    timeval deadline = now_plus(5);
    EXPECT_EQ(await_datagram(receiver_, &from, &deadline), -1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(still_queued());
}

// The latest deadline there is (an infinite -w) is a wait like any other, not a
// time-out the system refuses: a datagram arriving later is still returned.
TEST_F(AwaitDatagram, TheLatestDeadlineWaitsForADatagram) {
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_datagram(44, 7);
    });
    sockaddr_in from{};
    const timeval deadline{std::numeric_limits<time_t>::max(), 999999};
    int got = await_datagram(receiver_, &from, &deadline);
    sender.join();
    EXPECT_EQ(got, 44);
}

void count_interrupt(int) {}

TEST_F(AwaitDatagram, AnInterruptBreaksTheWaitOffWithZero) {
    struct sigaction counting {}, previous{};
    counting.sa_handler = count_interrupt;  // no SA_RESTART: select returns EINTR
    sigaction(SIGINT, &counting, &previous);
    pthread_t waiter = pthread_self();
    std::thread interrupter([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(waiter, SIGINT);
    });
    sockaddr_in from{};
    timeval deadline = now_plus(30);
    int got = await_datagram(receiver_, &from, &deadline);
    interrupter.join();
    sigaction(SIGINT, &previous, nullptr);
    EXPECT_EQ(got, 0);
    timeval now;
    gettimeofday(&now, nullptr);
    EXPECT_LT(now.tv_sec, deadline.tv_sec) << "the wait ended long before its deadline";
}

}  // namespace
