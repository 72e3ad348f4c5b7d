// The interface-MTU search of path-MTU discovery (RFC 1191): a binary search of real sends.
#pragma once

// Finds the largest datagram the local interface sends, sets packet_size and
// pending_mtu to it; ends with "hopscan: unable to determine interface MTU" and 1.
void search_interface_mtu(int seq, int protocol);
