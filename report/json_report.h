// The JSON form of the results: the events of the trace collected, and one document
// written on standard output when the trace ends (-j).
#pragma once

#include "report/report.h"

// The calls of the JSON form; nothing reaches standard output before the end.
extern const Reporter json_reporter;
