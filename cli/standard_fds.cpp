#include "cli/standard_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

bool guard_standard_descriptors() {
    bool output_writable = true;
    for (int fd = 0; fd <= 2; fd++) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) {
            if (fd == 1 && (flags & O_ACCMODE) == O_RDONLY) output_writable = false;
            continue;
        }
        if (fd == 1) output_writable = false;
        // The lowest free number is fd itself, as the ones below it are open by now.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) close(null);
    }
    return output_writable;
}
