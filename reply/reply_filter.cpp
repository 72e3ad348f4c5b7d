#include "reply/reply_filter.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "cli/run_records.h"
#include "probe/multipath_flow.h"
#include "reply/bpf_program.h"

// The program sees the datagram as the raw ICMP socket would deliver it, from
// the outer IP header on. It is loose where matching is subtle: it only drops
// what matching would drop for certain, and matching still judges the rest.
// A load beyond the datagram ends the program with 0, a drop; it only happens
// where matching's length test would fail too.
namespace {

constexpr uint32_t pass = 0xffffffff;  // keep the whole datagram
constexpr uint32_t drop = 0;

// Where the program's jumps lead.
enum Label { Pass, Drop, TimeExceeded, Error, EchoReply, NotTimeExceeded, QuotesProtocol, HoldsIdentifier, IsEchoReply, EchoCodeZero, NotUnreachable, NotSourceQuench, NotRedirect, QuotesIdentifier, HoldsTransport, FirstWordZero, QuotesAddresses, QuotesSource, EchoFromTarget, LabelCount };

using Assembler = BpfProgram<reply_filter_room, LabelCount, 24>;

}  // namespace

size_t reply_filter_program(int protocol, uint16_t ident, sock_filter (&program)[reply_filter_room],
                            bool dumped_errors) {
    // The UDP probe carries the identifier in network byte order; the echo probe
    // in host byte order, so the filter, which loads big-endian, compares the
    // value those two bytes make when read big-endian.
    uint8_t host[2];
    memcpy(host, &ident, 2);
    uint32_t echo_ident = static_cast<uint32_t>(host[0] << 8 | host[1]);

    // TCP SYN probes (-k) carry the identifier as their source port, where UDP probes
    // carry it: the same test serves both.
    const bool quoted_source_port = protocol == IPPROTO_UDP || (protocol == IPPROTO_TCP && state.syn_port);

    Assembler a(program);
    a.op(BPF_LDX | BPF_B | BPF_MSH, 0);            // X = H, the outer header length (4 * IHL)
    a.op(BPF_LD | BPF_B | BPF_IND, 0);             // A = ICMP type, at H
    a.jump(BPF_JMP | BPF_JEQ | BPF_K, 11, TimeExceeded, NotTimeExceeded);  // time exceeded?
    a.label(NotTimeExceeded);
    int not_error = protocol == IPPROTO_ICMP ? EchoReply : Drop;  // an echo reply may answer an echo probe
    if (dumped_errors) {
        // The dump of a caller who is not root shows every error type that quotes
        // one of its probes (RFC 792), any code: source quench, redirect, parameter problem.
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 3, Error, NotUnreachable);
        a.label(NotUnreachable);
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 4, Error, NotSourceQuench);
        a.label(NotSourceQuench);
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 5, Error, NotRedirect);
        a.label(NotRedirect);
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 12, Error, not_error);
    } else {
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 3, Error, not_error);  // unreachable? else maybe an echo reply
    }

    a.label(TimeExceeded);
    a.op(BPF_LD | BPF_B | BPF_IND, 1);             // A = ICMP code, at H + 1
    // Only code 0, in transit, answers; the dump shows the others too.
    a.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, Error, dumped_errors ? Error : Drop);

    a.label(Error);
    a.op(BPF_LD | BPF_B | BPF_IND, 8 + 9);         // A = protocol of the quoted header, at H + 8 + 9
    a.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(protocol), QuotesAddresses, Drop);  // the probe's?
    // The quote is of a datagram from the probes' source to the destination; with a
    // source route the quoted destination is whichever gateway it was bound for, and
    // matching judges it.
    a.label(QuotesAddresses);
    if (state.source4.s_addr != 0) {
        a.op(BPF_LD | BPF_W | BPF_IND, 8 + 12);    // A = quoted source, at H + 8 + 12
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(state.source4.s_addr), QuotesSource, Drop);
    }
    a.label(QuotesSource);
    if (state.ip_option_length == 0) {
        a.op(BPF_LD | BPF_W | BPF_IND, 8 + 16);    // A = quoted destination, at H + 8 + 16
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(state.destination.sin_addr.s_addr), QuotesProtocol, Drop);
    }
    a.label(QuotesProtocol);
    if (!quoted_source_port && protocol != IPPROTO_ICMP) {
        a.op(BPF_LD | BPF_H | BPF_IND, 8 + 4);     // A = quoted IP ID, at H + 8 + 4
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, ident, QuotesIdentifier, Drop);  // this run's identifier?
        // Behind its header the probe holds zeros, where other users' datagrams
        // carry their ports; a quote shorter than those 8 bytes is left to matching.
        a.label(QuotesIdentifier);
        a.op(BPF_LD | BPF_B | BPF_IND, 8);         // A = first byte of the quoted header, at H + 8
        a.op(BPF_ALU | BPF_AND | BPF_K, 0x0f);     // A = its header length in words
        a.op(BPF_ALU | BPF_LSH | BPF_K, 2);        // A = Q, the quoted header length in bytes
        a.op(BPF_ALU | BPF_ADD | BPF_X, 0);        // A = H + Q
        a.op(BPF_MISC | BPF_TAX, 0);               // X = H + Q: what follows the quoted header lies at X + 8
        a.op(BPF_LD | BPF_W | BPF_LEN, 0);         // A = datagram length
        a.op(BPF_ALU | BPF_SUB | BPF_K, 16);       // A = length - 16
        a.jump(BPF_JMP | BPF_JGE | BPF_X, 0, HoldsTransport, Pass);  // does the quote hold 8 bytes behind it?
        a.label(HoldsTransport);
        a.op(BPF_LD | BPF_W | BPF_IND, 8);         // A = bytes 0 to 3 behind the quoted header
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, FirstWordZero, Drop);
        a.label(FirstWordZero);
        a.op(BPF_LD | BPF_W | BPF_IND, 8 + 4);     // A = bytes 4 to 7
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, Pass, Drop);
    } else {
        a.op(BPF_LD | BPF_B | BPF_IND, 8);         // A = first byte of the quoted header, at H + 8
        a.op(BPF_ALU | BPF_AND | BPF_K, 0x0f);     // A = its header length in words
        a.op(BPF_ALU | BPF_LSH | BPF_K, 2);        // A = Q, the quoted header length in bytes
        a.op(BPF_ALU | BPF_ADD | BPF_X, 0);        // A = H + Q
        a.op(BPF_MISC | BPF_TAX, 0);               // X = H + Q: the quoted transport header lies at X + 8
        if (quoted_source_port) {
            a.op(BPF_LD | BPF_H | BPF_IND, 8);     // A = quoted UDP or TCP source port, at H + 8 + Q
            // Under -D a SYN probe's source port is any of the held block's.
            if (protocol == IPPROTO_TCP && identifier_mask() != 0xffff) a.op(BPF_ALU | BPF_AND | BPF_K, identifier_mask());
            a.jump(BPF_JMP | BPF_JEQ | BPF_K, ident, Pass, Drop);  // this run's identifier?
        } else {
            a.op(BPF_LD | BPF_W | BPF_LEN, 0);     // A = datagram length
            a.op(BPF_ALU | BPF_SUB | BPF_K, 14);   // A = length - 14
            // The quoted identifier ends at H + Q + 14. Matching reads the rest
            // of a shorter quote as zeros, which may still make the identifier
            // in host byte order, so it passes and matching judges it.
            a.jump(BPF_JMP | BPF_JGE | BPF_X, 0, HoldsIdentifier, Pass);  // does the quote hold the identifier?
            a.label(HoldsIdentifier);
            a.op(BPF_LD | BPF_H | BPF_IND, 8 + 4);  // A = quoted echo identifier, at H + 8 + Q + 4
            a.jump(BPF_JMP | BPF_JEQ | BPF_K, echo_ident, Pass, Drop);  // this run's identifier?
        }
    }

    if (protocol == IPPROTO_ICMP) {
        a.label(EchoReply);
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, IsEchoReply, Drop);  // A still holds the type: an echo reply?
        a.label(IsEchoReply);
        a.op(BPF_LD | BPF_B | BPF_IND, 1);         // A = ICMP code, at H + 1
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, EchoCodeZero, Drop);  // code 0 only
        a.label(EchoCodeZero);
        if (state.ip_option_length == 0) {
            // Only the destination answers an echo request of ours.
            a.op(BPF_LD | BPF_W | BPF_ABS, 12);    // A = the reply's source
            a.jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(state.destination.sin_addr.s_addr), EchoFromTarget, Drop);
        }
        a.label(EchoFromTarget);
        a.op(BPF_LD | BPF_H | BPF_IND, 4);         // A = echo identifier, at H + 4
        a.jump(BPF_JMP | BPF_JEQ | BPF_K, echo_ident, Pass, Drop);  // this run's identifier?
    }

    a.label(Pass);
    a.op(BPF_RET | BPF_K, pass);                   // an answer may be in it: deliver
    a.label(Drop);
    a.op(BPF_RET | BPF_K, drop);                   // no answer: drop in the kernel
    return a.finish();
}

bool attach_reply_filter(int socket, int protocol, uint16_t ident, bool dumped_errors) {
    sock_filter program[reply_filter_room];
    size_t length = reply_filter_program(protocol, ident, program, dumped_errors);
    return attach_filter(socket, program, length);
}
