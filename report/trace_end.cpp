// The choice of form, and the one way a trace ends once its banner line is out.
#include <stdio.h>

#include "cli/fail.h"
#include "cli/run_records.h"
#include "probe/interrupt.h"
#include "report/report.h"
#include "report/json_report.h"
#include "report/output_check.h"
#include "report/text_report.h"

const Reporter* report = &text_reporter;

static bool begun = false;

void choose_reporter(bool json) { report = json ? &json_reporter : &text_reporter; }

void begin_trace(const TraceStart& start) {
    begun = true;
    report->begin_trace(start);
    // From here on a document exists to be written: the signals that would end the run
    // at once end it through end_trace instead.
    if (state.json_output && !install_ending_handlers()) fail_errno("signal SIGTERM", 1);
}

bool trace_begun() { return begun; }

void end_trace(TraceEnd reason, int status, const char* message) {
    // Check mode tells its result by the status alone; only an error keeps its reason.
    if (state.check_mode && reason != TraceEnd::error && reason != TraceEnd::interrupted) reason = TraceEnd::check;
    // A fatal error while the document is written must not report the trace again.
    if (begun) {
        begun = false;
        report->end(reason, status, message);
    }
    // Whatever went out last must have gone out whole.
    check_output();
    if (reason == TraceEnd::interrupted && state.ending_signal) end_process_by_signal(state.ending_signal);
    end_process(status);
}
