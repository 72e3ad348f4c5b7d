// A forged command line through option parsing. The input holds the elements after
// the program name, separated by NUL bytes; each element gets a heap block of its own
// size, so a read past its end is caught. Every way the parser ends the process becomes
// a return; a parse that returns must leave settings that the option rules allow.
#include <setjmp.h>

#include <vector>

#include "cli/fail.h"
#include "cli/options.h"
#include "fuzz_support.h"

namespace {

constexpr size_t max_elements = 64;

jmp_buf ended;
int end_status;

void on_end(int status) {
    end_status = status;
    longjmp(ended, 1);
}

// What a parse that returned has promised, whatever the command line was.
void check_accepted(int argc, char** argv, int left, char** rest, const StartupValues& values) {
    FUZZ_CHECK(left >= 1 && left < argc);
    FUZZ_CHECK(rest == argv + (argc - left));
    FUZZ_CHECK(settings.start_ttl >= 1);
    FUZZ_CHECK(settings.start_ttl <= settings.max_ttl);
    FUZZ_CHECK(settings.max_ttl < 256);
    FUZZ_CHECK(settings.nprobes >= 1);
    FUZZ_CHECK(!state.spray_mode || settings.nprobes < static_cast<uint32_t>(spray_probe_limit));
    FUZZ_CHECK(settings.port != 0);
    FUZZ_CHECK(static_cast<double>(settings.wait) > 0.01);  // NaN is refused too
    FUZZ_CHECK(values.tos >= 0 && values.tos <= 255);
    FUZZ_CHECK(values.protocol >= 0 && values.protocol <= 254);
    FUZZ_CHECK(values.gateways <= 3);
    FUZZ_CHECK(memchr(state.LineTerminator, '\0', sizeof state.LineTerminator) != nullptr);
    if (values.gateways > 0) FUZZ_CHECK(state.lsrr_option[0] == 131 && state.lsrr_option[2] == 4);
    if (settings.print_each_time == 0) FUZZ_CHECK(state.packet_stats == 1);
}

constexpr std::string_view parallel_warning = "Warning - unable to use parallel mode with nprobes >=512";

// Standard error of a parse that went on: parallel-mode warnings, each ended by the
// line end in force when it was printed (a later -T may change it), and nothing else.
bool only_warnings(std::string_view err) {
    while (!err.empty()) {
        if (!err.starts_with(parallel_warning)) return false;
        err.remove_prefix(parallel_warning.size());
        size_t next = err.find(parallel_warning);
        err.remove_prefix(next == std::string_view::npos ? err.size() : next);
    }
    return true;
}

// A parse that ended the process: the usage on standard output with status 1, the
// missing-argument message with 666, or one message ended by the line end in force.
void check_refused(const fuzz::Printed& printed) {
    const std::string_view terminator(state.LineTerminator);
    FUZZ_CHECK(end_status == 1 || end_status == 666);
    if (printed.cut) return;
    if (!printed.out.empty()) {
        FUZZ_CHECK(end_status == 1 && printed.out.starts_with(hopscan_version) &&
                   printed.out.substr(strlen(hopscan_version)).starts_with(": HopVane\n"));
        FUZZ_CHECK(only_warnings(printed.err));
        return;
    }
    FUZZ_CHECK(printed.err.ends_with(terminator));
    if (end_status == 666)
        FUZZ_CHECK(printed.err.substr(0, printed.err.size() - terminator.size()).ends_with("bad flags on that switch!"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_end_hook(on_end);
    fuzz::open_captures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_records();
    // Start-up sets the line end before it parses.
    snprintf(state.LineTerminator, sizeof state.LineTerminator, "\n");

    // "a\0b" and "a\0b\0" both give the elements a and b; "a\0\0" gives a and an empty one.
    std::vector<char*> argv;
    argv.push_back(strdup("hopscan"));
    for (size_t start = 0; start < size && argv.size() <= max_elements;) {
        const void* nul = memchr(data + start, 0, size - start);
        size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
        char* element = static_cast<char*>(malloc(end - start + 1));
        memcpy(element, data + start, end - start);
        element[end - start] = '\0';
        argv.push_back(element);
        start = end + 1;
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);  // the vector the process receives ends in a null pointer

    StartupValues values;
    char** rest = nullptr;
    end_status = -1;
    fuzz::begin_capture();
    if (setjmp(ended) == 0) {
        int left = parse_options(argc, argv.data(), &values, &rest);
        const fuzz::Printed printed = fuzz::end_capture();
        check_accepted(argc, argv.data(), left, rest, values);
        FUZZ_CHECK(printed.out.empty());
        FUZZ_CHECK(printed.cut || only_warnings(printed.err));
    } else {
        check_refused(fuzz::end_capture());
    }
    for (char* element : argv) free(element);
    return 0;
}
