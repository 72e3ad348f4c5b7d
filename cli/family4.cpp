// The IPv4 entries of the family table: the IPv4 routines themselves, with the
// sender held as an Address.
#include "cli/family.h"

#include "cli/run_records.h"
#include "hopinfo/hop_address.h"
#include "probe/probe_packet.h"
#include "reply/await.h"
#include "reply/markers.h"
#include "reply/match.h"
#include "reply/mpls.h"

namespace {

// The IPv4 sender place of the run: the receive writes only the fields it fills,
// so it lives as long as the run, as the reply wait expects.
sockaddr_in sender_place;

int await4(Address* from, const timeval* deadline) {
    int length = await_datagram(state.icmp_socket, &sender_place, deadline);
    *from = address_from_ipv4(sender_place.sin_addr);
    return length;
}

int match4(int length, const Address&, int seq, int protocol) {
    return match_reply(state.ReplyPacket, length, &sender_place, seq, protocol);
}

void hop_address4(const Address& from) {
    sockaddr_in sin = address_to_sockaddr_in(from);
    print_hop_address(&sin);
}

void mpls4(int length) { print_mpls_label(state.ReplyPacket, length); }

void markers4(int code) { print_markers(state.ReplyPacket, code); }

}  // namespace

const Family ipv4_family = {AF_INET,      68,     send_probe, transmit_probe, await4, match4, hop_address4,
                            mpls4,        markers4, unreachable_marker};

const Family* family = &ipv4_family;
