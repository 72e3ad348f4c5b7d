#include "report/output_check.h"

#include <atomic>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cli/fail.h"
#include "cli/run_records.h"

static bool reported = false;
static thread_local bool keeping = false;
// The reason of the first write error a keeping thread met; 0 while none.
static std::atomic<int> kept_error{0};

void keep_output_errors_for_main() { keeping = true; }

void check_output() {
    if (keeping) {
        int none = 0;
        if (fflush(stdout) != 0 || ferror(stdout)) kept_error.compare_exchange_strong(none, errno != 0 ? errno : EIO);
        return;
    }
    if (reported) return;
    if (fflush(stdout) == 0 && !ferror(stdout)) return;
    // The check follows every write of a hop line, so errno still holds the reason of
    // a failed line-buffered write, or fflush's own; one it cannot name is an I/O error.
    // An error a lookup thread met first has its reason kept, errno being per thread.
    const int kept = kept_error.load();
    int error = kept != 0 ? kept : errno != 0 ? errno : EIO;
    reported = true;
    fail(1, "hopscan: write error: %s%s", strerror(error), state.LineTerminator);
}
