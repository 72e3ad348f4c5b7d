// probe_floor: the least a dynamically linked program can do before its first probe:
// one UDP datagram to the address and port given, sent at once. make bench times it
// the way it times hopscan, so the two figures show what hopscan's own start-up adds
// to what this machine charges any program linked with libc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: probe_floor ADDRESS PORT\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    char payload[24] = {};
    ssize_t sent = sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    return sent < 0;
}
