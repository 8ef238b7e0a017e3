/*
 * Feeds synthetic signals through whole processors and checks the audio that comes out together
 * with the meter snapshots. Most tests build a profile from device settings, create a processor,
 * run a signal through it in blocks and then read the meters. State carries over from one run to
 * the next on the same processor, which the settling and smoothing tests rely on. Expected values
 * come from the profile's bounds, from time constants and from the fixed delay, so a change to any
 * of these means working the numbers out again.
 */
#include "RealtimeDSP.h"

#include "SoundProfiles.h"
#include "TestSignals.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace calmora {
namespace {

using testing::runInBlocks;
using testing::Stereo;

// Goes through the same device-to-profile mapping as real settings, so expected bounds follow the
// mode table: balanced at intensity 1, for example, allows 8 dB of attenuation. Volume is a 0 to 1
// position, not a linear gain.
DSPProfile profileFor(SoundMode mode, double intensity, double clarity = 0, double volume = 1) {
    DeviceProfile device = DeviceProfile::makeDefault("uid", "Speakers");
    device.mode = mode;
    device.intensity = intensity;
    device.dialogueClarity = clarity;
    device.volume = volume;
    return dspProfile(device);
}

// create() takes no bypass flag, so the update() that follows is what puts the requested bypass
// state in place before the first block.
std::unique_ptr<RealtimeDSP> makeDSP(const DSPProfile& profile, double rate = 48000, bool bypass = false) {
    auto dsp = RealtimeDSP::create(profile, rate);
    EXPECT_NE(dsp, nullptr);
    dsp->update(profile, bypass);
    return dsp;
}

// Takes the larger magnitude of both channels. A nonzero start frame leaves out the settling part
// of a signal, and a start at or past the end yields 0.
float peakOf(const Stereo& s, std::size_t from = 0) {
    float peak = 0;
    for (std::size_t i = from; i < s.frames(); ++i) {
        peak = std::max({peak, std::fabs(s.left[i]), std::fabs(s.right[i])});
    }
    return peak;
}

TEST(KWeighting, ReproducesTheTabulatedCoefficientsAt48kHz) {
    const RealtimeDSP::Biquad shelf = RealtimeDSP::kWeightingShelf(48000);
    EXPECT_NEAR(shelf.b0, 1.53512485958697, 1e-9);
    EXPECT_NEAR(shelf.b1, -2.69169618940638, 1e-9);
    EXPECT_NEAR(shelf.b2, 1.19839281085285, 1e-9);
    EXPECT_NEAR(shelf.a1, -1.69065929318241, 1e-9);
    EXPECT_NEAR(shelf.a2, 0.73248077421585, 1e-9);
    const RealtimeDSP::Biquad highPass = RealtimeDSP::kWeightingHighPass(48000);
    // The numerator is exact and left unscaled: 1 − 2 + 1 = 0 puts its zeros at DC, so a constant
    // offset adds nothing to the measured loudness.
    EXPECT_EQ(highPass.b0, 1);
    EXPECT_EQ(highPass.b1, -2);
    EXPECT_EQ(highPass.b2, 1);
    EXPECT_NEAR(highPass.a1, -1.99004745483398, 1e-9);
    EXPECT_NEAR(highPass.a2, 0.99007225036621, 1e-9);
}

TEST(RealtimeDSP, TimingFollowsTheSampleRate) {
    struct Case {
        double rate;
        std::uint32_t analysisInterval;
        std::uint32_t lookahead;
    };
    // The interval is 1 ms and the lookahead 1.5 ms in whole frames: 44.1 becomes 44 and 66.15
    // becomes 66 at 44.1 kHz. Latency is one frame less than the lookahead, so 48 kHz delays by 71
    // frames.
    const Case cases[] = {{44100, 44, 66},
                          {48000, 48, 72},
                          {96000, 96, 144},
                          {8000, 8, 12},
                          {4000, 8, 12} /* below 8 kHz counts as 8 kHz */};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto dsp = RealtimeDSP::create(DSPProfile{}, c.rate);
        EXPECT_EQ(dsp->analysisInterval(), c.analysisInterval);
        EXPECT_EQ(dsp->lookahead(), c.lookahead);
        EXPECT_EQ(dsp->latencyFrames(), c.lookahead - 1);
    }
}

TEST(RealtimeDSP, FreshProcessorReportsNoSignal) {
    auto dsp = makeDSP(profileFor(SoundMode::balanced, 0.5));
    EXPECT_EQ(dsp->meterSnapshot(false), DSPMeterSnapshot{});
    const DSPMeterSnapshot withWaveforms = dsp->meterSnapshot(true);
    EXPECT_EQ(withWaveforms.originalWaveform, std::vector<float>(160, 0.0f));
    EXPECT_EQ(withWaveforms.processedWaveform, std::vector<float>(160, 0.0f));
}

TEST(RealtimeDSP, SilenceStaysSilentAndReadsMinus120) {
    auto dsp = makeDSP(profileFor(SoundMode::dialogue, 1, 1));
    const Stereo out = runInBlocks(*dsp, testing::silence(48000, 2));
    EXPECT_EQ(peakOf(out), 0.0f);
    const DSPMeterSnapshot m = dsp->meterSnapshot(false);
    // The reading is a −120 dB floor plus the −0.691 dB offset of the BS.1770 loudness formula. A
    // floor keeps the logarithm of zero energy finite, and the gain must stay at unity although
    // this profile permits a large boost.
    EXPECT_NEAR(m.inputLoudnessLUFS, -120.691f, 1e-3);
    EXPECT_EQ(m.levelChangeDB, 0.0f);
    EXPECT_EQ(m.limiterReductionDB, 0.0f);
}

TEST(RealtimeDSP, LoudSineSettlesAtTheAttenuationBoundAndNeverPassesIt) {
    const double rate = 48000;
    // The target is −23.3 LUFS, so this tone is 10 dB too loud and asks for more than the 8 dB the
    // profile allows. The bound, not the target, decides where the gain settles.
    const float amplitude = testing::sineAmplitudeForLoudness(rate, -13.3f);
    auto dsp = makeDSP(profileFor(SoundMode::balanced, 1)); // at most 8 dB down
    // Half a second holds 500 whole cycles, so replaying the buffer continues the sine without a
    // phase jump that would disturb the measurement.
    const Stereo tone = testing::sine(rate, 0.5, 1000, amplitude);
    float lowest = 0;
    float last = 0;
    for (int i = 0; i < 60; ++i) { // 30 s: many time constants of the 0.5 s reduce coefficient
        runInBlocks(*dsp, tone);
        last = dsp->meterSnapshot(false).levelChangeDB;
        lowest = std::min(lowest, last);
    }
    // Single-precision smoothing stops a hair short of the bound; the bound itself is never passed.
    EXPECT_NEAR(last, -8.0f, 0.02f);
    EXPECT_GE(lowest, -8.0f - 1e-4f);
    EXPECT_NEAR(dsp->meterSnapshot(false).inputLoudnessLUFS, -13.3f, 0.01f);
}

TEST(RealtimeDSP, NightModeRaisesAQuietSignalByAtMostTwoDecibelsOverSeconds) {
    const double rate = 48000;
    // Ten decibels below the −23.3 LUFS target, so the full boost is requested, and night mode
    // caps it at 2 dB whatever the intensity.
    const float amplitude = testing::sineAmplitudeForLoudness(rate, -33.3f);
    auto dsp = makeDSP(profileFor(SoundMode::night, 0.5));
    const Stereo tone = testing::sine(rate, 0.5, 1000, amplitude);
    std::vector<float> changeEveryHalfSecond;
    for (int i = 0; i < 60; ++i) {
        runInBlocks(*dsp, tone);
        changeEveryHalfSecond.push_back(dsp->meterSnapshot(false).levelChangeDB);
    }
    // The gain rises toward +2 dB (1.2589) with a 3 s time constant: about 63 % of the way after 3 s.
    const float afterThreeSeconds = changeEveryHalfSecond[5];
    const float expected = 20 * std::log10(1 + (1.2589f - 1) * (1 - std::exp(-1.0f)));
    EXPECT_NEAR(afterThreeSeconds, expected, 0.15f);
    EXPECT_LT(changeEveryHalfSecond[1], afterThreeSeconds);
    EXPECT_NEAR(changeEveryHalfSecond.back(), 2.0f, 0.07f);
    EXPECT_LE(*std::max_element(changeEveryHalfSecond.begin(), changeEveryHalfSecond.end()), 2.0f + 1e-4f);
}

TEST(RealtimeDSP, FullScaleSquareWaveNeverExceedsTheCeilingTimesVolume) {
    for (double volume : {1.0, 0.8}) {
        SCOPED_TRACE(volume);
        const DSPProfile profile = profileFor(SoundMode::dialogue, 1, 1, volume);
        auto dsp = makeDSP(profile);
        // The buffer holds 49.85 cycles, so each replay also brings a phase break at the seam, one
        // more edge for the limiter to catch.
        const Stereo input = testing::square(48000, 0.05, 997, 1.0f);
        float peak = 0;
        float deepestReduction = 0;
        for (int i = 0; i < 40; ++i) { // 2 s in 50 ms pieces
            peak = std::max(peak, peakOf(runInBlocks(*dsp, input)));
            deepestReduction = std::min(deepestReduction, dsp->meterSnapshot(false).limiterReductionDB);
        }
        // The processor starts at the target volume, so the bound holds from the first frame.
        EXPECT_LE(peak, profile.limiterCeiling * profile.outputGain * (1 + 1e-6f));
        // Rules out passing the upper bound with an output that is silent or far too quiet; the
        // next check shows that the limiter really had work to do.
        EXPECT_GT(peak, profile.limiterCeiling * profile.outputGain * 0.5f);
        EXPECT_LT(deepestReduction, -0.1f);
    }
}

TEST(RealtimeDSP, BypassConvergesToTheDelayedInputTimesVolume) {
    const DSPProfile profile = profileFor(SoundMode::night, 1, 0, 0.5); // −24 dB
    auto dsp = makeDSP(profile, 48000, true);
    const Stereo input = testing::noise(48000, 1, 0.5f, 7);
    const Stereo out = runInBlocks(*dsp, input);
    const std::size_t delay = dsp->latencyFrames();
    ASSERT_EQ(delay, 71u);
    // 0.3 ms bypass and 10 ms volume time constants: after 0.2 s both have converged far below 1e-6.
    for (std::size_t i = 9600; i < input.frames(); ++i) {
        // Comparing sample by sample against the input shifted by the latency checks delay and
        // gain together. Noise suits this because a wrong shift cannot match by chance, as it
        // could with a periodic tone.
        ASSERT_NEAR(out.left[i], input.left[i - delay] * profile.outputGain, 1e-6f) << i;
        ASSERT_NEAR(out.right[i], input.right[i - delay] * profile.outputGain, 1e-6f) << i;
    }
    const DSPMeterSnapshot m = dsp->meterSnapshot(false);
    EXPECT_NEAR(m.levelChangeDB, 0.0f, 1e-4f);
    EXPECT_GT(m.inputLoudnessLUFS, -20.0f); // the meters still measure the input
}

TEST(RealtimeDSP, BypassSwitchKeepsTheAudioInTime) {
    // The same delay in both states: switching bypass on a steady tone fades, it does not jump in time.
    const DSPProfile profile = profileFor(SoundMode::balanced, 0);
    auto processed = makeDSP(profile);
    auto bypassed = makeDSP(profile, 48000, true);
    const Stereo click = [] {
        Stereo s = testing::silence(48000, 0.05);
        s.left[100] = s.right[100] = 0.5f;
        return s;
    }();
    const Stereo a = runInBlocks(*processed, click);
    const Stereo b = runInBlocks(*bypassed, click);
    // Magnitudes are compared so that a negative peak would count as well. The click enters at
    // frame 100, so both processors must show it at frame 171.
    const auto peakIndex = [](const Stereo& s) {
        return std::max_element(s.left.begin(), s.left.end(),
                                [](float x, float y) { return std::fabs(x) < std::fabs(y); }) -
               s.left.begin();
    };
    EXPECT_EQ(peakIndex(a), 100 + 71);
    EXPECT_EQ(peakIndex(b), 100 + 71);
}

TEST(RealtimeDSP, NonFiniteInputIsTreatedAsSilenceAndDoesNotPoisonTheRoute) {
    const DSPProfile profile = profileFor(SoundMode::dialogue, 1, 1);
    const Stereo program = [] {
        Stereo s = testing::noise(48000, 1, 0.3f, 3);
        s.append(testing::sine(48000, 1, 440, 0.2f));
        return s;
    }();
    // The last value is finite, but its square overflows a float, so a plain finiteness check
    // would let it through to poison the energy measurement.
    const float poison[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 3e38f};
    Stereo poisoned = program;
    Stereo zeroed = program;
    for (std::size_t k = 0; k < 4; ++k) {
        // The channels are hit five frames apart with different values, so a bad sample on one
        // side meets a good one on the other. The good one has to survive, because the zeroed copy
        // clears only the affected channel.
        const std::size_t at = 20000 + 37 * k;
        poisoned.left[at] = poison[k];
        poisoned.right[at + 5] = poison[(k + 1) % 4];
        zeroed.left[at] = 0;
        zeroed.right[at + 5] = 0;
    }
    auto withPoison = makeDSP(profile);
    auto withZeros = makeDSP(profile);
    const Stereo a = runInBlocks(*withPoison, poisoned);
    const Stereo b = runInBlocks(*withZeros, zeroed);
    for (std::size_t i = 0; i < a.frames(); ++i) {
        ASSERT_TRUE(std::isfinite(a.left[i]) && std::isfinite(a.right[i])) << i;
    }
    // Equality is exact, not approximate: a bad sample must act just like a zero, leaving no trace
    // in filter, gain or limiter state during the more than one second of audio that follows.
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    EXPECT_EQ(withPoison->meterSnapshot(true), withZeros->meterSnapshot(true));
}

TEST(RealtimeDSP, SettingsChangesAreSmoothedNotReset) {
    auto dsp = makeDSP(profileFor(SoundMode::balanced, 0.5, 0, 1));
    const Stereo before = runInBlocks(*dsp, testing::sine(48000, 1, 1000, 0.3f));
    const float levelBefore = dsp->meterSnapshot(false).levelChangeDB;
    ASSERT_LT(levelBefore, -2.0f);
    dsp->update(profileFor(SoundMode::balanced, 0.5, 0, 0.5), false); // −24 dB
    const Stereo after = runInBlocks(*dsp, testing::sine(48000, 0.2, 1000, 0.3f));
    // The last 480 frames hold ten cycles of the tone, after the automatic gain has had nearly a
    // second to react.
    const float peakBefore = peakOf(before, before.frames() - 480);
    // 48 frames into a 10 ms (480-frame) fade the volume has moved by less than a tenth.
    const Stereo firstFrames{{after.left.begin(), after.left.begin() + 48},
                             {after.right.begin(), after.right.begin() + 48}};
    EXPECT_GT(peakOf(firstFrames), 0.85f * peakBefore);
    // Frame 4800 is 100 ms, or ten time constants, after the change, so what is left of the fade
    // is negligible and the ratio shows the new volume.
    EXPECT_NEAR(peakOf(after, 4800) / peakBefore, std::pow(10.0f, -24.0f / 20), 0.01f);
    // The automatic gain carries on from where it was instead of restarting at unity.
    EXPECT_NEAR(dsp->meterSnapshot(false).levelChangeDB, levelBefore, 1.0f);
}

TEST(RealtimeDSP, WaveformAfterStartHoldsTheFirstPairsThenZeros) {
    auto dsp = makeDSP(profileFor(SoundMode::balanced, 0.5));
    Stereo input = testing::sine(48000, 0.01, 100, 0.5f); // 480 frames → 10 pairs, the first at frame 0
    runInBlocks(*dsp, input);
    const DSPMeterSnapshot m = dsp->meterSnapshot(true);
    ASSERT_EQ(m.originalWaveform.size(), 160u);
    ASSERT_EQ(m.processedWaveform.size(), 160u);
    // Pair k is taken at frame 48k from the delay line, so its original value is input frame 48k − 71.
    for (std::size_t k = 0; k < 10; ++k) {
        // Pairs 0 and 1 fall at frames 0 and 48, before any input has left the 71-frame delay, so
        // they read its initial zeros. Pair 2 is the first with signal: 96 − 71 = input frame 25.
        const float expected = 48 * k >= 71 ? input.left[48 * k - 71] : 0.0f;
        EXPECT_FLOAT_EQ(m.originalWaveform[k], expected) << k;
    }
    // Makes sure the comparison above did not merely match zeros with zeros.
    EXPECT_NE(m.originalWaveform[5], 0.0f);
    for (std::size_t k = 10; k < 160; ++k) {
        EXPECT_EQ(m.originalWaveform[k], 0.0f) << k;
        EXPECT_EQ(m.processedWaveform[k], 0.0f) << k;
    }
}

} // namespace
} // namespace calmora
