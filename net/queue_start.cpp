#include "net/queue_start.h"

#include <netinet/in.h>

#include "cli/fail.h"
#include "cli/family.h"
#include "cli/run_records.h"
#include "net/queue_answer.h"
#include "net/queue_dump.h"
#include "net/queue_read.h"
#include "net/queue_send.h"
#include "net/queue_sockets.h"
#include "probe/spray.h"

static const char* const remedy = "run as root or install with cap_net_raw";

void refuse_raw_only(const StartupValues& values, bool length_given) {
    const char* t = state.LineTerminator;
    int p = values.protocol;
    bool echo = p == (state.ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    if (!state.syn_port && p != IPPROTO_UDP && !echo) fail(5, "hopscan: -I %d needs raw sockets: %s%s", p, remedy, t);
    // Multipath discovery builds every flow's probe itself and keeps many in flight.
    if (state.multipath) fail(5, "hopscan: -D needs raw sockets: %s%s", remedy, t);
    // Linux asks CAP_NET_RAW of whoever sets a source route on any socket.
    if (values.gateways > 0) fail(5, "hopscan: -g needs raw sockets: %s%s", remedy, t);
    // SO_DEBUG asks CAP_NET_ADMIN, which no install keeps past start-up.
    if (state.socket_options & 1) fail(5, "hopscan: -d needs CAP_NET_ADMIN: run as root%s", t);
    if (state.syn_port && state.mtu_discovery) fail(5, "hopscan: -M with -k needs raw sockets: %s%s", remedy, t);
    if (state.syn_port && length_given)
        fail(5, "hopscan: a packet length with -k needs raw sockets: %s%s", remedy, t);
    if (echo && !echo_sockets_open())
        fail(5, "hopscan: -I icmp needs ICMP datagram sockets, which net.ipv4.ping_group_range closes to this user: %s%s",
             remedy, t);
}

// The last answer the wait read, for the match that follows it, and the run's protocol.
static QueueAnswer last_answer;
static int run_protocol;

static int await_queue(Address* from, const timeval* deadline) {
    int got = await_queue_answer(&last_answer, *deadline);
    if (got <= 0) {
        last_answer.event = QueueEvent::none;  // a match that follows finds nothing
        return got;
    }
    *from = last_answer.responder;
    // What the answer says of its datagram, for the document: a TTL the kernel did not
    // report stays unknown, and a connection's outcome has no ICMP type.
    bool outcome = last_answer.event == QueueEvent::tcp_open || last_answer.event == QueueEvent::tcp_refused;
    state.reply_facts = ReplyFacts{last_answer.ttl, outcome ? -1 : last_answer.type, outcome ? -1 : last_answer.code};
    // The markers and the label stack read the answer as a raw reply; the length is
    // never 0, which would mean no answer.
    int length = lay_out_answer(last_answer, run_protocol, state.ipv6 != 0);
    return length > 0 ? length : 1;
}

// Parallel mode files every error about one of its probes, as with raw sockets: time
// exceeded and unreachable, given as the ICMP type (11 or 3) for either family.
static void file_in_spray() {
    const QueueAnswer& a = last_answer;
    int type = 0;
    if (state.ipv6)
        type = a.type == 1 ? 3 : a.type == 3 && a.code == 0 ? 11 : 0;
    else
        type = a.type == 3 || (a.type == 11 && a.code == 0) ? a.type : 0;
    int s = queue_spray_sequence(a);
    if (type != 0 && s > 0) file_spray_answer(s, type, type == 3 ? a.code + 1 : -1, a.responder);
}

static int match_queue(int, const Address&, int seq, int protocol) {
    if (state.spray_mode) {
        file_in_spray();
        return 0;
    }
    int code = queue_reply_code(last_answer, seq, protocol, state.ipv6 != 0);
    if (code == 0 && state.verbose) dump_queue_answer(last_answer);
    return code;
}

// The run's family table with the error-queue entries; the others (the responder,
// the label stack, the markers) read the laid-out answer as they read a raw reply.
static Family queue_family;

void start_queue_run(int protocol, unsigned short first) {
    run_protocol = protocol;
    open_queue_sockets(protocol, first);
    queue_family = *family;
    queue_family.send_probe = queue_send_probe;
    queue_family.transmit_probe = queue_transmit_probe;
    queue_family.await_datagram = await_queue;
    queue_family.match_reply = match_queue;
    family = &queue_family;
}
