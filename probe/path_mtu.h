// Path-MTU discovery after RFC 1191: the plateau step and the interface-MTU search.
#pragma once

// First plateau strictly below size; ends with " No valid MTU!!!" and 1 when none.
int next_lower_plateau(int size);
