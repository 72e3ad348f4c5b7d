/*
 * Creates a TUN interface, prepares it for traffic and writes datagrams into it. open_tun()
 * attaches the device first, because configure() then finds the interface by name through an
 * ordinary socket. A failure at any step closes what was opened and is reported on stderr. The
 * interface isn't made persistent, so it lasts as long as the returned fd stays open.
 */
#include "tun_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netsim {

namespace {

// IFNAMSIZ includes the terminating zero, which is why the longest name is one shorter and the
// copy takes size() + 1 bytes.
bool fill_name(ifreq& ifr, const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        fprintf(stderr, "netsim: device name '%s' must have 1 to %d characters\n", name.c_str(), IFNAMSIZ - 1);
        return false;
    }
    memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
    return true;
}

// MTU and flags are interface settings, changed through any socket of the namespace.
bool configure(const std::string& name, int mtu) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("netsim: socket");
        return false;
    }
    ifreq ifr{};
    fill_name(ifr, name);
    ifr.ifr_mtu = mtu;
    bool ok = true;
    // A parallel trace sends up to 511 probes back to back; the default queue of
    // 500 would drop the last of them before the simulator reads them.
    ifreq queue{};
    // An ifreq keeps its values in a union, so setting the queue length in ifr would overwrite the
    // MTU stored there.
    fill_name(queue, name);
    queue.ifr_qlen = 4096;
    if (ioctl(s, SIOCSIFMTU, &ifr) < 0) {
        fprintf(stderr, "netsim: cannot set MTU %d on %s: %s\n", mtu, name.c_str(), strerror(errno));
        ok = false;
    } else if (ioctl(s, SIOCSIFTXQLEN, &queue) < 0) {
        perror("netsim: SIOCSIFTXQLEN");
        ok = false;
    } else if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        perror("netsim: SIOCGIFFLAGS");
        ok = false;
    } else {
        // The flags were read first so that IFF_UP is added to those already set instead of
        // replacing them.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
            perror("netsim: SIOCSIFFLAGS");
            ok = false;
        }
    }
    close(s);
    return ok;
}

}  // namespace

int open_tun(const std::string& name, int mtu) {
    ifreq ifr{};
    if (!fill_name(ifr, name)) return -1;
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("netsim: /dev/net/tun");
        return -1;
    }
    // IFF_NO_PI leaves out the 4-byte packet information header, so each read or write is a bare
    // IP datagram.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        fprintf(stderr, "netsim: cannot create TUN device %s: %s\n", name.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    if (!configure(name, mtu)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_to_stack(int tun_fd, std::span<const uint8_t> datagram) {
    // One write is one packet. An error gives -1, which differs from the size just as a short
    // count does, so both return false.
    return write(tun_fd, datagram.data(), datagram.size()) == static_cast<ssize_t>(datagram.size());
}

}  // namespace netsim
