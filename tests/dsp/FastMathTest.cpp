/*
 * Checks the fast exp10 and log10 against the double-precision library functions rounded once to
 * float, counting the error in units in the last place, and pins a few exact and out-of-range
 * results.
 */
#include "FastMath.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

namespace calmora {
namespace {

// Adjacent floats of one sign have adjacent bit patterns, so subtracting the patterns as integers
// counts the steps between them: 1.0f and the next float up are 1 apart. Widening to 64 bits keeps
// the subtraction from overflowing.
std::int64_t ulpDistance(float a, float b) {
    std::int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    return std::llabs(static_cast<std::int64_t>(ia) - ib);
}

// Against the correctly rounded value (double evaluation, one rounding), over the ranges the processor uses.
TEST(FastMath, Exp10IsWithinOneUlp) {
    std::int64_t worst = 0;
    for (float x = -60.0f; x <= 60.0f; x += 0.000731f) {
        const auto exact = static_cast<float>(std::pow(10.0, static_cast<double>(x)));
        worst = std::max(worst, ulpDistance(fastmath::exp10(x), exact));
    }
    EXPECT_LE(worst, 1);
    EXPECT_EQ(fastmath::exp10(0.0f), 1.0f);
    EXPECT_EQ(fastmath::exp10(1.0f), 10.0f);
    EXPECT_EQ(fastmath::exp10(-1000.0f), 0.0f);
    EXPECT_TRUE(std::isinf(fastmath::exp10(1000.0f)));
}

TEST(FastMath, Log10IsWithinOneUlp) {
    std::int64_t worst = 0;
    for (float x = 1e-6f; x < 1e9f; x *= 1.0000173f) {
        const auto exact = static_cast<float>(std::log10(static_cast<double>(x)));
        worst = std::max(worst, ulpDistance(fastmath::log10(x), exact));
    }
    EXPECT_LE(worst, 1);
    double worstRelative = 0;
    for (double x = 1e-12; x < 1e3; x *= 1.000731) {
        const double exact = std::log10(x);
        // The logarithm passes through zero at x = 1, where a relative error would blow up, so
        // values within about 0.23 % of 1 are skipped.
        if (std::fabs(exact) > 1e-3) {
            worstRelative = std::max(worstRelative, std::fabs(fastmath::log10(x) - exact) / std::fabs(exact));
        }
    }
    EXPECT_LT(worstRelative, 1e-12);
    EXPECT_EQ(fastmath::log10(1.0f), 0.0f);
    EXPECT_EQ(fastmath::log10(1000.0), 3.0);
}

} // namespace
} // namespace calmora
