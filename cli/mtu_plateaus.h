// The RFC 1191 plateau step, shared by the too-big send and the fragmentation-needed reply.
#pragma once

// First entry of settings.MtuPlateaus strictly below size; ends with
// " No valid MTU!!!" and status 1 when there is none.
int next_lower_plateau(int size);
