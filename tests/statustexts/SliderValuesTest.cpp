/*
 * Checks the two helpers that turn a slider position between 0 and 1 into a percentage text and
 * into the next position on a step grid. Both tables include values beyond the range and NaN.
 */
#include "SliderValues.h"

#include <gtest/gtest.h>
#include <limits>

namespace calmora {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(PercentText, RoundsHalvesAwayFromZeroWithinZeroToHundred) {
    struct Row {
        const char* name;
        double value;
        const char* expected;
    };
    // 0.125 gives 12.5 and must read 13%, not the even 12%. Infinity reads 0% although 1.7 reads
    // 100%, so clamping alone would not pass.
    const Row rows[] = {
        {"a third", 0.333, "33%"},   {"half a percent", 0.005, "1%"},
        {"an eighth", 0.125, "13%"}, {"above one", 1.7, "100%"},
        {"one", 1.0, "100%"},        {"zero", 0.0, "0%"},
        {"negative", -0.2, "0%"},    {"not a number", nan, "0%"},
        {"infinite", inf, "0%"},     {"below half a percent", 0.004, "0%"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(percentText(row.value), row.expected);
    }
}

TEST(SteppedValue, MovesToTheNextGridPointWithinZeroToOne) {
    struct Row {
        const char* name;
        double value;
        int direction;
        double expected;
    };
    // 0.1 + 0.05 lands just above 0.15 in binary. A step down must still count it as 0.15 and
    // reach 0.1, not stop at 0.15.
    const Row rows[] = {
        {"between grid points, up", 0.47, +1, 0.5},
        {"between grid points, down", 0.47, -1, 0.45},
        {"on a grid point, up", 0.5, +1, 0.55},
        {"on a grid point, down", 0.5, -1, 0.45},
        {"last step up", 0.95, +1, 1.0},
        {"at the top", 1.0, +1, 1.0},
        {"at the bottom", 0.0, -1, 0.0},
        {"last step down", 0.05, -1, 0.0},
        {"rounding error above a grid point", 0.1 + 0.05, -1, 0.1},
        {"rounding error above a grid point, up", 0.1 + 0.05, +1, 0.2},
        {"rounding error below a grid point", 0.7 - 0.05, +1, 0.7},
        {"not a number counts as zero", nan, +1, 0.05},
        {"above one counts as one", 1.7, -1, 0.95},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(steppedValue(row.value, 0.05, row.direction), row.expected, 1e-12);
    }
    // The value is not kept either: 0.5 with a zero step gives 0.
    EXPECT_EQ(steppedValue(0.5, 0.0, +1), 0.0) << "a zero step must not give NaN";
}

} // namespace
} // namespace calmora
