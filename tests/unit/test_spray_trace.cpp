// Parallel probing end to end inside one process: the probes go nowhere (the send
// descriptor is -1), crafted ICMP errors wait on a loopback UDP socket in the place
// of the ICMP socket, each sent from its own 127.0.0.x address, and the hop lines
// printed at the end are compared with the round-trip times blanked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "cli/wire.h"
#include "probe/spray.h"
#include "records_fixture.h"
#include "report/report.h"

namespace {

const uint16_t probe_ident = 0x8123;

struct Reply {
    uint8_t responder;  // last octet of 127.0.0.x
    uint8_t type;       // 11 time exceeded, 3 unreachable
    int seq;            // the probe it quotes
    int code = 3;       // the unreachable code (port unreachable unless given)
};

class SprayTrace : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = loopback(1);
        ASSERT_EQ(bind(receiver_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        getsockname(receiver_, reinterpret_cast<sockaddr*>(&local), &length);
        receiver_address_ = local;
        state.icmp_socket = receiver_;
        state.send_socket = -1;
        state.spray_mode = 1;
        state.numeric = 1;
        state.ident = probe_ident;
        settings.wait = 0.05f;
        allocate_probe_buffer(52);
    }
    void TearDown() override {
        for (auto& [octet, s] : senders_) close(s);
        close(receiver_);
        RecordsTest::TearDown();
    }
    static sockaddr_in loopback(uint8_t octet) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000000u | octet);
        return a;
    }
    int sender(uint8_t octet) {
        auto found = senders_.find(octet);
        if (found != senders_.end()) return found->second;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(octet);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        senders_[octet] = s;
        return s;
    }
    // Queues an ICMP error quoting probe seq of this run, as if router 127.0.0.x had sent it.
    void queue(const Reply& r) {
        uint8_t d[56] = {};
        std::span<uint8_t> a(d, sizeof d);
        write_u8(a, 0, 0x45);
        write_be16(a, 2, sizeof d);
        write_u8(a, 8, 64);
        write_u8(a, 9, 1);
        write_be32(a, 12, 0x7f000000u | r.responder);
        write_u8(a, 20, r.type);
        write_u8(a, 21, static_cast<uint8_t>(r.type == 3 ? r.code : 0));
        write_u8(a, 28, 0x45);
        write_u8(a, 36, 1);
        write_u8(a, 37, 17);
        write_bytes(a, 40, &state.source4, 4);  // a quote from the run's source to its destination
        write_bytes(a, 44, &state.destination.sin_addr, 4);
        write_be16(a, 48, probe_ident);
        write_be16(a, 50, static_cast<uint16_t>(settings.port + r.seq));
        ASSERT_EQ(sendto(sender(r.responder), d, sizeof d, 0, reinterpret_cast<sockaddr*>(&receiver_address_),
                         sizeof receiver_address_),
                  static_cast<ssize_t>(sizeof d));
    }
    // Runs the whole parallel trace; the times of the lines become "T".
    std::string trace(const std::vector<Reply>& replies) {
        for (const Reply& r : replies) queue(r);
        Outcome o = run_captured([] { spray_trace(); });
        EXPECT_EQ(o.status, std::optional<int>(0));  // the end of parallel mode ends the trace
        return std::regex_replace(o.out, std::regex("  [0-9]+ ms"), "  T ms");
    }
    int receiver_ = -1;
    sockaddr_in receiver_address_{};
    std::map<uint8_t, int> senders_;
};

TEST_F(SprayTrace, LinesGapsRepeatsAndTheDestination) {
    settings.start_ttl = 1;
    settings.max_ttl = 6;
    settings.nprobes = 3;
    std::string out = trace({
        {11, 11, 2},   // TTL 1: probe 2 first,
        {12, 11, 1},   // then probe 1 from another router, which is not named
        {13, 11, 7},   // TTL 3; TTL 2 stays silent
        {13, 11, 10},  // TTL 4 repeats the router printed last: passed over
        {15, 3, 13},   // TTL 5: the destination
        {15, 3, 16},   // TTL 6: the destination again, never printed
    });
    EXPECT_EQ(out,
              " 1  127.0.0.11  T ms  T ms *\n"
              " 2  * * *\n"
              " 3  127.0.0.13  T ms * *\n"
              " 4  * * *\n"
              " 5  127.0.0.15  T ms * *\n");
}

TEST_F(SprayTrace, NoReplyPrintsNothing) {
    settings.max_ttl = 4;
    EXPECT_EQ(trace({}), "");
}

TEST_F(SprayTrace, GapLinesStartAtTheFirstTtl) {
    settings.start_ttl = 3;
    settings.max_ttl = 5;
    settings.nprobes = 2;
    std::string out = trace({{4, 11, 3}, {4, 11, 4}});  // probes 3 and 4 are TTL 4's
    EXPECT_EQ(out,
              " 3  * *\n"
              " 4  127.0.0.4  T ms  T ms\n");
}

TEST_F(SprayTrace, ADuplicatedReplyFillsTwoSlots) {
    settings.max_ttl = 2;
    settings.nprobes = 3;
    EXPECT_EQ(trace({{1, 11, 2}, {1, 11, 2}}), " 1  127.0.0.1  T ms  T ms *\n");
}

TEST_F(SprayTrace, EveryTtlBelowTheUnreachableOneEndsTheCollectionEarly) {
    settings.max_ttl = 4;
    settings.nprobes = 1;
    settings.wait = 30.0f;
    timeval started;
    gettimeofday(&started, nullptr);
    std::string out = trace({{1, 11, 1}, {2, 11, 2}, {3, 3, 3}});
    timeval ended;
    gettimeofday(&ended, nullptr);
    EXPECT_EQ(out,
              " 1  127.0.0.1  T ms\n"
              " 2  127.0.0.2  T ms\n"
              " 3  127.0.0.3  T ms\n");
    EXPECT_LT(ended.tv_sec - started.tv_sec, 20) << "the collection did not wait for its deadline";
}

// The -j document of a parallel trace whose probes really leave (to a loopback sink):
// each probe says whether it was collected to its end, each answer keeps its marker,
// and the end reason says what ended the collection.
class SprayDocument : public SprayTrace {
  protected:
    void SetUp() override {
        SprayTrace::SetUp();
        sink_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = loopback(1);
        local.sin_port = 0;
        ASSERT_EQ(bind(sink_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        getsockname(sink_, reinterpret_cast<sockaddr*>(&local), &length);
        state.destination = local;
        state.send_socket = socket(AF_INET, SOCK_DGRAM, 0);
        choose_reporter(true);
        begin_trace(TraceStart{17, 0, 0});
    }
    void TearDown() override {
        choose_reporter(false);
        close(state.send_socket);
        close(sink_);
        SprayTrace::TearDown();
    }
    // The document of the trace, and the status it ended with.
    std::string document(const std::vector<Reply>& replies, int* status) {
        for (const Reply& r : replies) queue(r);
        Outcome o = run_captured([] { spray_trace(); });
        EXPECT_EQ(o.err, "") << "every probe left";
        *status = o.status.value_or(-1);
        return o.out;
    }
    static bool has(const std::string& doc, const std::string& piece) { return doc.find(piece) != std::string::npos; }
    int sink_ = -1;
};

TEST_F(SprayDocument, AnEarlyStopCutsTheUnansweredProbesAndKeepsTheMarkers) {
    settings.max_ttl = 3;
    settings.nprobes = 3;
    settings.wait = 30.0f;
    int status;
    std::string doc = document({{1, 11, 1}, {2, 3, 4, 9}}, &status);  // TTL 2: network prohibited
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(doc, "{\"seq\": 1, \"collected\": true, \"answer\": {\"from\": \"127.0.0.1\"")) << doc;
    EXPECT_TRUE(has(doc, "\"marker\": null")) << "a time exceeded has no marker\n" << doc;
    EXPECT_TRUE(has(doc, "{\"seq\": 2, \"collected\": false, \"answer\": null}")) << doc;
    EXPECT_TRUE(has(doc, "{\"seq\": 4, \"collected\": true, \"answer\": {\"from\": \"127.0.0.2\"")) << doc;
    EXPECT_TRUE(has(doc, "\"marker\": \"!9\"")) << doc;
    EXPECT_TRUE(has(doc, "{\"seq\": 6, \"collected\": false, \"answer\": null}")) << doc;
    EXPECT_TRUE(has(doc, "\"end\": {\"reason\": \"unreachable\", \"status\": 0}")) << doc;
}

TEST_F(SprayDocument, AWholeWaitCollectsEveryProbe) {
    settings.max_ttl = 3;
    settings.nprobes = 1;
    int status;
    std::string doc = document({{1, 11, 1}, {3, 11, 3}}, &status);  // TTL 2 silent to the deadline
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(doc, "{\"seq\": 2, \"collected\": true, \"answer\": null}")) << doc;
    EXPECT_TRUE(has(doc, "\"end\": {\"reason\": \"max_ttl\", \"status\": 0}")) << doc;
}

TEST_F(SprayDocument, TheDestinationsLineIsReachedWhateverEndedTheCollection) {
    state.destination_address = address_from_ipv4(loopback(3).sin_addr);
    settings.max_ttl = 4;
    settings.nprobes = 1;
    settings.wait = 30.0f;
    int status;
    std::string doc = document({{1, 11, 1}, {2, 11, 2}, {3, 3, 3}}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(doc, "\"end\": {\"reason\": \"reached\", \"status\": 0}")) << doc;
}

TEST_F(SprayDocument, AFirstTtlAboveOneEndsAsSoonAsItsTtlsAnswered) {
    settings.start_ttl = 2;
    settings.max_ttl = 4;
    settings.nprobes = 1;
    settings.wait = 30.0f;
    timeval started;
    gettimeofday(&started, nullptr);
    int status;
    std::string doc = document({{2, 11, 1}, {3, 3, 2, 1}}, &status);  // TTL 2, then host unreachable at TTL 3
    timeval ended;
    gettimeofday(&ended, nullptr);
    EXPECT_LT(ended.tv_sec - started.tv_sec, 20) << "the collection waited for TTL 1, which was never probed";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(doc, "\"marker\": \"!H\"")) << doc;
    EXPECT_TRUE(has(doc, "\"end\": {\"reason\": \"unreachable\", \"status\": 0}")) << doc;
}

TEST_F(SprayDocument, ASignalThatEndsTheRunWritesWhatWasCollected) {
    settings.max_ttl = 2;
    settings.nprobes = 2;
    settings.wait = 30.0f;
    state.ending_signal = SIGTERM;  // as the handler leaves it
    int status;
    std::string doc = document({{1, 11, 1}}, &status);
    EXPECT_EQ(status, 128 + SIGTERM) << "the end hook stands in for the end by the signal";
    EXPECT_TRUE(has(doc, "{\"seq\": 1, \"collected\": true, \"answer\": {")) << doc;
    EXPECT_TRUE(has(doc, "{\"seq\": 2, \"collected\": false, \"answer\": null}")) << doc;
    EXPECT_TRUE(has(doc, "\"end\": {\"reason\": \"interrupted\", \"status\": 143}")) << doc;
}

}  // namespace
