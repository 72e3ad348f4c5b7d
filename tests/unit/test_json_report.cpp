// The JSON form's collection of events: names that the line gives once hold for the
// responder's later answers, notes go with the probe they were printed before, and every
// end closes what is open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "records_fixture.h"
#include "report/json_report.h"

namespace {

// A time-exceeded answer that arrived with TTL 63.
constexpr ReplyFacts time_exceeded{63, 11, 0};

// SetUp begins a UDP trace, a test plays events through r, and end() returns what the closing call
// prints. The hops show up in that output, so the reporter has to keep the events until the end.
// An event added after end() would be in no document that these tests read.
class JsonReport : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        state.destination.sin_family = AF_INET;
        state.destination.sin_addr.s_addr = htonl(0xc6130301);  // 198.19.3.1
        state.destination_name = "far.example";
        // The records above are filled first, so the document finds them whether it reads them
        // here or at the end. 17 is the protocol number of UDP.
        json_reporter.begin_trace(TraceStart{17, 0, 0});
    }
    // The document written by the end of the trace.
    std::string end(TraceEnd reason, int status, const char* message = nullptr) {
        // The capture holds the output of this one call and nothing printed by earlier events.
        // Without a message the end object closes right after the status, with no message key.
        return run_captured([&] { json_reporter.end(reason, status, message); }).out;
    }
    // The events go through the Reporter interface as const calls, so an event method that is not
    // const would not compile here.
    const Reporter& r = json_reporter;
};

// The text of the probe element of seq, from its opening brace to the next line end.
std::string element(const std::string& doc, int seq) {
    // The comma after the number is part of the search: looking for probe 1 must not stop at probe
    // 10, whose text goes on with a 0.
    size_t at = doc.find("{\"seq\": " + std::to_string(seq) + ",");
    // An empty result makes the find in an EXPECT_NE check fail and print the document, where
    // substr would throw on npos.
    if (at == std::string::npos) return "";
    // This relies on a probe element standing on one line. The checks that compare the whole text
    // do so for the last probe of a hop, where no comma before a following element can get into
    // the text.
    return doc.substr(at, doc.find('\n', at) - at);
}

// The name, origin and owner calls belong to the answer just before them. The reporter has to
// remember them by address within the hop, because answer 2 comes with the address alone.
TEST_F(JsonReport, ALaterAnswerOfTheNamedResponderKeepsItsNames) {
    r.hop_begin(1);
    r.answer(1, "198.19.1.1", 1.5f, time_exceeded);
    r.responder("198.19.1.1", "gw.example", true, "gw.example");
    // The origin comes twice, as the text the line shows and as a count with that many numbers;
    // the document writes both forms.
    r.origin("AS1/AS12", OriginNumbers{2, {1, 12}});
    r.owner("noc@example");
    r.answer(2, "198.19.1.1", 2.25f, time_exceeded);  // the line does not name it again
    r.answer(3, "198.19.1.2", 3.0f, time_exceeded);   // another responder the line names ...
    r.responder("198.19.1.2", "198.19.1.2", false, "198.19.1.2");  // ... without a reverse name
    r.hop_end();
    std::string doc = end(TraceEnd::max_ttl, 0);
    EXPECT_NE(element(doc, 2).find("\"from\": \"198.19.1.1\", \"name\": \"gw.example\", \"rtt_ms\": 2.250"),
              std::string::npos) << doc;
    EXPECT_NE(element(doc, 2).find("\"origin\": \"AS1/AS12\", \"origins\": [1, 12], \"owner\": \"noc@example\""),
              std::string::npos) << doc;
    // The responder call passes the address in place of a name, with false for the reverse name.
    // The document writes null then and does not repeat the address as a name.
    EXPECT_NE(element(doc, 3).find("\"name\": null"), std::string::npos) << doc;
    // No origin or owner was given for the second responder. Nulls here show that the first
    // responder's values were not taken over merely because they came last.
    EXPECT_NE(element(doc, 3).find("\"origin\": null, \"origins\": null, \"owner\": null"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"end\": {\"reason\": \"max_ttl\", \"status\": 0}"), std::string::npos) << doc;
}

// The same address answers in both hops but is named only in the first. A memory kept for the
// whole trace would give probe 2 a name that its own hop never showed.
TEST_F(JsonReport, NamesDoNotCarryOverIntoTheNextHop) {
    r.hop_begin(1);
    r.answer(1, "198.19.1.1", 1.0f, time_exceeded);
    r.responder("198.19.1.1", "gw.example", true, "gw.example");
    r.hop_end();
    r.hop_begin(2);
    r.answer(2, "198.19.1.1", 1.0f, time_exceeded);  // not named: the line never printed it at this hop
    r.hop_end();
    std::string doc = end(TraceEnd::reached, 0);
    EXPECT_NE(element(doc, 2).find("\"name\": null"), std::string::npos) << doc;
}

// The label stack, the TOS note and the marker belong to the answer already given, while an MTU
// note waits for the probe that follows. The keys have a fixed order: the marker is sent last here
// and written first.
TEST_F(JsonReport, PiecesOfAnAnswerAndTheNoteOfTheNextProbe) {
    MplsStack stack{};
    stack.count = 2;
    stack.entries[0] = MplsEntry{16, 5, 0, 1};
    stack.entries[1] = MplsEntry{17, 0, 1, 1};
    // This flag stands apart from the count: two entries are written in the list, and a separate
    // key says that the stack had more.
    stack.more_labels = true;
    r.hop_begin(1);
    r.answer(1, "198.19.1.1", 1.0f, time_exceeded);
    r.mpls(stack);
    r.tos_note(4);
    // The marker arrives with the space that parts it on the printed line; the document holds it
    // without that space.
    r.marker(" !H");
    r.mtu_note(1492);  // sent before probe 2's answer or star
    r.star(2);
    r.hop_end();
    std::string doc = end(TraceEnd::unreachable, 0);
    EXPECT_NE(element(doc, 1).find("\"marker\": \"!H\", \"tos\": 4, \"mpls\": [{\"label\": 16, \"exp\": 5, \"s\": 0, "
                                   "\"ttl\": 1}, {\"label\": 17, \"exp\": 0, \"s\": 1, \"ttl\": 1}], \"more_labels\": true"),
              std::string::npos) << doc;
    // The note came after answer 1 but before the star of probe 2, so attaching it to the latest
    // answer would be the wrong way round.
    EXPECT_EQ(element(doc, 1).find("mtu_steps"), std::string::npos) << doc;
    // A star is written as a null answer, and the waiting MTU step stands before it in the same
    // element.
    EXPECT_EQ(element(doc, 2), "{\"seq\": 2, \"mtu_steps\": [1492], \"answer\": null}") << doc;
}

// The run ends while hop 3 is open and its probe has neither an answer nor a star. The end call
// itself has to write that probe and close the hop.
TEST_F(JsonReport, AnErrorClosesTheOpenHopAndGivesItsMessageWithoutTheLineEnd) {
    // A terminator other than a newline shows that the message is stripped of whatever this record
    // holds. The leading space goes too, which leaves the bare sentence.
    snprintf(state.LineTerminator, sizeof state.LineTerminator, " |");
    // No event carries the number of the probe that was cut off, so the document has to take the 4
    // from this record.
    state.sequence = 4;
    r.hop_begin(3);
    r.mtu_note(1006);
    r.mtu_note(508);
    std::string doc = end(TraceEnd::error, 1, " No valid MTU!!! |");
    // Both steps are kept in the order they came, 1006 and then 508, and the cut key tells this
    // probe from one that ended in a plain star.
    EXPECT_EQ(element(doc, 4), "{\"seq\": 4, \"mtu_steps\": [1006, 508], \"answer\": null, \"cut\": true}") << doc;
    EXPECT_NE(doc.find("\"end\": {\"reason\": \"error\", \"status\": 1, \"message\": \"No valid MTU!!!\"}\n}\n"),
              std::string::npos) << doc;
}

TEST_F(JsonReport, NotesBeforeAnyHopLineStandAtTheTop) {
    state.spray_mode = 1;
    // No hop is open yet, so the note has no probe to go with. It must not wait for probe 1
    // either, whose element is checked to be free of it.
    r.mtu_note(1492);
    r.hop_begin(1);
    r.star(1);
    r.hop_end();
    std::string doc = end(TraceEnd::max_ttl, 0);
    // The search text begins with the closing bracket of the hop list, which proves that the steps
    // stand outside the hops and before the duration.
    EXPECT_NE(doc.find("\n  ],\n  \"mtu_steps\": [1492],\n  \"duration_s\": "), std::string::npos) << doc;
    EXPECT_EQ(element(doc, 1), "{\"seq\": 1, \"answer\": null}") << doc;
}

TEST_F(JsonReport, ARunWithoutMinusFHasNoFlowKey) {
    std::string doc = end(TraceEnd::max_ttl, 0);
    // The closing brace right after the check key leaves no room for a flow_stable key, which
    // would stand between the two.
    EXPECT_NE(doc.find("\"check\": false},\n  \"hops\""), std::string::npos) << doc;
}

// The document of a run with -F, begun once as start-up begins it.
class FlowJsonReport : public RecordsTest {
  protected:
    // A test body in JsonReport runs after its trace has begun. This fixture sets flow_stable
    // before begin_trace, so the option is there from the beginning.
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
    // An empty list is written as a bracket pair on one line, unlike a filled one, whose closing
    // bracket has a line of its own.
    EXPECT_NE(doc.find("\"hops\": [],\n  \"duration_s\": "), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"path_mtu\": null,\n  \"end\": {\"reason\": \"error\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"destination\": {\"name\": \"far.example\", \"address\": \"198.19.3.1\"}"), std::string::npos)
        << doc;
}

TEST_F(JsonReport, AnAnswerCarriesHowItsDatagramArrived) {
    struct {
        ReplyFacts facts;
        const char* written;
    } const cases[] = {
        {{63, 11, 0}, "\"reply_ttl\": 63, \"icmp\": {\"type\": 11, \"code\": 0}, \"marker\""},
        {{1, 3, 3}, "\"reply_ttl\": 1, \"icmp\": {\"type\": 3, \"code\": 3}, \"marker\""},
        {{255, 0, 0}, "\"reply_ttl\": 255, \"icmp\": {\"type\": 0, \"code\": 0}, \"marker\""},
        {{-1, 1, 4}, "\"reply_ttl\": null, \"icmp\": {\"type\": 1, \"code\": 4}, \"marker\""},  // no hop limit given
        {{57, -1, -1}, "\"reply_ttl\": 57, \"icmp\": null, \"marker\""},                       // a TCP answer
    };
    r.hop_begin(1);
    int seq = 0;
    // The cases become probes 1 to 5 of one hop. The counter is set back below and rises in the
    // same way, so the case at index 0 is looked up as probe 1.
    for (const auto& c : cases) r.answer(++seq, "198.19.1.1", 1.0f, c.facts);
    r.hop_end();
    std::string doc = end(TraceEnd::max_ttl, 0);
    seq = 0;
    for (const auto& c : cases) EXPECT_NE(element(doc, ++seq).find(c.written), std::string::npos) << c.written << doc;
}

TEST_F(JsonReport, TheNameIsWholeAndTheOriginsAreNumbers) {
    const std::string whole = std::string(190, 'n') + ".example";  // 198 characters
    // The shorter text stands for what the line shows. It goes in as the second argument and the
    // whole name as the fourth, and the document must take the fourth.
    const std::string shown = whole.substr(0, 49);
    r.hop_begin(1);
    r.answer(1, "198.19.1.1", 1.0f, time_exceeded);
    r.responder("198.19.1.1", shown.c_str(), true, whole.c_str());
    r.origin("AS64500/AS64501", OriginNumbers{2, {64500, 64501}});
    r.answer(2, "198.19.1.2", 1.0f, time_exceeded);
    r.responder("198.19.1.2", "198.19.1.2", false, "198.19.1.2");
    r.origin("<NONE>", OriginNumbers{});  // a failed lookup
    r.hop_end();
    std::string doc = end(TraceEnd::max_ttl, 0);
    EXPECT_NE(element(doc, 1).find("\"name\": \"" + whole + "\""), std::string::npos) << doc;
    EXPECT_NE(element(doc, 1).find("\"origin\": \"AS64500/AS64501\", \"origins\": [64500, 64501]"), std::string::npos)
        << doc;
    EXPECT_NE(element(doc, 2).find("\"name\": null"), std::string::npos) << doc;
    // A failed lookup gives an empty list beside its text, while a responder without any origin
    // call gets null for both.
    EXPECT_NE(element(doc, 2).find("\"origin\": \"<NONE>\", \"origins\": []"), std::string::npos) << doc;
}

TEST_F(JsonReport, StatisticsGiveTheSpreadTheDeviationAndTheLoss) {
    r.hop_begin(1);
    r.answer(1, "198.19.1.1", 10.0f, time_exceeded);
    r.answer(2, "198.19.1.1", 10.0f, time_exceeded);
    r.star(3);
    // A constant 10 ms: the line's spread figure is 7.1 (the root of 200, halved), the
    // deviation 0; one probe of three lost.
    r.statistics(HopStatistics{10.0f, 10.0f, 7.071f, 10.0f, 0.0, 2, 3, 66.67});
    r.hop_end();
    std::string doc = end(TraceEnd::max_ttl, 0);
    // The loss comes from the counts: one of three probes is 33.333. Taking the 66.67 passed in
    // away from 100 would give 33.330.
    EXPECT_NE(doc.find("\"stats\": {\"min_ms\": 10.000, \"avg_ms\": 10.000, \"spread_ms\": 7.071, \"stddev_ms\": 0.000, "
                       "\"max_ms\": 10.000, \"answered\": 2, \"sent\": 3, \"loss_pct\": 33.333}"),
              std::string::npos) << doc;
}

// The document's start and end of runs begun with other records.
class JsonRunFacts : public RecordsTest {
  protected:
    // The trace is not begun here: the tests change the records first and begin it through
    // document().
    void SetUp() override {
        RecordsTest::SetUp();
        state.destination.sin_family = AF_INET;
        state.destination.sin_addr.s_addr = htonl(0xc6130301);
        state.destination_name = "far.example";
    }
    // Each call is a whole run, begun and ended with no hop between, so a test can call it
    // repeatedly with other records.
    std::string document(int protocol) {
        json_reporter.begin_trace(TraceStart{protocol, 0, 0});
        return run_captured([&] { json_reporter.end(TraceEnd::max_ttl, 0, nullptr); }).out;
    }
};

TEST_F(JsonRunFacts, TheProbeKindAndThePortItGoesTo) {
    struct {
        int ipv6, protocol, syn_port;
        const char* written;
    } const cases[] = {
        {0, 17, 0, "\"protocol\": \"udp\", \"protocol_number\": 17,"},
        {0, 1, 0, "\"protocol\": \"icmp\", \"protocol_number\": 1,"},
        {1, 58, 0, "\"protocol\": \"icmpv6\", \"protocol_number\": 58,"},
        {0, 6, 443, "\"protocol\": \"tcp\", \"protocol_number\": 6, \"syn_port\": 443,"},
        {1, 6, 8443, "\"protocol\": \"tcp\", \"protocol_number\": 6, \"syn_port\": 8443,"},
    };
    for (const auto& c : cases) {
        state.ipv6 = c.ipv6;
        state.syn_port = c.syn_port;
        settings.port = 33434;
        std::string doc = document(c.protocol);
        EXPECT_NE(doc.find(c.written), std::string::npos) << c.written << doc;
        // A SYN port takes the place of the base port: with 443 set the document says 443 although
        // settings.port is 33434. A zero means that none is set.
        std::string port = "\"port\": " + std::to_string(c.syn_port ? c.syn_port : 33434) + ",";
        EXPECT_NE(doc.find(port), std::string::npos) << port << doc;
        EXPECT_NE(doc.find(c.ipv6 ? "\"family\": \"ipv6\"" : "\"family\": \"ipv4\""), std::string::npos) << doc;
        EXPECT_NE(doc.find("\"schema_version\": 2,"), std::string::npos) << doc;
    }
}

TEST_F(JsonRunFacts, TheSourceTheProbesCarried) {
    state.source4.s_addr = htonl(0xc6120001);  // 198.18.0.1
    EXPECT_NE(document(17).find("\"family\": \"ipv4\", \"source\": \"198.18.0.1\",\n"), std::string::npos);
    state.source4.s_addr = 0;  // no route: the kernel chose none
    EXPECT_NE(document(17).find("\"source\": null,\n"), std::string::npos);
    // The family decides which source record is read; source4 is still zero here and must not turn
    // the result into null.
    state.ipv6 = 1;
    inet_pton(AF_INET6, "2001:db8::1", &state.source6);
    EXPECT_NE(document(58).find("\"family\": \"ipv6\", \"source\": \"2001:db8::1\",\n"), std::string::npos);
}

TEST_F(JsonRunFacts, ThePathMtuInForceAtTheEnd) {
    struct {
        int mtu_discovery, packet_size, pending_mtu;
        const char* written;
    } const cases[] = {
        {0, 60, 0, "\"path_mtu\": null,"},
        {1, 1500, 0, "\"path_mtu\": 1500,"},
        {1, 1500, 1400, "\"path_mtu\": 1400,"},  // asked for by the last hop, not yet sent with
    };
    for (const auto& c : cases) {
        // Without discovery the size is no path MTU, so 60 gives null. With it, a pending value
        // that is not zero goes before the packet size: 1400 wins over 1500.
        state.mtu_discovery = c.mtu_discovery;
        state.packet_size = c.packet_size;
        state.pending_mtu = c.pending_mtu;
        std::string doc = document(17);
        EXPECT_NE(doc.find(c.written), std::string::npos) << c.written << doc;
    }
}

TEST_F(JsonRunFacts, TheDurationRunsFromTheBeginningToTheEnd) {
    json_reporter.begin_trace(TraceStart{17, 0, 0});
    usleep(20000);
    std::string doc = run_captured([&] { json_reporter.end(TraceEnd::max_ttl, 0, nullptr); }).out;
    size_t at = doc.find("\"duration_s\": ");
    ASSERT_NE(at, std::string::npos) << doc;
    // 14 is the length of the key with its quotes, colon and space. strtod stops by itself at the
    // first character after the number.
    double seconds = strtod(doc.c_str() + at + 14, nullptr);
    EXPECT_GE(seconds, 0.020) << doc;
    // The upper bound is wide, so a slow machine passes while a clock reading taken for a duration
    // does not.
    EXPECT_LT(seconds, 5.0) << doc;
}

}  // namespace
