// The flows of -D: the identifier of each flow number, the probes built for a flow
// (flow-stable, verifying), and which quotes name a probe of a given flow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>

#include <vector>

#include "cli/wire.h"
#include "probe/flow_checksum.h"
#include "probe/multipath_flow.h"
#include "probe/probe_packet.h"
#include "probe/probe_packet6.h"
#include "reply/match.h"
#include "records_fixture.h"

namespace {

struct PortCase {
    uint16_t base;
    int flow;
    uint16_t port;
};

// Ports run through 1 to 65535 in a circle. From 65530, flow 10 would be 65540, which is 65535 too
// many, so it gets port 5.
const PortCase port_cases[] = {
    {33434, 0, 33434}, {33434, 1, 33435}, {33434, 1023, 34457},
    {65535, 0, 65535}, {65535, 1, 1},  // port 0 is left out
    {65530, 10, 5},    {1, 0, 1},
};

TEST(MultipathFlow, FlowPortsRunFromTheBasePortAndSkipZero) {
    for (const PortCase& c : port_cases) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << ", flow " << c.flow);
        EXPECT_EQ(flow_port(c.base, c.flow), c.port);
    }
}

TEST(MultipathFlow, EveryFlowHasAnIdentifierOfItsOwn) {
    std::vector<uint16_t> ports, checksums;
    std::vector<uint32_t> labels;
    for (int f = 0; f < multipath_flow_limit; f++) {
        // The three bases lie close to the top of their ranges so that the flows wrap. Port 65535
        // belongs to flow 535 and flow 536 gets port 1; a wrap that landed on a number already
        // used would show as a duplicate below.
        ports.push_back(flow_port(65000, f));
        checksums.push_back(flow_echo_checksum(0xfff0, f));
        labels.push_back(flow_label_of(0xffff0, f));
    }
    // The loop goes over pointers so that the vectors themselves are sorted; once sorted, equal
    // values are neighbours and adjacent_find catches them.
    for (auto* v : {&ports, &checksums}) {
        std::sort(v->begin(), v->end());
        EXPECT_EQ(std::adjacent_find(v->begin(), v->end()), v->end());
    }
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(std::adjacent_find(labels.begin(), labels.end()), labels.end());
    EXPECT_EQ(labels.front(), 1u) << "the label wraps past 0xfffff to 1, never 0 (no label)";
    EXPECT_EQ(flow_label_of(0x8123, 0), 0x8123u) << "flow 0 keeps the run's label";
    // 0xfff0 + 0x20 is 0x10010; the carry is dropped, not added back in as a checksum sum would
    // do.
    EXPECT_EQ(flow_echo_checksum(0xfff0, 0x20), 0x0010);
}

const uint16_t probe_ident = 0x8123;
const uint8_t source_bytes[4] = {198, 18, 0, 1};
const uint8_t destination_bytes[4] = {198, 19, 2, 1};

// The Internet checksum's sum in ones' complement: big-endian 16-bit words with the carries folded
// back in. Taken over data that includes its own checksum field, it gives 0xffff when the checksum
// is right.
uint16_t sum_of(const std::vector<uint8_t>& bytes) {
    uint64_t sum = 0;
    // An odd last byte counts as the high half of a word padded with zero: 01 02 03 sums to 0x0102
    // + 0x0300 = 0x0402.
    for (size_t i = 0; i < bytes.size(); i += 2) sum += bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Builds IPv4 probes in the shared probe buffer and turns them into the router's error, so a test
// can compare what was built with what match_reply accepts.
class MultipathProbe : public RecordsTest {
  protected:
    void prepare(int packet_size) {
        // The buffer must exist before the addresses are written into its IPv4 header, source at
        // byte 12 and destination at byte 16.
        allocate_probe_buffer(packet_size);
        memcpy(state.ProbePacket + 12, source_bytes, 4);
        memcpy(state.ProbePacket + 16, destination_bytes, 4);
        state.destination.sin_family = AF_INET;
        memcpy(&state.destination.sin_addr, destination_bytes, 4);
        // No descriptor has this number, so transmit_probe still builds the packet but nothing can
        // leave the machine; the tests read the buffer instead.
        state.send_socket = -1;
        state.ident = probe_ident;
        state.flow_stable = 1;
        state.multipath = 1;
        settings.port = 33434;
    }
    std::vector<uint8_t> probe(int seq, int flow, int protocol) {
        // The flow is filed before the probe is built, since transmit_probe is given only the
        // sequence number and must look the flow up.
        set_probe_flow(seq, flow);
        transmit_probe(seq, 5, protocol);
        // A copy, because the next probe is built in the same buffer.
        return std::vector<uint8_t>(state.ProbePacket, state.ProbePacket + state.packet_size);
    }
    std::span<uint8_t> area() { return {state.ReplyPacket, sizeof state.ReplyPacket}; }
    // A time-exceeded error quoting the probe as built, arrived a second after the sends.
    void quote(const std::vector<uint8_t>& probe) {
        memset(state.ReplyPacket, 0, sizeof state.ReplyPacket);
        write_u8(area(), 0, 0x45);
        write_u8(area(), 20, 11);
        // The quote holds the 20-byte IP header and the first 8 bytes after it, enough for the
        // ports or echo identifier, the checksum and the echo sequence. It ends at 28 + 28 = 56,
        // the length match passes on.
        memcpy(state.ReplyPacket + 28, probe.data(), 28);
        // Byte 36 is the TTL of the quoted header, 28 + 8. The probe left with 5, so matching must
        // not depend on this byte.
        write_u8(area(), 36, 1);  // the TTL the router saw
        gettimeofday(&state.reply_arrival, nullptr);
        state.reply_arrival.tv_sec += 1;
    }
    int match(int seq, int protocol) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        return match_reply(state.ReplyPacket, 56, &from, seq, protocol);
    }
};

TEST_F(MultipathProbe, AUdpProbeCarriesItsFlowInThePortAndItsNumberInTheChecksum) {
    // Size 53 leaves 33 bytes after the IP header, so the odd last byte of a checksum is covered
    // too.
    for (int size : {52, 53, 60, 1500}) {
        for (int flow : {0, 1, 77, 1023}) {
            for (int seq : {1, 2, 511, 512, 65535}) {
                SCOPED_TRACE(testing::Message() << "size " << size << ", flow " << flow << ", seq " << seq);
                prepare(size);
                std::vector<uint8_t> p = probe(seq, flow, 17);
                EXPECT_EQ(read_be16(p, 20), probe_ident) << "the held identifier stays the source port";
                // The highest port here is 33434 + 1023 = 34457, far from the wrap, so plain
                // addition is enough.
                EXPECT_EQ(read_be16(p, 22), 33434 + flow);
                EXPECT_EQ(read_be16(p, 26), flow_udp_checksum(seq));
                std::vector<uint8_t> pseudo(source_bytes, source_bytes + 4);
                pseudo.insert(pseudo.end(), destination_bytes, destination_bytes + 4);
                // The rest of the pseudo header: a zero byte, protocol 17 and the UDP length, high
                // byte first. For size 1500 the length is 1480, bytes 05 and c8.
                pseudo.insert(pseudo.end(), {0, 17, static_cast<uint8_t>((size - 20) >> 8), static_cast<uint8_t>(size - 20)});
                pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
                EXPECT_EQ(sum_of(pseudo), 0xffff) << "the checksum verifies";
            }
        }
    }
}

TEST_F(MultipathProbe, AnEchoProbeCarriesItsFlowInTheChecksumAndItsNumberInTheSequence) {
    prepare(60);
    // With multipath off the probe shows the checksum of a plain flow-stable run, the base from
    // which the flows' checksums are counted below.
    state.multipath = 0;
    const uint16_t run_checksum = read_be16(probe(1, 0, 1), 22);
    for (int flow : {0, 1, 500}) {
        for (int seq : {1, 2, 300, 65535}) {
            SCOPED_TRACE(testing::Message() << "flow " << flow << ", seq " << seq);
            // Prepared anew for each probe, which also turns multipath back on after the reference
            // probe.
            prepare(60);
            std::vector<uint8_t> p = probe(seq, flow, 1);
            // The checksum depends on the flow alone while the sequence field changes, so other
            // bytes of the message must make up the difference for the sum below to verify.
            EXPECT_EQ(read_be16(p, 22), flow_echo_checksum(run_checksum, flow));
            EXPECT_EQ(read_host16(p, 24), probe_ident);
            EXPECT_EQ(read_host16(p, 26), static_cast<uint16_t>(seq));
            // An ICMP checksum over IPv4 covers no pseudo header, so the sum starts at the ICMP
            // header, byte 20.
            EXPECT_EQ(sum_of(std::vector<uint8_t>(p.begin() + 20, p.end())), 0xffff) << "the checksum verifies";
        }
    }
}

// A probe that was built and quoted, set against the probe and flow the matcher is asked about;
// each mismatch differs in one of the two only.
struct QuoteCase {
    int protocol;
    int built_flow, built_seq;  // the probe the router quotes
    int filed_flow, asked_seq;  // the probe being matched, and the flow filed for it
    bool matches;
};

const QuoteCase quote_cases[] = {
    {17, 7, 40, 7, 40, true},
    {17, 7, 40, 6, 40, false},  // another flow's port
    {17, 7, 40, 7, 41, false},  // another number in the checksum
    {17, 0, 3, 0, 3, true},
    {1, 9, 40, 9, 40, true},
    {1, 9, 40, 8, 40, false},   // another flow's checksum
    {1, 9, 40, 9, 41, false},
};

TEST_F(MultipathProbe, AQuoteNamesAProbeOnlyWithItsOwnFlowAndNumber) {
    for (const QuoteCase& c : quote_cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << ", built flow " << c.built_flow << " seq "
                                        << c.built_seq << ", asked flow " << c.filed_flow << " seq " << c.asked_seq);
        prepare(60);
        std::vector<uint8_t> p = probe(c.built_seq, c.built_flow, c.protocol);
        quote(p);
        // Filed after the quote is made. With the same sequence number it replaces the flow the
        // probe was built with, so the quote then carries a flow no longer on file.
        set_probe_flow(c.asked_seq, c.filed_flow);
        // Only -1 counts as a match here; other codes are all taken as no match.
        EXPECT_EQ(match(c.asked_seq, c.protocol) == -1, c.matches);
    }
}

TEST_F(MultipathProbe, WithoutTheOptionAFiledFlowChangesNoProbe) {
    prepare(60);
    state.multipath = 0;
    // Flow 9 is filed all the same; were it used, the port would be 33443.
    std::vector<uint8_t> p = probe(5, 9, 17);
    EXPECT_EQ(read_be16(p, 22), 33434) << "-F keeps the base port";
}

// Over IPv6 each flow also has a label of its own, the same for all its probes, and the
// UDP and echo probes verify over the pseudo header.
class MultipathProbe6 : public RecordsTest {
  protected:
    void prepare(int packet_size) {
        allocate_probe_buffer(packet_size);
        inet_pton(AF_INET6, "2001:db8::7", &state.source6);
        state.destination6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8:1:2::1", &state.destination6.sin6_addr);
        state.send_socket = -1;
        state.ident = probe_ident;
        state.ipv6 = 1;
        state.flow_stable = 1;
        state.multipath = 1;
        state.flow_label = probe_ident;  // what start-up sets for a flow-stable run
        settings.port = 33434;
        // Last, once the addresses, identifier, flags, label and port of the run are in place.
        prefill_probe6();
    }
    // A view of the live buffer, not a copy: it shows the probe built last and must be read before
    // the next one.
    std::span<const uint8_t> probe() const { return {state.ProbePacket, state.probe_buffer_length}; }
    // Sums the pseudo header and everything after the 40-byte IPv6 header. Bytes 8 to 39 are the
    // two addresses; length and next header are small enough to be added as single words.
    bool verifies(int next_header) const {
        uint32_t length = static_cast<uint32_t>(state.packet_size - 40), sum = 0;
        for (int i = 8; i < 40; i += 2) sum += read_be16(probe(), i);
        sum += length + static_cast<uint32_t>(next_header);
        for (uint32_t i = 0; i < length; i += 2)
            sum += static_cast<uint32_t>(read_u8(probe(), 40 + i)) << 8 | (i + 1 < length ? read_u8(probe(), 41 + i) : 0);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return sum == 0xffff;
    }
};

TEST_F(MultipathProbe6, EachFlowHasItsLabelAndPortAndEveryProbeVerifies) {
    for (int protocol : {int{IPPROTO_UDP}, int{IPPROTO_ICMPV6}}) {
        for (int flow : {0, 3, 1023}) {
            for (int seq : {1, 2, 700}) {
                SCOPED_TRACE(testing::Message() << "protocol " << protocol << ", flow " << flow << ", seq " << seq);
                // 72 leaves 32 bytes for UDP; 50 leaves 10 for the echo, its 8-byte header and two
                // bytes of data.
                prepare(protocol == IPPROTO_UDP ? 72 : 50);
                set_probe_flow(seq, flow);
                transmit_probe6(seq, 4, protocol);
                // The first word holds 4 bits of version, 8 of traffic class and 20 of label, and
                // the mask keeps the label. The expected value has no seq in it, so all probes of
                // a flow must agree.
                EXPECT_EQ(read_be32(probe(), 0) & 0xfffff, flow_label_of(probe_ident, flow)) << "the flow label";
                // An echo probe has no ports, so for it only the label and the checksum are
                // checked.
                if (protocol == IPPROTO_UDP) {
                    EXPECT_EQ(read_be16(probe(), 40), probe_ident);
                    EXPECT_EQ(read_be16(probe(), 42), 33434 + flow);
                    EXPECT_EQ(read_be16(probe(), 46), flow_udp_checksum(seq));
                }
                EXPECT_TRUE(verifies(protocol));
            }
        }
    }
}

}  // namespace
