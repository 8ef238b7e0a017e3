/*
 * Builds a looping pink noise sample and brings it to a set loudness. Each channel's noise is made
 * as a spectrum with random phases and turned into a signal by an inverse transform; the channels
 * are then interleaved, measured, scaled by one gain and rounded to 16 bits. A second measurement
 * records the loudness of the rounded result. The fixed seed and the order of the random draws
 * decide the noise, so changing either gives a different sample.
 */
#include "CalibrationSample.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <ebur128.h>
#include <memory>
#include <numbers>
#include <type_traits>

namespace calmora {
namespace {

using Complex = std::complex<double>;

// splitmix64: a fixed, portable sequence (the standard library's distributions differ between libraries).
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    // Uniform in [0, 1) with 53 bits.
    double next() {
        // Unsigned arithmetic wraps modulo 2^64, which the sequence relies on here and in the
        // multiplications.
        m_state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // Keeps the top 53 bits, as many as a double holds exactly; the largest result is 1 -
        // 2^-53, so 1.0 is not reached.
        return static_cast<double>(z >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t m_state;
};

// Returns n itself when n is prime, for example 3 for 15 but 7 for 7.
std::size_t smallestFactor(std::size_t n) {
    for (std::size_t p = 2; p * p <= n; ++p) {
        if (n % p == 0) {
            return p;
        }
    }
    return n;
}

// Mixed-radix decimation in time over any length; `twiddles` holds exp(±2πi·j/N) for the full length N,
// and `twiddleStride` is N / n.
void transform(const Complex* in, std::size_t n, std::size_t stride, Complex* out,
               const std::vector<Complex>& twiddles, std::size_t twiddleStride) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const std::size_t p = smallestFactor(n);
    const std::size_t m = n / p;
    for (std::size_t r = 0; r < p; ++r) {
        // Sub-transform r reads every p-th input from offset r and fills its own block of m
        // outputs. With n = 6, p = 2 and m = 3, inputs 0, 2, 4 go to out[0..2] and inputs 1, 3, 5
        // to out[3..5].
        transform(in + r * stride, m, stride * p, out + r * m, twiddles, twiddleStride * p);
    }
    const std::size_t length = twiddles.size();
    std::vector<Complex> column(p);
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t r = 0; r < p; ++r) {
            // Copied out first because the sums below overwrite the same p slots. The index needs
            // no modulo: r * k is below n, and n * twiddleStride is the full length.
            column[r] = out[r * m + k] * twiddles[r * k * twiddleStride];
        }
        for (std::size_t q = 0; q < p; ++q) {
            Complex sum = 0;
            for (std::size_t r = 0; r < p; ++r) {
                // Here the index can pass the table's end: with p = 3 and r = q = 2 it is 4/3 of
                // the length, which wraps to 1/3. The work per column grows with p squared, so a
                // length with a large prime factor is slow.
                sum += column[r] * twiddles[(r * q * m * twiddleStride) % length];
            }
            out[q * m + k] = sum;
        }
    }
}

// One period of pink noise limited to the band: equal-power-per-octave magnitudes and random phases on the
// DFT bins inside the band, nothing outside. The inverse DFT of that spectrum is periodic in the file's
// length, which is what makes the loop seamless.
std::vector<double> bandLimitedPinkNoise(std::size_t frames, Random& random) {
    const double binHz = static_cast<double>(CalibrationSample::sampleRateHz) / static_cast<double>(frames);
    // Rounding up here and down below keeps both edge bins inside the band. The low limit must be
    // above zero, since bin 0 would divide by zero in the magnitude.
    const auto lowBin = static_cast<std::size_t>(std::ceil(CalibrationSample::lowHz / binHz));
    const auto highBin = static_cast<std::size_t>(std::floor(CalibrationSample::highHz / binHz));

    std::vector<Complex> spectrum(frames);
    for (std::size_t k = lowBin; k <= highBin && k < frames / 2; ++k) {
        // Power falls as 1/k, so the bins from k to 2k hold about the same total wherever the
        // octave starts.
        const double magnitude = 1.0 / std::sqrt(static_cast<double>(k));
        const double phase = 2 * std::numbers::pi * random.next();
        spectrum[k] = std::polar(magnitude, phase);
        // The mirrored conjugate makes the signal real; the bound frames / 2 above keeps a bin
        // from being its own mirror.
        spectrum[frames - k] = std::conj(spectrum[k]);
    }

    std::vector<Complex> twiddles(frames);
    for (std::size_t j = 0; j < frames; ++j) {
        const double angle = 2 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(frames);
        twiddles[j] = Complex(std::cos(angle), std::sin(angle)); // positive sign: the inverse transform
    }
    std::vector<Complex> signal(frames);
    // The result is not divided by the length; the gain computed from the measured loudness
    // absorbs that factor.
    transform(spectrum.data(), frames, 1, signal.data(), twiddles, 1);

    std::vector<double> real(frames);
    std::transform(signal.begin(), signal.end(), real.begin(),
                   [](const Complex& value) { return value.real(); });
    return real;
}

struct MeterDeleter {
    // ebur128_destroy takes the address of the pointer, here that of the local parameter.
    void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};
using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

template <class Sample>
bool measure(const std::vector<Sample>& interleaved, double& loudnessLUFS) {
    const Meter meter(
        ebur128_init(CalibrationSample::channels, CalibrationSample::sampleRateHz, EBUR128_MODE_I));
    if (!meter) {
        return false;
    }
    const std::size_t frames = interleaved.size() / CalibrationSample::channels;
    int status = EBUR128_SUCCESS;
    if constexpr (std::is_same_v<Sample, double>) {
        status = ebur128_add_frames_double(meter.get(), interleaved.data(), frames);
    } else {
        status = ebur128_add_frames_short(meter.get(), interleaved.data(), frames);
    }
    // The loudness is asked for only if the frames were accepted, so callers must not use the
    // output after a false return.
    return status == EBUR128_SUCCESS &&
           ebur128_loudness_global(meter.get(), &loudnessLUFS) == EBUR128_SUCCESS;
}

} // namespace

// On failure sets the error text and returns a default sample; on success leaves the error as it
// was.
CalibrationSample makeCalibrationSample(std::string& error) {
    constexpr std::uint64_t seed = 0x43616c6d6f7261; // "Calmora"
    constexpr std::size_t channels = CalibrationSample::channels;
    constexpr std::size_t frames = CalibrationSample::frames;

    Random random(seed);
    std::vector<double> interleaved(frames * channels);
    for (std::size_t channel = 0; channel < channels; ++channel) {
        // The channels share one generator, so each continues the sequence where the previous one
        // ended and gets different phases.
        const std::vector<double> noise = bandLimitedPinkNoise(frames, random);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            interleaved[frame * channels + channel] = noise[frame];
        }
    }

    // Loudness scales exactly with gain for a steady signal, so one measurement sets the level.
    double unscaledLUFS = 0;
    if (!measure(interleaved, unscaledLUFS)) {
        error = "the loudness meter failed";
        return {};
    }
    // Decibels to an amplitude factor: noise measured 20 LU above the target gets a gain of 0.1.
    const double gain = std::pow(10.0, (CalibrationSample::loudnessLUFS - unscaledLUFS) / 20);

    CalibrationSample sample;
    sample.samples.resize(interleaved.size());
    std::transform(interleaved.begin(), interleaved.end(), sample.samples.begin(), [gain](double value) {
        const long level = std::lround(value * gain * 32768);
        // Full scale has no positive counterpart in 16 bits: 1.0 gives 32768 and is limited to
        // 32767, as wrapping would turn the peak negative.
        return static_cast<std::int16_t>(std::clamp(level, -32768L, 32767L));
    });
    // Measures the 16-bit values, so the recorded loudness includes the effect of rounding and
    // limiting.
    if (!measure(sample.samples, sample.measuredLoudnessLUFS)) {
        error = "the loudness meter failed";
        return {};
    }
    return sample;
}

} // namespace calmora
