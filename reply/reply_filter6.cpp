#include "reply/reply_filter6.h"

#include <string.h>
#include <sys/socket.h>

#include "cli/run_records.h"
#include "probe/multipath_flow.h"
#include "reply/bpf_program.h"
#include "reply/match6.h"

namespace {

constexpr uint32_t pass = 0xffffffff;
constexpr uint32_t drop = 0;

enum Label { Pass, Drop, TimeExceeded, ParamProblem, Error, Quote, QuotedAddress, EchoReply, Next1, Next2, Next3, Next4,
             Echo1, Word1, Word2, Word3, Word4, Word5, Word6, Word7, LabelCount };

// A program of at most 48 steps whose jumps all test for equality.
struct Program : BpfProgram<reply_filter6_room, LabelCount, 24> {
    using BpfProgram::BpfProgram;
    void jump(uint32_t k, int yes, int no) { BpfProgram::jump(BPF_JMP | BPF_JEQ | BPF_K, k, yes, no); }
};

uint32_t word_at(const in6_addr& a, int i) {
    const uint8_t* b = a.s6_addr + 4 * i;
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
}

}  // namespace

size_t reply_filter6_program(int protocol, uint16_t ident, const in6_addr& source,
                             sock_filter (&program)[reply_filter6_room], bool dumped_errors) {
    // The echo probe keeps its identifier in host byte order; the filter loads
    // big-endian, so it compares the value those two bytes make read that way.
    uint8_t host[2];
    memcpy(host, &ident, 2);
    uint32_t echo_ident = static_cast<uint32_t>(host[0] << 8 | host[1]);
    const int q = quoted6_offset;

    Program p(program);
    p.op(BPF_LD | BPF_B | BPF_ABS, 0);  // A = ICMPv6 type
    p.jump(3, TimeExceeded, Next1);
    p.label(Next1);
    p.jump(1, Error, Next2);            // unreachable
    p.label(Next2);
    p.jump(2, Error, Next3);            // packet too big
    p.label(Next3);
    p.jump(4, ParamProblem, Next4);
    p.label(Next4);
    p.jump(129, protocol == IPPROTO_ICMPV6 ? EchoReply : Drop, Drop);

    // Only code 0 of time exceeded (in transit) and code 1 of parameter problem (an
    // unrecognised next header) answer; the dump shows the other codes too.
    p.label(TimeExceeded);
    p.op(BPF_LD | BPF_B | BPF_ABS, 1);
    p.jump(0, Error, dumped_errors ? Error : Drop);
    p.label(ParamProblem);
    p.op(BPF_LD | BPF_B | BPF_ABS, 1);
    p.jump(1, Error, dumped_errors ? Error : Drop);

    p.label(Error);
    p.op(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(q + 6));  // the quoted next header
    p.jump(static_cast<uint32_t>(protocol), Quote, Drop);
    p.label(Quote);
    // TCP SYN probes (-k) carry the identifier as their source port, where UDP
    // probes carry it: the same test serves both.
    if (protocol == IPPROTO_UDP || (protocol == IPPROTO_TCP && state.syn_port)) {
        p.op(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(q + 40));  // the quoted source port
        // Under -D a SYN probe's source port is any of the held block's.
        if (protocol == IPPROTO_TCP && identifier_mask() != 0xffff) p.op(BPF_ALU | BPF_AND | BPF_K, identifier_mask());
        p.jump(ident, QuotedAddress, Drop);
    } else if (protocol == IPPROTO_ICMPV6) {
        p.op(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(q + 44));  // the quoted echo identifier
        p.jump(echo_ident, QuotedAddress, Drop);
    } else {
        p.op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(q));  // version, class and the quoted flow label
        p.op(BPF_ALU | BPF_AND | BPF_K, 0xfffff);
        p.jump(state.flow_label & 0xfffff, QuotedAddress, Drop);  // the run's own label
    }
    // The quoted source and destination are this run's, word by word, as matching
    // and the IPv4 filter require.
    p.label(QuotedAddress);
    for (int i = 0; i < 8; i++) {
        const in6_addr& address = i < 4 ? source : state.destination6.sin6_addr;
        p.op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(q + 8 + 4 * i));
        p.jump(word_at(address, i % 4), i < 7 ? Word1 + i : Pass, Drop);
        if (i < 7) p.label(Word1 + i);
    }

    p.label(EchoReply);
    p.op(BPF_LD | BPF_B | BPF_ABS, 1);
    p.jump(0, Echo1, Drop);
    p.label(Echo1);
    p.op(BPF_LD | BPF_H | BPF_ABS, 4);  // the echo identifier
    p.jump(echo_ident, Pass, Drop);

    p.label(Pass);
    p.op(BPF_RET | BPF_K, pass);
    p.label(Drop);
    p.op(BPF_RET | BPF_K, drop);
    return p.finish();
}

bool attach_reply_filter6(int socket, int protocol, uint16_t ident, const in6_addr& source, bool dumped_errors) {
    sock_filter program[reply_filter6_room];
    size_t length = reply_filter6_program(protocol, ident, source, program, dumped_errors);
    return attach_filter(socket, program, length);
}
