#include "report/output_check.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cli/fail.h"
#include "cli/run_records.h"

static bool reported = false;

void check_output() {
    if (reported) return;
    if (fflush(stdout) == 0 && !ferror(stdout)) return;
    // The check follows every write of a hop line, so errno still holds the reason of
    // a failed line-buffered write, or fflush's own; one it cannot name is an I/O error.
    int error = errno != 0 ? errno : EIO;
    reported = true;
    fail(1, "hopscan: write error: %s%s", strerror(error), state.LineTerminator);
}
