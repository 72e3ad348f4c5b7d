// The whois exchange behind -A: one TCP connection per printed address.
#include "hopinfo/origin.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/run_records.h"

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

// Reads until the server closes, at most 8191 bytes in all; a piece that would reach
// 8192 is dropped and ends the reading. Returns the bytes kept, or -1 after a failed read.
ssize_t read_reply(int fd) {
    size_t total = 0;
    char piece[256];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0) return -1;
        if (n == 0 || total + static_cast<size_t>(n) >= sizeof state.whois_reply) break;
        memcpy(state.whois_reply + total, piece, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    state.whois_reply[total] = '\0';
    return static_cast<ssize_t>(total);
}

}  // namespace

const char* get_origin(const char* query) {
    const Variable server = read_variable("RA_SERVER", settings.default_whois_server);
    const hostent* host = gethostbyname(server.text);
    if (!host || !host->h_addr_list || !host->h_addr_list[0]) {
        fprintf(stderr, "get_origin: localhost unknown%s", state.LineTerminator);
        return nullptr;
    }
    // Keep what the host entry says before getservbyname may reuse its storage.
    const int family = host->h_addrtype;
    in_addr first{};
    memcpy(&first, host->h_addr_list[0], host->h_length < 4 ? static_cast<size_t>(host->h_length) : 4);

    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("get_origin: socket");
        return nullptr;
    }

    const Variable service = read_variable("RA_SERVICE", "whois");
    const servent* serv = getservbyname(service.text, "tcp");
    if (!serv) {
        fprintf(stderr, "get_origin: getservbyname: unknown service%s", state.LineTerminator);
        close(fd);
        return nullptr;
    }

    sockaddr_in peer{};
    peer.sin_family = static_cast<sa_family_t>(family);
    peer.sin_port = static_cast<in_port_t>(serv->s_port);
    peer.sin_addr = first;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0) {
        perror("get_origin: connect");
        close(fd);
        return nullptr;
    }

    // RFC 3912: the query and CR LF, nothing more. The result is not looked at; a
    // server that has gone away shows up as an empty reply. MSG_NOSIGNAL keeps a reset
    // connection from raising SIGPIPE, since a lookup must never end the process.
    char request[256];
    int request_length = snprintf(request, sizeof request, "%s\r\n", query);
    if (request_length > static_cast<int>(sizeof request) - 1) request_length = sizeof request - 1;
    (void)!send(fd, request, static_cast<size_t>(request_length), MSG_NOSIGNAL);

    ssize_t kept = read_reply(fd);
    if (kept < 0) {
        perror("get_origin: read");
        close(fd);
        return nullptr;
    }

    const Variable route = read_variable("ROUTE_DELIMITER", "route:");
    const Variable prefix = read_variable("PREFIX_DELIMITER", "/");
    const Variable origin = read_variable("DATA_DELIMITER", "origin:");
    const char* result = origins_from_reply(state.whois_reply, static_cast<size_t>(kept), route.text,
                                            prefix.text, origin.text);
    close(fd);
    return result;
}

const char* origin_text(uint32_t addr) {
    uint8_t octet[4];
    memcpy(octet, &addr, sizeof octet);
    snprintf(state.origin_query_text, sizeof state.origin_query_text, "%d.%d.%d.%d", octet[0], octet[1],
             octet[2], octet[3]);
    const char* found = get_origin(state.origin_query_text);
    return found ? found : settings.no_origin_text;
}
