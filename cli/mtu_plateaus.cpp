#include "cli/mtu_plateaus.h"

#include "cli/fail.h"
#include "cli/run_records.h"

int next_lower_plateau(int size) {
    int i = 0;
    // The end mark -1 stops the walk for every size of 0 or more.
    while (size <= settings.MtuPlateaus[i]) i++;
    if (settings.MtuPlateaus[i] > 0) return settings.MtuPlateaus[i];
    fail(1, " No valid MTU!!!%s", state.LineTerminator);
}
