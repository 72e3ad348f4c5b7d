#include "reply/segment_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "probe/multipath_flow.h"
#include "reply/bpf_program.h"
#include "reply/stamps.h"

void open_segment_socket() {
    // No option is set here: a run without -k makes no call on this socket but
    // its close, and what queues before the run's filter is thrown away unread.
    state.segment_socket = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
    if (state.segment_socket < 0) state.segment_socket_error = errno;
}

size_t segment_filter_program(uint32_t source, uint16_t source_port, uint16_t destination_port,
                              sock_filter (&program)[segment_filter_room], uint16_t destination_mask) {
    // The program sees the datagram from its IP header on, as the raw socket
    // delivers it; a load beyond its end drops it. Under -D -k the destination port
    // is compared under the mask of the held block.
    const uint8_t masked = destination_mask != 0xffff;
    size_t n = 0;
    program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12);                              // A = IP source address
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(source), 0, static_cast<uint8_t>(6 + masked));   // the destination's?
    program[n++] = BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0);                              // X = IP header length
    program[n++] = BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0);                               // A = TCP source port
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, source_port, 0, static_cast<uint8_t>(3 + masked));     // the -k port?
    program[n++] = BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2);                               // A = TCP destination port
    if (masked) program[n++] = BPF_STMT(BPF_ALU | BPF_AND | BPF_K, destination_mask);   // its bits that name the run
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, destination_port, 0, 1);         // this run's identifier?
    program[n++] = BPF_STMT(BPF_RET | BPF_K, 0xffffffff);                               // keep the whole segment
    program[n++] = BPF_STMT(BPF_RET | BPF_K, 0);                                        // drop in the kernel
    return n;
}

void prepare_segment_socket() {
    sock_filter program[segment_filter_room];
    size_t length = segment_filter_program(state.destination.sin_addr.s_addr, static_cast<uint16_t>(state.syn_port),
                                           state.ident, program, identifier_mask());
    // What queued before the filter is the host's TCP traffic of the moments since
    // the socket opened: dropped unread.
    if (!attach_filter(state.segment_socket, program, length)) fail_errno("hopscan: tcp socket filter", 6);
    stamp_arrivals_as_icmp(state.segment_socket);
}
