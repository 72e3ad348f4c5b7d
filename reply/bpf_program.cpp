/*
 * Installs a socket's filter before emptying its queue, so nothing unfiltered can arrive in
 * between.
 */
#include "reply/bpf_program.h"

#include <sys/socket.h>

bool attach_filter(int socket, sock_filter* program, size_t length) {
    sock_fprog filter{static_cast<unsigned short>(length), program};
    if (setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) return false;
    uint8_t discard[1];
    // With MSG_DONTWAIT an empty queue gives -1, which ends the loop instead of blocking.
    while (recv(socket, discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
    return true;
}
