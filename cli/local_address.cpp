#include "cli/local_address.h"

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/wire.h"

namespace {

// A 32-bit field of a netlink message, in host byte order; 0 past the area.
uint32_t read_host32(std::span<const uint8_t> area, size_t off) {
    uint8_t bytes[4] = {read_u8(area, off), read_u8(area, off + 1), read_u8(area, off + 2), read_u8(area, off + 3)};
    uint32_t value;
    memcpy(&value, bytes, 4);
    return value;
}

void write_host32(std::span<uint8_t> area, size_t off, uint32_t value) { write_bytes(area, off, &value, 4); }

// Appends a routing attribute of kind with value to the request of length *used.
void add_attribute(std::span<uint8_t> request, size_t* used, uint16_t kind, const void* value, size_t size) {
    write_host16(request, *used, static_cast<uint16_t>(RTA_LENGTH(size)));
    write_host16(request, *used + 2, kind);
    write_bytes(request, *used + RTA_LENGTH(0), value, size);
    *used += RTA_SPACE(size);
}

// Replies of a dump fill several reads; one read holds whole messages.
constexpr size_t read_room = 32768;

int open_route_socket() {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return -1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (connect(s, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// Calls visit(message type, payload) for each message of the kernel's answer to the
// request just sent, until its end; false when the answer is an error or cannot be read.
template <class Visit>
bool read_answer(int s, uint32_t seq, Visit visit) {
    static uint8_t buffer[read_room];
    for (;;) {
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        std::span<const uint8_t> area(buffer, static_cast<size_t>(n));
        size_t at = 0;
        while (at + sizeof(nlmsghdr) <= area.size()) {
            uint32_t length = read_host32(area, at);
            uint16_t type = read_host16(area, at + 4);
            uint32_t message_seq = read_host32(area, at + 8);
            if (length < sizeof(nlmsghdr) || length > area.size() - at) return false;
            if (message_seq == seq) {
                if (type == NLMSG_DONE) return true;
                if (type == NLMSG_ERROR) {
                    // An acknowledgment (error 0) ends a request that is no dump.
                    int32_t error = static_cast<int32_t>(read_host32(area, at + sizeof(nlmsghdr)));
                    return error == 0;
                }
                if (!visit(type, area.subspan(at + NLMSG_HDRLEN, length - NLMSG_HDRLEN))) return true;
            }
            at += NLMSG_ALIGN(length);
        }
    }
}

// Calls visit(type, value) for each routing attribute in area, from offset at on.
template <class Visit>
void each_attribute(std::span<const uint8_t> area, size_t at, Visit visit) {
    while (at + 4 <= area.size()) {
        uint16_t length = read_host16(area, at);
        uint16_t type = read_host16(area, at + 2);
        if (length < 4 || length > area.size() - at) return;
        visit(static_cast<uint16_t>(type & NLA_TYPE_MASK), area.subspan(at + 4, length - 4u));
        at += RTA_ALIGN(length);
    }
}

uint32_t next_sequence() {
    static uint32_t seq = 0;
    return ++seq;
}

}  // namespace

bool find_local_address(int family, const uint8_t* address, LocalAddress* found) {
    const size_t size = family == AF_INET ? 4 : 16;
    int s = open_route_socket();
    if (s < 0) return false;
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = next_sequence();
    request.body.ifa_family = static_cast<uint8_t>(family);
    bool held = false;
    if (send(s, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        read_answer(s, request.header.nlmsg_seq, [&](uint16_t type, std::span<const uint8_t> message) {
            if (type != RTM_NEWADDR || message.size() < sizeof(ifaddrmsg)) return true;
            if (read_u8(message, 0) != family) return true;
            uint32_t flags = read_u8(message, 2);
            int ifindex = static_cast<int>(read_host32(message, 4));
            // The local address is IFA_LOCAL where the kernel gives one (IFA_ADDRESS is
            // then the peer of a point-to-point link), else IFA_ADDRESS.
            std::span<const uint8_t> local, other;
            each_attribute(message, NLMSG_ALIGN(sizeof(ifaddrmsg)), [&](uint16_t kind, std::span<const uint8_t> value) {
                if (kind == IFA_LOCAL && value.size() == size) local = value;
                if (kind == IFA_ADDRESS && value.size() == size) other = value;
                if (kind == IFA_FLAGS && value.size() == 4) flags = read_host32(value, 0);
            });
            std::span<const uint8_t> own = local.empty() ? other : local;
            if (own.empty() || memcmp(own.data(), address, size) != 0) return true;
            held = true;
            found->ifindex = ifindex;
            found->flags = flags;
            return false;  // the rest of the dump goes unread, with the socket
        });
    }
    close(s);
    return held;
}

int route_interface(int family, const uint8_t* destination, uint32_t scope_id) {
    const size_t size = family == AF_INET ? 4 : 16;
    int s = open_route_socket();
    if (s < 0) return 0;
    uint8_t bytes[NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(16) + RTA_SPACE(4)] = {};
    std::span<uint8_t> request(bytes);
    const uint32_t seq = next_sequence();
    write_host16(request, 4, RTM_GETROUTE);
    write_host16(request, 6, NLM_F_REQUEST);
    write_host32(request, 8, seq);
    write_u8(request, NLMSG_HDRLEN, static_cast<uint8_t>(family));              // rtm_family
    write_u8(request, NLMSG_HDRLEN + 1, static_cast<uint8_t>(size * 8));        // rtm_dst_len
    size_t used = NLMSG_SPACE(sizeof(rtmsg));
    add_attribute(request, &used, RTA_DST, destination, size);
    // A destination that needs a scope is reached through that interface alone.
    if (scope_id) add_attribute(request, &used, RTA_OIF, &scope_id, 4);
    write_host32(request, 0, static_cast<uint32_t>(used));
    int oif = 0;
    if (send(s, bytes, used, 0) == static_cast<ssize_t>(used)) {
        read_answer(s, seq, [&](uint16_t type, std::span<const uint8_t> message) {
            if (type != RTM_NEWROUTE || message.size() < sizeof(rtmsg)) return true;
            each_attribute(message, NLMSG_ALIGN(sizeof(rtmsg)), [&](uint16_t kind, std::span<const uint8_t> value) {
                if (kind == RTA_OIF && value.size() == 4) oif = static_cast<int>(read_host32(value, 0));
            });
            return false;
        });
    }
    close(s);
    return oif;
}
