/*
 * Pins the mapping from a device's settings to the numbers the processor runs on. Mode and
 * intensity set the boost, attenuation, ratio and threshold, clarity sets its own gain, and volume
 * and mute set the output gain alone. The tables give worked points at the ends and middle of each
 * range plus out-of-range input, so a retuned mode means new rows here.
 */
#include "SoundProfiles.h"

#include <cmath>
#include <gtest/gtest.h>

namespace calmora {
namespace {

// Starts from the default profile, so a test names just the settings it cares about; clarity off,
// full volume and not muted are the neutral choices.
DeviceProfile device(SoundMode mode, double intensity, double clarity = 0, double volume = 1,
                     bool muted = false) {
    DeviceProfile d = DeviceProfile::makeDefault("uid", "Speakers");
    d.mode = mode;
    d.intensity = intensity;
    d.dialogueClarity = clarity;
    d.volume = volume;
    d.muted = muted;
    return d;
}

TEST(SoundProfiles, ModeTableAtWorkedIntensities) {
    struct Case {
        SoundMode mode;
        double intensity;
        float boost, attenuation, ratio, threshold;
    };
    // Boost, attenuation and ratio run in a straight line between the rows for intensity 0 and 1:
    // balanced attenuation at 0.5 is 3 + 0.5 × 5 = 5.5. The threshold depends on the mode alone,
    // and night mode keeps its boost at 2 throughout.
    const Case cases[] = {
        {SoundMode::balanced, 0, 2, 3, 1.4f, -8},
        {SoundMode::balanced, 0.5, 3, 5.5f, 1.8f, -8},
        {SoundMode::balanced, 1, 4, 8, 2.2f, -8},
        {SoundMode::dialogue, 0, 3, 3, 1.6f, -10},
        {SoundMode::dialogue, 0.5, 5, 5, 2.1f, -10},
        {SoundMode::dialogue, 1, 7, 7, 2.6f, -10},
        {SoundMode::night, 0, 2, 6, 2.2f, -12},
        {SoundMode::night, 0.5, 2, 10, 3.1f, -12},
        {SoundMode::night, 1, 2, 14, 4.0f, -12},
        // Out-of-range intensities act as the nearest end of the range.
        {SoundMode::balanced, -0.3, 2, 3, 1.4f, -8},
        {SoundMode::night, 1.7, 2, 14, 4.0f, -12},
        {SoundMode::dialogue, std::nan(""), 3, 3, 1.6f, -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << rawValue(c.mode) << " at " << c.intensity);
        const DSPProfile p = dspProfile(device(c.mode, c.intensity));
        EXPECT_FLOAT_EQ(p.maxBoostDB, c.boost);
        EXPECT_FLOAT_EQ(p.maxAttenuationDB, c.attenuation);
        EXPECT_FLOAT_EQ(p.compressionRatio, c.ratio);
        EXPECT_EQ(p.compressorThresholdDB, c.threshold);
        // The target loudness and limiter ceiling are the same in all rows, whatever the mode or
        // intensity.
        EXPECT_EQ(p.targetLUFS, -23.3f);
        EXPECT_EQ(p.limiterCeiling, 0.96f);
    }
}

TEST(SoundProfiles, ClarityBoostPerMode) {
    struct Case {
        SoundMode mode;
        double clarity;
        float gainDB;
    };
    // The gain is 3 dB times clarity, with clarity limited to 0 to 1, plus 1 dB in dialogue mode:
    // 0.5 gives 1.5 + 1 = 2.5, and 2 counts as 1 and gives 4.
    const Case cases[] = {{SoundMode::balanced, 0, 0},      {SoundMode::night, 0, 0},
                          {SoundMode::dialogue, 0, 1},      {SoundMode::balanced, 1, 3},
                          {SoundMode::dialogue, 0.5, 2.5f}, {SoundMode::dialogue, 2, 4},
                          {SoundMode::night, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << rawValue(c.mode) << " clarity " << c.clarity);
        EXPECT_FLOAT_EQ(dspProfile(device(c.mode, 0.5, c.clarity)).clarityGainDB, c.gainDB);
    }
}

TEST(SoundProfiles, VolumeMapsLinearlyOntoFortyEightDecibels) {
    struct Case {
        double volume;
        bool muted;
        float gain;
    };
    // The gain in decibels is (1 − volume) × −48, so 0.25 gives −36 dB. Volumes above 1 act as 1,
    // while 0.001 and the lower values tested give true zero, and mute wins over any volume
    // listed.
    const Case cases[] = {
        {1.0, false, 1.0f},
        {1.5, false, 1.0f},
        {0.5, false, std::pow(10.0f, -24.0f / 20)},
        {0.25, false, std::pow(10.0f, -36.0f / 20)},
        {0.0015, false, std::pow(10.0f, (1 - 0.0015f) * -48 / 20)}, // about 0.004
        {0.001, false, 0.0f},                                       // the bottom is silence, not −48 dB
        {0.0, false, 0.0f},
        {-3.0, false, 0.0f},
        {1.0, true, 0.0f},
        {0.5, true, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "volume " << c.volume << (c.muted ? " muted" : ""));
        EXPECT_FLOAT_EQ(dspProfile(device(SoundMode::balanced, 0.5, 0, c.volume, c.muted)).outputGain,
                        c.gain);
    }
    // The table computes its expected gain with the same formula, so this plain number checks the
    // result independently: −47.93 dB is about 0.004.
    EXPECT_NEAR(dspProfile(device(SoundMode::balanced, 0.5, 0, 0.0015)).outputGain, 0.004f, 0.0001f);
}

TEST(SoundProfiles, VolumeAndMuteChangeOnlyTheOutputGain) {
    const DSPProfile base = dspProfile(device(SoundMode::night, 0.7, 0.4, 1.0));
    for (const DeviceProfile& d :
         {device(SoundMode::night, 0.7, 0.4, 0.3), device(SoundMode::night, 0.7, 0.4, 1.0, true)}) {
        DSPProfile p = dspProfile(d);
        EXPECT_NE(p.outputGain, base.outputGain);
        // With the one permitted difference overwritten, comparing whole profiles covers the
        // remaining fields without naming them, including fields added later if the equality
        // operator compares them.
        p.outputGain = base.outputGain;
        EXPECT_EQ(p, base);
    }
    // Equal settings must give equal profiles, so the mapping cannot depend on anything left over
    // from an earlier call.
    EXPECT_EQ(dspProfile(device(SoundMode::dialogue, 0.3, 0.2, 0.8)),
              dspProfile(device(SoundMode::dialogue, 0.3, 0.2, 0.8)));
}

} // namespace
} // namespace calmora
