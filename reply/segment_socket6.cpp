#include "reply/segment_socket6.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "probe/multipath_flow.h"
#include "reply/bpf_program.h"
#include "reply/stamps.h"

void open_segment_socket6() {
    // As for IPv4, nothing is set here: a run that does not use the socket only closes it.
    state.segment6_socket = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
    if (state.segment6_socket < 0) state.segment6_error = errno;
}

size_t segment_filter6_program(uint16_t source_port, uint16_t destination_port,
                               sock_filter (&program)[segment_filter6_room], uint16_t destination_mask) {
    const uint8_t masked = destination_mask != 0xffff;
    size_t n = 0;
    program[n++] = BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0);                               // A = TCP source port
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, source_port, 0, static_cast<uint8_t>(3 + masked));     // the -k port?
    program[n++] = BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2);                               // A = TCP destination port
    if (masked) program[n++] = BPF_STMT(BPF_ALU | BPF_AND | BPF_K, destination_mask);   // its bits that name the run
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, destination_port, 0, 1);         // this run's identifier?
    program[n++] = BPF_STMT(BPF_RET | BPF_K, 0xffffffff);                               // keep the whole segment
    program[n++] = BPF_STMT(BPF_RET | BPF_K, 0);                                        // drop in the kernel
    return n;
}

void prepare_segment_socket6() {
    sock_filter program[segment_filter6_room];
    size_t length =
        segment_filter6_program(static_cast<uint16_t>(state.syn_port), state.ident, program, identifier_mask());
    int on = 1;
    // The segment's destination is not in what the socket delivers: it comes as a
    // control message, asked for before the filter so every segment it passes has one.
    if (setsockopt(state.segment_socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0)
        fail_errno("hopscan: IPV6_RECVPKTINFO", 6);
    // The hop limit a segment arrived with is only reported (-j), never tested: a
    // kernel that refuses to give it leaves that figure unknown, not the run ended.
    (void)setsockopt(state.segment_socket, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    if (!attach_filter(state.segment_socket, program, length)) fail_errno("hopscan: tcp6 socket filter", 6);
    stamp_arrivals_as_icmp(state.segment_socket);
}
