/*
 * Builds deterministic stereo signals in memory and drives them through the processor the way a
 * live callback would. The generators fill a pair of equally long float vectors, and the block
 * runner cuts such a pair into slices, wraps each slice as two mono buffers and collects the
 * result in a new pair. The loudness helper combines both: it plays a full-scale sine through a
 * fresh processor and turns the meter reading into an amplitude.
 */
#pragma once

#include "AudioBufferList.h"
#include "RealtimeDSP.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace calmora::testing {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
    // Counts the left channel alone, so both vectors must be kept equally long; runInBlocks uses
    // this count to step through the right one too.
    std::size_t frames() const { return left.size(); }
    void append(const Stereo& other) {
        left.insert(left.end(), other.left.begin(), other.left.end());
        right.insert(right.end(), other.right.begin(), other.right.end());
    }
};

inline Stereo sine(double rate, double seconds, double hz, float amplitude) {
    Stereo s;
    const auto n = static_cast<std::size_t>(rate * seconds);
    s.left.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The phase comes from the frame index, not from a running sum, so rounding errors do not
        // build up.
        s.left[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    }
    s.right = s.left;
    return s;
}

inline Stereo square(double rate, double seconds, double hz, float amplitude) {
    Stereo s = sine(rate, seconds, hz, 1.0f);
    for (float& x : s.left) {
        // Only the sign of the unit sine matters. Zero counts as positive, so the first sample is
        // +amplitude.
        x = x >= 0 ? amplitude : -amplitude;
    }
    s.right = s.left;
    return s;
}

inline Stereo noise(double rate, double seconds, float amplitude, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    Stereo s;
    const auto n = static_cast<std::size_t>(rate * seconds);
    s.left.resize(n);
    s.right.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Both channels draw in turn from one generator, so they differ from each other, and
        // swapping the draws would change the signal for a given seed.
        s.left[i] = uniform(generator);
        s.right[i] = uniform(generator);
    }
    return s;
}

inline Stereo silence(double rate, double seconds) {
    Stereo s;
    const auto n = static_cast<std::size_t>(rate * seconds);
    s.left.assign(n, 0.0f);
    s.right.assign(n, 0.0f);
    return s;
}

// Wraps two channel pointers as the two mono buffers a live callback hands over.
struct TwoMonoBuffers {
    AudioBuffer buffers[2];
    AudioBufferList list{2, buffers};
    // Sizes are in bytes, four per float sample: 512 frames give 2048 per channel.
    TwoMonoBuffers(float* left, float* right, std::uint32_t frames)
        : buffers{{1, frames * 4, left}, {1, frames * 4, right}} {}
};

// Runs the processor over a whole signal in blocks, as a live route would, and returns the output.
inline Stereo runInBlocks(RealtimeDSP& dsp, const Stereo& input, std::uint32_t block = 512) {
    Stereo output;
    output.left.assign(input.frames(), 0.0f);
    output.right.assign(input.frames(), 0.0f);
    Stereo scratch = input; // process() takes mutable lists; the input is never written
    for (std::size_t start = 0; start < input.frames(); start += block) {
        // The last block may be shorter: 1000 frames in blocks of 512 run as 512 and then 488.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, input.frames() - start));
        TwoMonoBuffers in(scratch.left.data() + start, scratch.right.data() + start, n);
        TwoMonoBuffers out(output.left.data() + start, output.right.data() + start, n);
        dsp.process(in.list, out.list);
    }
    return output;
}

// The amplitude at which a stereo 1 kHz sine reads `lufs` on the processor's own loudness meter.
inline float sineAmplitudeForLoudness(double rate, float lufs) {
    auto dsp = RealtimeDSP::create(DSPProfile{}, rate);
    dsp->update(DSPProfile{}, true);
    runInBlocks(*dsp, sine(rate, 3.0, 1000, 1.0f));
    const float measured = dsp->meterSnapshot(false).inputLoudnessLUFS;
    // The gap in decibels becomes a factor on the unit amplitude: a target 20 below the measured
    // value gives 10^(-1) = 0.1.
    return std::pow(10.0f, (lufs - measured) / 20.0f);
}

} // namespace calmora::testing
