// A test seam, preloaded into hopscan with LD_PRELOAD: it refuses the socket
// options named in HOPSCAN_REFUSE_OPTIONS (a comma-separated list of
// SO_TIMESTAMPING, SO_TIMESTAMPNS, SO_TIMESTAMP, SO_ATTACH_FILTER) the way an
// old or restricted kernel would, with ENOPROTOOPT, so the tests and the
// benchmark can run the fallbacks. With HOPSCAN_REFUSE_LOG set, each refusal
// appends the option's name as a line to that file, so a test can tell that
// the seam was in force.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* option_name(int level, int name) {
    if (level != SOL_SOCKET) return nullptr;
    switch (name) {
        case SO_TIMESTAMPING: return "SO_TIMESTAMPING";
        case SO_TIMESTAMPNS: return "SO_TIMESTAMPNS";
        case SO_TIMESTAMP: return "SO_TIMESTAMP";
        case SO_ATTACH_FILTER: return "SO_ATTACH_FILTER";
        default: return nullptr;
    }
}

// Whether the comma-separated list names word exactly.
bool listed(const char* list, const char* word) {
    size_t n = strlen(word);
    for (const char* p = list; p && *p;) {
        const char* end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == n && strncmp(p, word, n) == 0) return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

void log_refusal(const char* name) {
    const char* path = getenv("HOPSCAN_REFUSE_LOG");
    if (!path) return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    size_t len = strlen(name);
    memcpy(line, name, len);
    line[len] = '\n';
    ssize_t r = write(fd, line, len + 1);
    (void)r;
    close(fd);
}

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
    using Real = int (*)(int, int, int, const void*, socklen_t);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    const char* option = option_name(level, name);
    if (option && listed(getenv("HOPSCAN_REFUSE_OPTIONS"), option)) {
        log_refusal(option);
        errno = ENOPROTOOPT;
        return -1;
    }
    return real(fd, level, name, value, length);
}
