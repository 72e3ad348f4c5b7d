// The IPv6 entries of the family table.
#include "cli/family.h"

#include "cli/run_records.h"
#include "hopinfo/hop_address.h"
#include "probe/probe_packet6.h"
#include "reply/await6.h"
#include "reply/markers6.h"
#include "reply/match6.h"
#include "reply/mpls.h"

namespace {

// The IPv6 sender place of the run; the receive leaves it alone when it reads nothing.
sockaddr_in6 sender_place;

int await6(Address* from, const timeval* deadline) {
    int length = await_datagram6(state.icmp_socket, &sender_place, deadline);
    *from = address_from_ipv6(sender_place.sin6_addr);
    return length;
}

int match6(int length, const Address&, int seq, int protocol) {
    return match_reply6(state.ReplyPacket, length, &sender_place, seq, protocol);
}

void hop_address6(const Address& from) { print_hop_address6(address_to_in6(from)); }

void mpls6(int length) { print_mpls_label6(state.ReplyPacket, length); }

void markers6(int code) { print_markers6(state.ReplyPacket, code); }

}  // namespace

const Family ipv6_family = {AF_INET6, 1280,     send_probe6, transmit_probe6,   await6, match6, hop_address6,
                            mpls6,    markers6, unreachable_marker6};
