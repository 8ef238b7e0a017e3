/*
 * Runs the block-based processor and a frame-by-frame reference side by side over the same program
 * and requires matching audio, meters and waveforms. Both start from the same default profile and
 * take each settings change at the same block boundary, so a difference comes from the computation
 * and not from timing. The run is repeated for three sample rates and three channel layouts. A
 * deliberate change to the processing has to be made in the reference as well, or this comparison
 * fails.
 */
#include "RealtimeDSP.h"
#include "ReferenceLeveller.h"
#include "SoundProfiles.h"
#include "TestSignals.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace calmora {
namespace {

using testing::Stereo;

// A program that drives every stage: quiet and loud passages, silence, a limiter-hitting square wave.
Stereo program(double rate) {
    // The sections add up to 7.3 s, which leaves 1.3 s after the last settings change at 6.0 s.
    // The order puts loud passages after quiet ones and silence after both, so gain has to move in
    // both directions.
    Stereo s = testing::noise(rate, 1.5, 0.02f, 21);
    s.append(testing::silence(rate, 0.3));
    s.append(testing::sine(rate, 2.0, 440, 0.6f));
    s.append(testing::noise(rate, 1.0, 0.9f, 22));
    s.append(testing::square(rate, 0.5, 120, 1.0f));
    s.append(testing::sine(rate, 1.5, 3000, 0.05f));
    s.append(testing::silence(rate, 0.5));
    return s;
}

// A step takes effect at the first block that starts at or after its time, so the list must be in
// ascending order.
struct Step {
    double atSeconds;
    SoundMode mode;
    double intensity;
    double clarity;
    double volume;
    bool bypass;
};

struct Layout {
    const char* name;
    bool monoInput;
    bool monoOutput;
};

// The processor's shortcuts (linear-domain gain target, cached powers, one logarithm per buffer, fast
// transcendentals, flushed denormals) must not change what it computes beyond float rounding.
TEST(RealtimeDSP, AgreesWithTheFrameByFrameDefinition) {
    // The step at 0.0 replaces the default profile before the first frame. Bypass goes on at 3.2 s
    // with the other settings unchanged and goes off at 3.6 s together with a clarity and volume
    // change.
    const Step steps[] = {
        {0.0, SoundMode::balanced, 0.5, 0.0, 1.0, false}, {1.0, SoundMode::dialogue, 1.0, 0.7, 1.0, false},
        {2.5, SoundMode::night, 0.8, 0.2, 0.6, false},    {3.2, SoundMode::night, 0.8, 0.2, 0.6, true},
        {3.6, SoundMode::night, 0.8, 0.0, 0.9, false},    {5.0, SoundMode::balanced, 1.0, 1.0, 0.3, false},
        {6.0, SoundMode::dialogue, 0.0, 0.0, 1.0, false},
    };
    const Layout layouts[] = {{"stereo", false, false}, {"mono in", true, false}, {"mono out", false, true}};
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, " << layout.name);
            const Stereo input = program(rate);
            const DSPProfile first = [&] {
                DeviceProfile d = DeviceProfile::makeDefault("uid", "name");
                return dspProfile(d);
            }();
            auto dsp = RealtimeDSP::create(first, rate);
            testing::ReferenceLeveller reference(first, rate);
            Stereo fast, slow;
            fast.left.assign(input.frames(), 0);
            fast.right.assign(input.frames(), 0);
            // Both outputs start as zeros. With mono output neither side is given a right channel,
            // so both stay zero there and the right-hand comparison holds trivially.
            slow = fast;
            // The buffer lists need writable pointers, so the processor gets this copy while the
            // reference reads the untouched input.
            Stereo scratch = input;
            std::size_t step = 0;
            // The sizes repeat every 974 frames, so block edges keep shifting against the analysis
            // interval, and the single-frame block tests state carried across calls.
            const std::uint32_t blocks[] = {512, 128, 1, 333};
            std::size_t blockCounter = 0;
            float worstMeterDifference = 0;
            for (std::size_t start = 0; start < input.frames();) {
                // At most one step is applied per block. That is enough because steps are at least
                // 0.4 s apart, while the longest block of 512 frames lasts under 12 ms at 44.1
                // kHz.
                if (step < std::size(steps) && start >= steps[step].atSeconds * rate) {
                    DeviceProfile d = DeviceProfile::makeDefault("uid", "name");
                    d.mode = steps[step].mode;
                    d.intensity = steps[step].intensity;
                    d.dialogueClarity = steps[step].clarity;
                    d.volume = steps[step].volume;
                    dsp->update(dspProfile(d), steps[step].bypass);
                    reference.update(dspProfile(d), steps[step].bypass);
                    ++step;
                }
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::size_t>(blocks[blockCounter++ % 4], input.frames() - start));
                float* inR = layout.monoInput ? nullptr : scratch.right.data() + start;
                float* outR = layout.monoOutput ? nullptr : fast.right.data() + start;
                // Sizes are in bytes, four per float sample. In a mono layout the second entry has
                // a null pointer, but the buffer count of 1 below keeps it out of the list.
                AudioBuffer inBuffers[2] = {{1, n * 4, scratch.left.data() + start}, {1, n * 4, inR}};
                AudioBuffer outBuffers[2] = {{1, n * 4, fast.left.data() + start}, {1, n * 4, outR}};
                AudioBufferList inList{layout.monoInput ? 1u : 2u, inBuffers};
                AudioBufferList outList{layout.monoOutput ? 1u : 2u, outBuffers};
                dsp->process(inList, outList);
                reference.process(
                    input.left.data() + start, layout.monoInput ? nullptr : input.right.data() + start,
                    slow.left.data() + start, layout.monoOutput ? nullptr : slow.right.data() + start, n);
                // Read after each block, including the single-frame ones, so a meter that drifts
                // for a moment counts against the limit even if it recovers by the end.
                const DSPMeterSnapshot m = dsp->meterSnapshot(false);
                worstMeterDifference =
                    std::max({worstMeterDifference, std::fabs(m.levelChangeDB - reference.levelChangeDB),
                              std::fabs(m.limiterReductionDB - reference.limiterReductionDB),
                              std::fabs(m.inputLoudnessLUFS - reference.inputLoudnessLUFS),
                              std::fabs(m.outputLoudnessLUFS - reference.outputLoudnessLUFS)});
                start += n;
            }
            float worstSample = 0;
            for (std::size_t i = 0; i < input.frames(); ++i) {
                worstSample = std::max({worstSample, std::fabs(fast.left[i] - slow.left[i]),
                                        std::fabs(fast.right[i] - slow.right[i])});
            }
            // The sample limit is about −94 dB relative to full scale, and the meter limit is two
            // thousandths of a decibel: room for accumulated rounding, but not for a different
            // algorithm.
            EXPECT_LT(worstSample, 2e-5f);
            EXPECT_LT(worstMeterDifference, 2e-3f);

            // The waveform ring holds the newest 160 of the reference's pairs.
            const DSPMeterSnapshot m = dsp->meterSnapshot(true);
            // The reference keeps its whole history, so the ring's entry k matches entry pushed −
            // 160 + k: with 7300 pairs, the comparison covers 7140 to 7299.
            const std::size_t pushed = reference.originalWaveform.size();
            ASSERT_GE(pushed, 160u);
            for (std::size_t k = 0; k < 160; ++k) {
                // The original values are only delayed input and get the tighter limit; the
                // processed ones carry the rounding of the whole chain and get the sample limit.
                EXPECT_NEAR(m.originalWaveform[k], reference.originalWaveform[pushed - 160 + k], 1e-6f);
                EXPECT_NEAR(m.processedWaveform[k], reference.processedWaveform[pushed - 160 + k], 2e-5f);
            }
        }
    }
}

} // namespace
} // namespace calmora
