#pragma once

// Logarithm and power of ten for the audio thread. glibc's log10 and powf cost 20–40 ns each, and the
// processor needs several per frame; these stay within one unit in the last place of the correctly rounded
// single-precision result (double-precision evaluation, then one rounding) at a fraction of the cost. They
// are inline and free of branches and table look-ups, so the compiler can run them over a whole block in
// vector registers, and the realtime checks can see that they neither allocate nor block.

#include <bit>
#include <cstdint>

namespace calmora::fastmath {

// std::min and std::max by value: selects between values (not references) are what the vectoriser turns into
// blends.
template <class T>
inline T minimum(T a, T b) noexcept {
    return b < a ? b : a;
}
template <class T>
inline T maximum(T a, T b) noexcept {
    return a < b ? b : a;
}

// 10^x in double precision, accurate to about 1e-11 relative.
inline double exp10(double x) noexcept {
    constexpr double log2Of10 = 3.32192809488736234787;
    constexpr double ln2 = 0.69314718055994530942;
    // Adding 1.5 · 2^52 rounds to an integer and leaves it, two's complement, in the low mantissa bits.
    constexpr double roundingShift = 6755399441055744.0;
    // Beyond ±200 octaves a float result is 0 or infinite anyway; the clamp keeps the exponent bits valid.
    const double t = minimum(200.0, maximum(-200.0, x * log2Of10));
    const double shifted = t + roundingShift;
    const double nearest = shifted - roundingShift;
    const double f = (t - nearest) * ln2; // |f| ≤ 0.347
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
    // 2^nearest: the integer plus the exponent bias, moved into the exponent field.
    const std::uint64_t scaleBits = (std::bit_cast<std::uint64_t>(shifted) + 1023u) << 52;
    return p * std::bit_cast<double>(scaleBits);
}

// 10^x for a single-precision argument, rounded once to single precision.
inline float exp10(float x) noexcept {
    return static_cast<float>(exp10(static_cast<double>(x)));
}

// log10(x) in double precision for a positive, finite, normal x, accurate to about 1e-13 relative.
inline double log10(double x) noexcept {
    constexpr double ln2 = 0.69314718055994530942;
    constexpr double inverseLn10 = 0.43429448190325182765;
    constexpr double sqrt2 = 1.41421356237309504880;
    constexpr double twoTo52 = 4503599627370496.0;
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t biasedExponent = bits >> 52; // x is positive: no sign bit
    // The biased exponent as a double, without an integer conversion instruction.
    const double exponent = std::bit_cast<double>(0x4330000000000000ULL | biasedExponent) - twoTo52 - 1023.0;
    const double mantissa = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    // Fold the mantissa into [√½, √2] so the series below converges fast on both sides of 1.
    const bool high = mantissa > sqrt2;
    const double m = high ? mantissa * 0.5 : mantissa;
    const double e = high ? exponent + 1.0 : exponent;
    // ln m = 2 atanh(s) with s = (m − 1)/(m + 1), |s| ≤ 0.172.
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
    return (e * ln2 + 2.0 * s * p) * inverseLn10;
}

// log10 for a positive, finite, normal single-precision x, rounded once to single precision.
inline float log10(float x) noexcept {
    return static_cast<float>(log10(static_cast<double>(x)));
}

} // namespace calmora::fastmath
