#include "cli/privilege.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/capability.h>
#include <linux/if_addr.h>
#include <string.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cli/fail.h"
#include "cli/local_address.h"
#include "cli/route_source.h"
#include "cli/run_records.h"
#include "cli/wire.h"
#include "reply/match.h"
#include "reply/tcp_syn_match.h"

void open_sockets() {
    protoent* icmp = getprotobyname("icmp");
    if (!icmp) {
        // The line terminator is not set yet: a plain newline.
        fprintf(stderr, "icmp: unknown protocol\n");
        end_process(10);
    }
    state.icmp_socket = socket(AF_INET, SOCK_RAW, icmp->p_proto);
    // Refused for want of privilege: the run goes on with ordinary sockets, unless it
    // asks for something only raw sockets give (refused once the options are read).
    if (state.icmp_socket < 0 && (errno == EPERM || errno == EACCES)) {
        state.error_queue = 1;
        return;
    }
    if (state.icmp_socket < 0) fail_errno("hopscan: icmp socket", 5);
    state.send_socket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (state.send_socket < 0) fail_errno("hopscan: raw socket", 5);
}

// A process started from a file with capabilities stays dumpable once it has dropped
// them, and then its caller may ptrace it or take its descriptors (pidfd_getfd,
// /proc/<pid>/fd): the two raw sockets would outlive the trace in the caller's hands.
static void make_undumpable() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0) fail_errno("hopscan: prctl", 1);
}

// Every ID must be the caller's: a setuid-root file that also holds file capabilities
// gives no CAP_SETUID, and setuid() would then change the effective ID alone, leaving
// a saved ID of 0 to return to.
static bool ids_are_callers(uid_t uid, gid_t gid) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) < 0 || getresgid(&rgid, &egid, &sgid) < 0) return false;
    if (ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid) return true;
    errno = EPERM;
    return false;
}

void give_up_privilege() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    bool root = uid == 0;
    if (!root) {
        // A change of effective user or group ID sets the process dumpable again as
        // fs.suid_dumpable says, and with 1 it would belong to the caller from that
        // moment until the next prctl. The kernel lets no one trace or take the
        // descriptors of a process whose permitted capabilities are not all the
        // caller's own, so the capabilities are kept across the change and dropped
        // only once the process is non-dumpable again: at no moment is it both
        // dumpable by the caller and without capabilities.
        make_undumpable();
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) fail_errno("hopscan: prctl", 1);
    }
    // The group IDs first, while a setuid-root process may still change them. The
    // status is the error number from before the message: perror may change errno.
    if (setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0 || !ids_are_callers(uid, gid))
        fail_errno("setuid", errno);
    if (root) return;  // root stays root
    state.unprivileged_caller = 1;
    make_undumpable();
    // A binary installed with file capabilities keeps them across a change to its
    // own user ID, and so does every install here; drop them all so nothing after
    // the socket opening runs privileged.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, data) < 0) fail_errno("hopscan: capabilities", 1);
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0) fail_errno("hopscan: prctl", 1);
}

// Whether the kernel would itself send from source toward the probes' first hop (the
// destination, or the first gateway of a source route): an address that an interface
// of this host holds, neither tentative nor failed in duplicate address detection,
// which an ordinary datagram socket can bind without IP_FREEBIND and connect from.
// bind() alone is no test: it accepts multicast and broadcast addresses, and with
// net.ipv4.ip_nonlocal_bind=1 any address at all; the address's own entry says
// whether it is ours, whatever its interface's broadcast setting.
static bool kernel_source(in_addr_t source) {
    uint32_t host = ntohl(source);
    if (IN_MULTICAST(host) || host == INADDR_ANY || host == INADDR_BROADCAST) return false;
    LocalAddress held;
    if (!find_local_address(AF_INET, reinterpret_cast<const uint8_t*>(&source), &held)) return false;
    if (held.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return false;
    in_addr first_hop{};
    if (state.ProbePacket) memcpy(&first_hop, state.ProbePacket + 16, 4);
    // A loopback source leaves this host only by mistake.
    if ((host >> 24) == 127 && (ntohl(first_hop.s_addr) >> 24) != 127) return false;
    int s = connect_datagram4(first_hop, source);
    if (s < 0) return false;
    close(s);
    return true;
}

void check_source_address(in_addr_t source, const char* text) {
    if (!state.unprivileged_caller) return;
    if (kernel_source(source)) return;
    char prefix[64];
    snprintf(prefix, sizeof prefix, "hopscan: source address %s", text);
    errno = EADDRNOTAVAIL;
    fail_errno(prefix, 1);
}

bool source_route_form_valid(const uint8_t* option, int length) {
    std::span<const uint8_t> area(option, length > 0 ? static_cast<size_t>(length) : 0);
    int option_length = read_u8(area, 1);
    // The kernel's rules for a source route set on a socket (RFC 791 3.1): the option
    // is loose source and record route, its pointer at the first address, its data
    // whole addresses, at least one of them; the options area holds at most 40 bytes,
    // and what follows the option is end-of-list padding.
    if (length < 7 || length > 40) return false;
    if (read_u8(area, 0) != 131 || read_u8(area, 2) != 4) return false;
    if (option_length < 7 || option_length > length || (option_length - 3) % 4 != 0) return false;
    for (int i = option_length; i < length; i++)
        if (read_u8(area, i) != 0) return false;
    return true;
}

void check_source_route(int level, const uint8_t* option, int length) {
    if (state.unprivileged_caller) {
        // Linux asks CAP_NET_RAW of whoever sets a source route on any socket, and the
        // privilege is gone by now; the probes carry the option in their own header,
        // so no socket has to hold it. Check its form as the kernel would.
        if (source_route_form_valid(option, length)) return;
        errno = EINVAL;
        fail_errno("hopscan: lsrr options", 5);
    }
    // The kernel validates the option on a datagram socket of its own: once a raw
    // socket has held IP_OPTIONS, even cleared to length 0, Linux refuses its
    // header-included sends with EINVAL.
    int validator = socket(AF_INET, SOCK_DGRAM, 0);
    if (validator < 0 || setsockopt(validator, level, IP_OPTIONS, option, length) < 0)
        fail_errno("hopscan: lsrr options", 5);
    close(validator);
}

// ICMP messages that quote the datagram they are about (RFC 792): destination
// unreachable, source quench, redirect, time exceeded, parameter problem.
static bool is_error_type(int type) {
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

bool quotes_other_probe(std::span<const uint8_t> area, int quoted, int end) {
    // Such a probe is a bare IP header: nothing in it but the IP ID is ours to choose
    // that no other local user can choose too (their TCP, SCTP or UDP-Lite datagrams
    // get theirs from the kernel), so the probes carry the identifier there. Sixteen
    // bits can still be hit by a user who sends enough segments, but behind the
    // header a probe holds only zeros, where every protocol a user can send without
    // privilege puts its non-zero ports: what the quote holds of those first 8 bytes
    // must be zero.
    if (read_be16(area, quoted + 4) != state.ident) return false;
    int transport = quoted + (read_u8(area, quoted) & 0x0f) * 4;
    for (int i = transport; i < transport + 8 && i < end; i++)
        if (read_u8(area, i) != 0) return false;
    return true;
}

bool dump_allowed(std::span<const uint8_t> area, int h, int l, int protocol) {
    if (!state.unprivileged_caller) return true;
    // The ICMP socket sees every ICMP datagram of the host: a caller who is not root
    // is shown only errors about this run's own probes, never other users' traffic.
    int type = read_u8(area, h);
    if (!is_error_type(type) || l < 8 + 20) return false;
    int quoted = h + 8;
    int q = (read_u8(area, quoted) & 0x0f) * 4;
    if (q < 20 || read_u8(area, quoted + 9) != protocol || !quotes_own_addresses(area, quoted)) return false;
    int transport = quoted + q;
    if (protocol == IPPROTO_UDP) return 8 + q + 2 <= l && read_be16(area, transport) == state.ident;
    if (protocol == IPPROTO_ICMP) return 8 + q + 6 <= l && read_host16(area, transport + 4) == state.ident;
    if (protocol == IPPROTO_TCP && state.syn_port) return 8 + q + 8 <= l && quotes_own_syn_probe(area, transport);
    return 8 + q <= l && quotes_other_probe(area, quoted, h + l);
}
