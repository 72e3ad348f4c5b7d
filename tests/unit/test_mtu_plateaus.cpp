// The RFC 1191 plateau step.
#include <gtest/gtest.h>

#include "cli/mtu_plateaus.h"
#include "records_fixture.h"

namespace {

// Checks next_lower_plateau against its step values and against sizes that have no step left. The
// fixture tests call it through run_captured, which hands back the exit status and the captured
// output for comparison. The last test lets the process really exit, in the child that a gtest
// death test starts.
class MtuPlateaus : public RecordsTest {};

struct StepCase {
    int size;
    int next;
};

TEST_F(MtuPlateaus, NextLowerPlateauIsStrictlyBelow) {
    const StepCase cases[] = {
        {100000, 65535}, {65536, 65535}, {65535, 32000}, {32001, 32000}, {32000, 17914}, {17914, 8166},
        {8166, 4352},    {4352, 2002},   {2002, 1492},   {1500, 1492},   {1492, 1006},   {1006, 508},
        {508, 296},      {297, 296},     {296, 68},      {69, 68},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.size);
        int next = 0;
        Outcome o = run_captured([&] { next = next_lower_plateau(c.size); });
        EXPECT_FALSE(o.status.has_value());
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(MtuPlateaus, NothingBelow69EndsWithStatus1) {
    const int sizes[] = {68, 67, 1, 0};
    for (int size : sizes) {
        SCOPED_TRACE(size);
        Outcome o = run_captured([&] { next_lower_plateau(size); });
        ASSERT_TRUE(o.status.has_value());
        EXPECT_EQ(*o.status, 1);
        EXPECT_EQ(o.err, " No valid MTU!!!\n");
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(MtuPlateaus, TheEndMessageTakesTheLineTerminator) {
    snprintf(state.LineTerminator, sizeof state.LineTerminator, " | ");
    Outcome o = run_captured([] { next_lower_plateau(68); });
    EXPECT_EQ(o.err, " No valid MTU!!! | ");
}

// gtest refuses TEST and TEST_F under one suite name, so this plain TEST has its own. No fixture
// prepares the records here, hence reset_records inside the statement that the child runs.
TEST(MtuPlateausExit, RealExitStatusIs1) {
    EXPECT_EXIT(
        {
            reset_records();
            next_lower_plateau(0);
        },
        ::testing::ExitedWithCode(1), "^ No valid MTU!!!\n$");
}

}  // namespace
