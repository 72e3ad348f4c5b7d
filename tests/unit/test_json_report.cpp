// The JSON form's collection of events: names that the line gives once hold for the
// responder's later answers, notes go with the probe they were printed before, and every
// end closes what is open.
#include <gtest/gtest.h>

#include <string>

#include "records_fixture.h"
#include "report/json_report.h"

namespace {

class JsonReport : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        state.destination.sin_family = AF_INET;
        state.destination.sin_addr.s_addr = htonl(0xc6130301);  // 198.19.3.1
        state.destination_name = "far.example";
        json_reporter.begin_trace(TraceStart{17, 0, 0});
    }
    // The document written by the end of the trace.
    std::string end(TraceEnd reason, int status, const char* message = nullptr) {
        return run_captured([&] { json_reporter.end(reason, status, message); }).out;
    }
    const Reporter& r = json_reporter;
};

// The text of the probe element of seq, from its opening brace to the next line end.
std::string element(const std::string& doc, int seq) {
    size_t at = doc.find("{\"seq\": " + std::to_string(seq) + ",");
    if (at == std::string::npos) return "";
    return doc.substr(at, doc.find('\n', at) - at);
}

TEST_F(JsonReport, ALaterAnswerOfTheNamedResponderKeepsItsNames) {
    r.hop_begin(1);
    r.answer(1, "198.19.1.1", 1.5f);
    r.responder("198.19.1.1", "gw.example", true);
    r.origin("AS1/AS12");
    r.owner("noc@example");
    r.answer(2, "198.19.1.1", 2.25f);  // the line does not name it again
    r.answer(3, "198.19.1.2", 3.0f);   // another responder the line names ...
    r.responder("198.19.1.2", "198.19.1.2", false);  // ... without a reverse name
    r.hop_end();
    std::string doc = end(TraceEnd::max_ttl, 0);
    EXPECT_NE(element(doc, 2).find("\"from\": \"198.19.1.1\", \"name\": \"gw.example\", \"rtt_ms\": 2.250"),
              std::string::npos) << doc;
    EXPECT_NE(element(doc, 2).find("\"origin\": \"AS1/AS12\", \"owner\": \"noc@example\""), std::string::npos) << doc;
    EXPECT_NE(element(doc, 3).find("\"name\": null"), std::string::npos) << doc;
    EXPECT_NE(element(doc, 3).find("\"origin\": null, \"owner\": null"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"end\": {\"reason\": \"max_ttl\", \"status\": 0}"), std::string::npos) << doc;
}

TEST_F(JsonReport, NamesDoNotCarryOverIntoTheNextHop) {
    r.hop_begin(1);
    r.answer(1, "198.19.1.1", 1.0f);
    r.responder("198.19.1.1", "gw.example", true);
    r.hop_end();
    r.hop_begin(2);
    r.answer(2, "198.19.1.1", 1.0f);  // not named: the line never printed it at this hop
    r.hop_end();
    std::string doc = end(TraceEnd::reached, 0);
    EXPECT_NE(element(doc, 2).find("\"name\": null"), std::string::npos) << doc;
}

TEST_F(JsonReport, PiecesOfAnAnswerAndTheNoteOfTheNextProbe) {
    MplsStack stack{};
    stack.count = 2;
    stack.entries[0] = MplsEntry{16, 5, 0, 1};
    stack.entries[1] = MplsEntry{17, 0, 1, 1};
    stack.more_labels = true;
    r.hop_begin(1);
    r.answer(1, "198.19.1.1", 1.0f);
    r.mpls(stack);
    r.tos_note(4);
    r.marker(" !H");
    r.mtu_note(1492);  // sent before probe 2's answer or star
    r.star(2);
    r.hop_end();
    std::string doc = end(TraceEnd::unreachable, 0);
    EXPECT_NE(element(doc, 1).find("\"marker\": \"!H\", \"tos\": 4, \"mpls\": [{\"label\": 16, \"exp\": 5, \"s\": 0, "
                                   "\"ttl\": 1}, {\"label\": 17, \"exp\": 0, \"s\": 1, \"ttl\": 1}], \"more_labels\": true"),
              std::string::npos) << doc;
    EXPECT_EQ(element(doc, 1).find("mtu_steps"), std::string::npos) << doc;
    EXPECT_EQ(element(doc, 2), "{\"seq\": 2, \"mtu_steps\": [1492], \"answer\": null}") << doc;
}

TEST_F(JsonReport, AnErrorClosesTheOpenHopAndGivesItsMessageWithoutTheLineEnd) {
    snprintf(state.LineTerminator, sizeof state.LineTerminator, " |");
    state.sequence = 4;
    r.hop_begin(3);
    r.mtu_note(1006);
    r.mtu_note(508);
    std::string doc = end(TraceEnd::error, 1, " No valid MTU!!! |");
    EXPECT_EQ(element(doc, 4), "{\"seq\": 4, \"mtu_steps\": [1006, 508], \"answer\": null, \"cut\": true}") << doc;
    EXPECT_NE(doc.find("\"end\": {\"reason\": \"error\", \"status\": 1, \"message\": \"No valid MTU!!!\"}\n}\n"),
              std::string::npos) << doc;
}

TEST_F(JsonReport, NotesBeforeAnyHopLineStandAtTheTop) {
    state.spray_mode = 1;
    r.mtu_note(1492);
    r.hop_begin(1);
    r.star(1);
    r.hop_end();
    std::string doc = end(TraceEnd::max_ttl, 0);
    EXPECT_NE(doc.find("\n  ],\n  \"mtu_steps\": [1492],\n  \"end\""), std::string::npos) << doc;
    EXPECT_EQ(element(doc, 1), "{\"seq\": 1, \"answer\": null}") << doc;
}

TEST_F(JsonReport, ARunWithoutMinusFHasNoFlowKey) {
    std::string doc = end(TraceEnd::max_ttl, 0);
    EXPECT_NE(doc.find("\"check\": false},\n  \"hops\""), std::string::npos) << doc;
}

// The document of a run with -F, begun once as start-up begins it.
class FlowJsonReport : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        state.destination.sin_family = AF_INET;
        state.destination.sin_addr.s_addr = htonl(0xc6130301);
        state.destination_name = "far.example";
        state.flow_stable = 1;
        json_reporter.begin_trace(TraceStart{17, 0, 0});
    }
};

TEST_F(FlowJsonReport, AFlowStableRunNamesItInTheProbeObject) {
    std::string doc = run_captured([&] { json_reporter.end(TraceEnd::max_ttl, 0, nullptr); }).out;
    EXPECT_NE(doc.find("\"check\": false, \"flow_stable\": true},\n  \"hops\""), std::string::npos) << doc;
}

TEST_F(JsonReport, ATraceWithoutHopsHasAnEmptyList) {
    std::string doc = end(TraceEnd::error, 1, "hopscan: unable to determine interface MTU");
    EXPECT_NE(doc.find("\"hops\": [],\n  \"end\": {\"reason\": \"error\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"destination\": {\"name\": \"far.example\", \"address\": \"198.19.3.1\"}"), std::string::npos)
        << doc;
}

}  // namespace
