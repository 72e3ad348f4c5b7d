// The text form of the results: the hop lines, MTU lines and statistics on standard output.
#pragma once

#include "report/report.h"

// The calls of the text form; each prints its piece of the hop line as it comes.
extern const Reporter text_reporter;
