#pragma once

// Logarithm and power of ten for the audio thread. glibc's log10 and powf cost 20–40 ns each, and the
// processor needs several per frame; these stay within about one unit in the last place of a correctly
// rounded single-precision result (double-precision evaluation, then one rounding) at a fraction of the cost,
// and are inline, so the realtime checks can see that they neither allocate nor block.

#include <cstdint>
#include <cstring>

namespace calmora::fastmath {

// 10^x for a single-precision argument, rounded once to single precision.
inline float exp10(float x) noexcept {
    constexpr double log2Of10 = 3.32192809488736234787;
    constexpr double ln2 = 0.69314718055994530942;
    double t = static_cast<double>(x) * log2Of10;
    // Beyond these the float result is 0 or infinite anyway; the clamp keeps the exponent bits valid.
    if (t > 200.0) {
        t = 200.0;
    } else if (t < -200.0) {
        t = -200.0;
    }
    // Split into an integer power of two and a remainder in [-0.5, 0.5].
    const double nearest = t + 6755399441055744.0 - 6755399441055744.0; // round to nearest without libm
    const double f = (t - nearest) * ln2;                               // |f| ≤ 0.347
    // e^f by its Taylor series to degree 9: the truncation error (< 1e-11) is far below a float's precision.
    double p = 1.0 / 362880.0;
    p = p * f + 1.0 / 40320.0;
    p = p * f + 1.0 / 5040.0;
    p = p * f + 1.0 / 720.0;
    p = p * f + 1.0 / 120.0;
    p = p * f + 1.0 / 24.0;
    p = p * f + 1.0 / 6.0;
    p = p * f + 0.5;
    p = p * f + 1.0;
    p = p * f + 1.0;
    const auto exponent = static_cast<std::int64_t>(nearest) + 1023;
    const std::uint64_t bits = static_cast<std::uint64_t>(exponent) << 52;
    double scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return static_cast<float>(p * scale);
}

// log10(x) in double precision for a positive, finite, normal x, accurate to about 1e-12 relative.
inline double log10(double x) noexcept {
    constexpr double ln2 = 0.69314718055994530942;
    constexpr double inverseLn10 = 0.43429448190325182765;
    constexpr double sqrt2 = 1.41421356237309504880;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    auto exponent = static_cast<std::int64_t>((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL; // mantissa in [1, 2)
    double m;
    std::memcpy(&m, &bits, sizeof m);
    if (m > sqrt2) {
        m *= 0.5;
        exponent += 1;
    }
    // ln m = 2 atanh(s) with s = (m − 1)/(m + 1), |s| ≤ 0.172: the odd series converges fast.
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double p = 1.0 / 15.0;
    p = p * s2 + 1.0 / 13.0;
    p = p * s2 + 1.0 / 11.0;
    p = p * s2 + 1.0 / 9.0;
    p = p * s2 + 1.0 / 7.0;
    p = p * s2 + 1.0 / 5.0;
    p = p * s2 + 1.0 / 3.0;
    p = p * s2 + 1.0;
    const double lnM = 2.0 * s * p;
    return (static_cast<double>(exponent) * ln2 + lnM) * inverseLn10;
}

// log10 for a positive, finite, normal single-precision x, rounded once to single precision.
inline float log10(float x) noexcept {
    return static_cast<float>(log10(static_cast<double>(x)));
}

} // namespace calmora::fastmath
