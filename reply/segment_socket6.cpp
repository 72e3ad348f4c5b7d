#include "reply/segment_socket6.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "reply/bpf_program.h"
#include "reply/stamps.h"

void open_segment_socket6() {
    // As for IPv4, nothing is set here: a run that does not use the socket only closes it.
    state.segment6_socket = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
    if (state.segment6_socket < 0) state.segment6_error = errno;
}

size_t segment_filter6_program(uint16_t source_port, uint16_t destination_port,
                               sock_filter (&program)[segment_filter6_room]) {
    const sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),                         // A = TCP source port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, source_port, 0, 3),        // the -k port?
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2),                         // A = TCP destination port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, destination_port, 0, 1),   // this run's identifier?
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),                         // keep the whole segment
        BPF_STMT(BPF_RET | BPF_K, 0),                                  // drop in the kernel
    };
    size_t length = sizeof code / sizeof code[0];
    for (size_t i = 0; i < length; i++) program[i] = code[i];
    return length;
}

void prepare_segment_socket6() {
    sock_filter program[segment_filter6_room];
    size_t length = segment_filter6_program(static_cast<uint16_t>(state.syn_port), state.ident, program);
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
