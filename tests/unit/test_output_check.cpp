// Standard output's write errors met on a lookup thread: kept for the main thread, which
// alone ends the run, with the reason the thread met.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "records_fixture.h"
#include "report/output_check.h"

namespace {

class OutputCheckTest : public RecordsTest {};

TEST_F(OutputCheckTest, AWriteErrorOnALookupThreadIsTheMainThreadsToReportWithItsReason) {
    StreamCapture err(2);
    fflush(stdout);
    const int saved = dup(1);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(full, 0);
    dup2(full, 1);
    close(full);
    bool returned = false;
    std::thread writer([&returned] {
        keep_output_errors_for_main();
        printf(" 2  198.18.0.2  1 ms\n");
        check_output();
        returned = true;
    });
    writer.join();
    // The main thread's own errno names something else: the kept reason is the thread's.
    errno = EINVAL;
    std::optional<int> status;
    try {
        check_output();
    } catch (const ProcessEnded& ended) {
        status = ended.status;
    }
    dup2(saved, 1);
    close(saved);
    clearerr(stdout);
    EXPECT_TRUE(returned);
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_EQ(err.take(), "hopscan: write error: No space left on device\n");
}

}  // namespace
