// The whois exchange behind -A: one TCP connection per printed address.
#include "hopinfo/origin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/run_records.h"
#include "hopinfo/lookup_area.h"

namespace {

// The environment is read at every lookup, so a change between lookups takes effect
// at the next one; each value is held cut to its first 99 characters.
struct Variable {
    char text[100];
};

Variable read_variable(const char* name, const char* fallback) {
    Variable v;
    const char* value = getenv(name);
    snprintf(v.text, sizeof v.text, "%s", value ? value : fallback);
    return v;
}

// The exchange has no time limit of its own, so a server that accepts and never answers,
// or drops the SYN, would hold the trace; the user's way out is SIGINT. A first SIGINT
// ends the exchange as a failure and is used up by it: the count goes back to what it
// was, so the hop loop does not also give up the hop for it. The handler has already
// restored the default action, so a second SIGINT ends the process as everywhere else.
//
// SIGINT stays blocked from the connect to the end of the reading and is let through
// only inside ppoll, atomically, while the exchange waits for the server. So it breaks
// off whichever wait it meets (connect and read would be restarted by the handler's
// SA_RESTART), and none can slip in between a look at the count and a blocking call.
//
// A lookup thread never takes a signal: its exchange waits on the cancel descriptor of
// its area instead, which the main thread makes readable when a SIGINT is to end the
// exchanges that wait (see lookup_pool.h); a failure of the same text as above.
//
// Plain calls rather than a guard object: a destructor would pull the C++ unwinding
// runtime into a binary that otherwise needs libc alone.
struct InterruptWindow {
    sigset_t saved;      // the mask outside the exchange
    sigset_t wait_mask;  // the same with SIGINT let through
    int before;          // interrupt_count when the exchange began
    int cancel_fd;       // a lookup thread's cancel descriptor; -1 on the main thread
};

void open_window(InterruptWindow* window) {
    window->cancel_fd = lookup_area().whois_cancel_fd;
    if (window->cancel_fd >= 0) return;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &window->saved);
    window->wait_mask = window->saved;
    sigdelset(&window->wait_mask, SIGINT);
    window->before = state.interrupt_count;
}

void close_window(const InterruptWindow& window) {
    if (window.cancel_fd < 0) sigprocmask(SIG_SETMASK, &window.saved, nullptr);
}

// Waits until fd has one of events. False with errno set when the wait fails, with
// EINTR when a SIGINT came during it (the interrupt is then used up).
bool await_server(const InterruptWindow& window, int fd, short events) {
    if (window.cancel_fd >= 0) {
        for (;;) {
            pollfd p[2] = {{fd, events, 0}, {window.cancel_fd, POLLIN, 0}};
            const int n = poll(p, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (p[1].revents) {
                errno = EINTR;
                return false;
            }
            if (p[0].revents) return true;
        }
    }
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ppoll(&p, 1, nullptr, &window.wait_mask);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
        if (state.interrupt_count != window.before || state.ending_signal) {
            state.interrupt_count = window.before;
            errno = EINTR;
            return false;
        }
    }
}

// The whois server's address, of either family.
struct Peer {
    sockaddr_storage address;
    socklen_t length;
};

Peer make_peer(int family, const unsigned char* address, in_port_t port) {
    Peer peer{};
    if (family == AF_INET6) {
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_port = port;
        memcpy(&six.sin6_addr, address, 16);
        memcpy(&peer.address, &six, sizeof six);
        peer.length = sizeof six;
    } else {
        sockaddr_in four{};
        four.sin_family = static_cast<sa_family_t>(family);
        four.sin_port = port;
        memcpy(&four.sin_addr, address, 4);
        memcpy(&peer.address, &four, sizeof four);
        peer.length = sizeof four;
    }
    return peer;
}

// connect on the non-blocking fd, waiting inside window; -1 with errno on failure.
int connect_server(int fd, const Peer& peer, const InterruptWindow& window) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer.address), peer.length) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    if (!await_server(window, fd, POLLOUT)) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Reads until the server closes, at most 8191 bytes in all; a piece that would reach
// 8192 is dropped and ends the reading. Returns the bytes kept, or -1 after a failed
// read (or an interrupted wait for one).
ssize_t read_reply(int fd, const InterruptWindow& window) {
    size_t total = 0;
    char piece[256];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!await_server(window, fd, POLLIN)) return -1;
            continue;
        }
        if (n < 0) return -1;
        if (n == 0 || total + static_cast<size_t>(n) >= sizeof state.whois_reply) break;
        memcpy(lookup_area().whois_reply + total, piece, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    lookup_area().whois_reply[total] = '\0';
    return static_cast<ssize_t>(total);
}

// Connects, sends the query and reads the reply, inside window. Returns the bytes
// kept, or -1 after a failure it has reported.
ssize_t exchange(int fd, const Peer& peer, const char* query, const InterruptWindow& window) {
    if (connect_server(fd, peer, window) < 0) {
        lookup_perror("get_origin: connect");
        return -1;
    }
    // RFC 3912: the query and CR LF, nothing more. The result is not looked at; a
    // server that has gone away shows up as an empty reply. MSG_NOSIGNAL keeps a reset
    // connection from raising SIGPIPE, since a lookup must never end the process.
    char request[256];
    int request_length = snprintf(request, sizeof request, "%s\r\n", query);
    if (request_length > static_cast<int>(sizeof request) - 1) request_length = sizeof request - 1;
    (void)!send(fd, request, static_cast<size_t>(request_length), MSG_NOSIGNAL);

    ssize_t kept = read_reply(fd, window);
    if (kept < 0) lookup_perror("get_origin: read");
    return kept;
}

// The first address of a whois server and its family.
struct ServerHost {
    int family;
    unsigned char first[16];
};

// gethostbyname (family 0) or gethostbyname2; on a lookup thread their reentrant
// forms, with the entry in storage of this call, grown while the resolver asks for
// more: the same answers. Copies the first address into *out; false when the name has
// none (or an IPv6 entry of another length).
bool take_host(const char* name, int family, ServerHost* out) {
    size_t size = 2048;
    char* buffer = nullptr;
    hostent entry;
    hostent* host = nullptr;
    int result = 0, error = 0;
    if (!lookup_area().reentrant) {
        host = family == 0 ? gethostbyname(name) : gethostbyname2(name, family);
    } else {
        do {
            size *= 2;
            char* grown = static_cast<char*>(realloc(buffer, size));
            if (!grown) break;
            buffer = grown;
            result = family == 0 ? gethostbyname_r(name, &entry, buffer, size, &host, &error)
                                 : gethostbyname2_r(name, family, &entry, buffer, size, &host, &error);
        } while (result == ERANGE && size < (1u << 20));
    }
    bool found = host && host->h_addr_list && host->h_addr_list[0] &&
                 !(host->h_addrtype == AF_INET6 && host->h_length != 16);
    if (found) {
        out->family = host->h_addrtype;
        memset(out->first, 0, sizeof out->first);
        memcpy(out->first, host->h_addr_list[0],
               out->family == AF_INET6 ? 16 : host->h_length < 4 ? static_cast<size_t>(host->h_length) : 4);
    }
    free(buffer);
    return found;
}

// The server's IPv4 address first, as it always was; a server with none (an IPv6
// literal, or a name with an IPv6 address only) is reached over IPv6.
bool find_server(const char* name, ServerHost* out) {
    ServerHost none{};
    *out = none;
    // An entry without addresses counts as none, and the IPv6 lookup follows.
    if (take_host(name, 0, out)) return true;
    return take_host(name, AF_INET6, out);
}

}  // namespace

// Steps of one lookup up to the reply: the server, the socket, the service, the
// exchange. Returns the bytes kept in the thread's whois_reply, or -1 after a failure it has
// reported. The socket is closed on every path.
static ssize_t fetch_reply(const char* query) {
    const Variable server = read_variable("RA_SERVER", settings.default_whois_server);
    ServerHost host;
    if (!find_server(server.text, &host)) {
        lookup_message("get_origin: localhost unknown%s", state.LineTerminator);
        return -1;
    }
    const int family = host.family;
    const unsigned char* first = host.first;

    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        lookup_perror("get_origin: socket");
        return -1;
    }

    const Variable service = read_variable("RA_SERVICE", "whois");
    servent entry;
    char entry_text[1024];
    servent* serv = nullptr;
    if (!lookup_area().reentrant)
        serv = getservbyname(service.text, "tcp");
    else if (getservbyname_r(service.text, "tcp", &entry, entry_text, sizeof entry_text, &serv) != 0)
        serv = nullptr;
    if (!serv) {
        lookup_message("get_origin: getservbyname: unknown service%s", state.LineTerminator);
        close(fd);
        return -1;
    }

    const Peer peer = make_peer(family, first, static_cast<in_port_t>(serv->s_port));
    // Non-blocking, so that no call of the exchange can sleep while SIGINT is blocked.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        lookup_perror("get_origin: socket");
        close(fd);
        return -1;
    }
    InterruptWindow window;
    open_window(&window);
    ssize_t kept = exchange(fd, peer, query, window);
    close_window(window);
    close(fd);
    return kept;
}

const char* get_origin(const char* query) {
    const ssize_t kept = fetch_reply(query);
    if (kept < 0) return nullptr;
    const Variable route = read_variable("ROUTE_DELIMITER", "route:");
    const Variable prefix = read_variable("PREFIX_DELIMITER", "/");
    const Variable origin = read_variable("DATA_DELIMITER", "origin:");
    return origins_from_reply(lookup_area().whois_reply, static_cast<size_t>(kept), route.text, prefix.text, origin.text);
}

const char* get_origin6(const char* query, const in6_addr& addr) {
    const ssize_t kept = fetch_reply(query);
    if (kept < 0) return nullptr;
    // IPv6 routes are RPSL route6 objects (RFC 4012), a class of their own: a key
    // written for IPv4 route entries would not find them, so they have their own
    // variable. The prefix and origin keys are the same attributes in both classes.
    const Variable route = read_variable("ROUTE6_DELIMITER", "route6:");
    const Variable prefix = read_variable("PREFIX_DELIMITER", "/");
    const Variable origin = read_variable("DATA_DELIMITER", "origin:");
    return origins6_from_reply(lookup_area().whois_reply, static_cast<size_t>(kept), route.text, prefix.text, origin.text,
                               addr);
}

const char* origin_text(uint32_t addr) {
    uint8_t octet[4];
    memcpy(octet, &addr, sizeof octet);
    char* query = lookup_area().origin_query_text;
    snprintf(query, sizeof state.origin_query_text, "%d.%d.%d.%d", octet[0], octet[1], octet[2], octet[3]);
    lookup_area().origin_numbers->count = 0;  // a failed lookup found none
    const char* found = get_origin(query);
    return found ? found : settings.no_origin_text;
}

const char* origin_text6(const in6_addr& addr) {
    char* query = lookup_area().origin_query_text;
    inet_ntop(AF_INET6, &addr, query, sizeof state.origin_query_text);
    lookup_area().origin_numbers->count = 0;  // a failed lookup found none
    const char* found = get_origin6(query, addr);
    return found ? found : settings.no_origin_text;
}
