#include "RealtimeDSP.h"
#include "SoundProfiles.h"
#include "TestSignals.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace calmora {
namespace {

using testing::Stereo;

DSPProfile profileFor(SoundMode mode, double clarity) {
    DeviceProfile device = DeviceProfile::makeDefault("uid", "Speakers");
    device.mode = mode;
    device.intensity = 0.8;
    device.dialogueClarity = clarity;
    return dspProfile(device);
}

// Interleaved frames of `channels` channels through the processor in blocks of `block`.
std::vector<float> runInterleaved(RealtimeDSP& dsp, std::vector<float> input, std::uint32_t channels,
                                  std::uint32_t block = 480) {
    std::vector<float> output(input.size(), 0.0f);
    const std::size_t frames = input.size() / channels;
    for (std::size_t start = 0; start < frames; start += block) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, frames - start));
        AudioBuffer in{channels, channels * n * 4, input.data() + start * channels};
        AudioBuffer out{channels, channels * n * 4, output.data() + start * channels};
        AudioBufferList inList{1, &in}, outList{1, &out};
        dsp.process(inList, outList);
    }
    return output;
}

// A stereo programme on the front pair of a surround layout, the other channels silent, comes out as from
// the stereo processor: the extra lanes add zeros to the loudness and the peaks. Not to the bit: the wider
// vectors let the compiler fuse other multiplies and adds than in the two-lane path.
TEST(SurroundLevelling, StereoProgrammeOnTheFrontPairLevelsExactlyAsInStereo) {
    Stereo program = testing::noise(48000, 1.0, 0.05f, 5);
    program.append(testing::sine(48000, 1.0, 440, 0.9f));
    program.append(testing::square(48000, 0.5, 150, 1.0f));
    const DSPProfile profile = profileFor(SoundMode::dialogue, 0.6);
    auto stereo = RealtimeDSP::create(profile, 48000);
    stereo->update(profile, false);
    const Stereo expected = testing::runInBlocks(*stereo, program, 480);
    const DSPMeterSnapshot expectedMeters = stereo->meterSnapshot(true);
    for (std::uint32_t channels : {3u, 4u, 6u, 8u}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        auto dsp = RealtimeDSP::create(profile, 48000, ChannelLayout::standard(channels));
        ASSERT_NE(dsp, nullptr);
        EXPECT_EQ(dsp->channels(), channels);
        dsp->update(profile, false);
        std::vector<float> input(program.frames() * channels, 0.0f);
        for (std::size_t i = 0; i < program.frames(); ++i) {
            input[i * channels] = program.left[i];
            input[i * channels + 1] = program.right[i];
        }
        const std::vector<float> output = runInterleaved(*dsp, input, channels);
        std::size_t differing = 0, nonSilent = 0;
        for (std::size_t i = 0; i < program.frames(); ++i) {
            differing += std::fabs(output[i * channels] - expected.left[i]) > 1e-6f ||
                         std::fabs(output[i * channels + 1] - expected.right[i]) > 1e-6f;
            for (std::uint32_t c = 2; c < channels; ++c) {
                nonSilent += output[i * channels + c] != 0.0f;
            }
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(nonSilent, 0u);
        const DSPMeterSnapshot meters = dsp->meterSnapshot(true);
        EXPECT_NEAR(meters.levelChangeDB, expectedMeters.levelChangeDB, 1e-4f);
        EXPECT_NEAR(meters.limiterReductionDB, expectedMeters.limiterReductionDB, 1e-4f);
        EXPECT_NEAR(meters.inputLoudnessLUFS, expectedMeters.inputLoudnessLUFS, 1e-4f);
        ASSERT_EQ(meters.processedWaveform.size(), expectedMeters.processedWaveform.size());
        for (std::size_t k = 0; k < meters.processedWaveform.size(); ++k) {
            EXPECT_NEAR(meters.originalWaveform[k], expectedMeters.originalWaveform[k], 1e-6f);
            EXPECT_NEAR(meters.processedWaveform[k], expectedMeters.processedWaveform[k], 1e-6f);
        }
    }
}

// BS.1770's sum: the same tone reads the same on a front channel or the centre, 1.41 times the power
// (+1.49 dB) on a surround, and not at all on the LFE.
TEST(SurroundLevelling, LoudnessIsTheWeightedSumOverTheChannels) {
    struct Row {
        const char* name;
        std::uint32_t channels;
        std::vector<std::uint32_t> playing; // the channels the tone is on
        float expectedOverFrontLeftDB;
    };
    const std::vector<Row> rows = {
        {"5.1 front left", 6, {0}, 0.0f},
        {"5.1 centre", 6, {2}, 0.0f},
        {"5.1 rear right", 6, {5}, 1.4922f},
        {"7.1 side left", 8, {6}, 1.4922f},
        {"quad rear left", 4, {2}, 1.4922f},
        {"5.1 all but the LFE", 6, {0, 1, 2, 4, 5}, 7.6492f}, // 10·log10(1 + 1 + 1 + 1.41 + 1.41)
        {"5.1 front left and LFE", 6, {0, 3}, 0.0f},
    };
    const Stereo tone = testing::sine(48000, 3.0, 1000, 0.1f);
    auto measure = [&](std::uint32_t channels, const std::vector<std::uint32_t>& playing) {
        auto dsp = RealtimeDSP::create(DSPProfile{}, 48000, ChannelLayout::standard(channels));
        dsp->update(DSPProfile{}, true);
        std::vector<float> input(tone.frames() * channels, 0.0f);
        for (std::size_t i = 0; i < tone.frames(); ++i) {
            for (std::uint32_t c : playing) {
                input[i * channels + c] = tone.left[i];
            }
        }
        runInterleaved(*dsp, input, channels);
        return dsp->meterSnapshot(false).inputLoudnessLUFS;
    };
    const float frontLeft = measure(6, {0});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(measure(row.channels, row.playing) - frontLeft, row.expectedOverFrontLeftDB, 0.01f);
    }
    // The stereo processor measures a tone on one channel alike.
    auto stereo = RealtimeDSP::create(DSPProfile{}, 48000);
    stereo->update(DSPProfile{}, true);
    Stereo leftOnly = tone;
    leftOnly.right.assign(tone.frames(), 0.0f);
    testing::runInBlocks(*stereo, leftOnly);
    EXPECT_NEAR(stereo->meterSnapshot(false).inputLoudnessLUFS, frontLeft, 0.01f);
}

// One gain for every channel, so the image never moves: a loud LFE alone drives the compressor and the
// limiter, and every quiet channel gets exactly its gain. Clarity shapes the front three only.
TEST(SurroundLevelling, OneGainForAllChannelsAndClarityOnTheFrontThree) {
    constexpr std::uint32_t channels = 6;
    const std::uint32_t frames = 3 * 48000;
    std::vector<float> input(frames * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const Stereo signal =
            c == 3 ? testing::square(48000, 3.0, 60, 1.0f) : testing::noise(48000, 3.0, 0.05f, 100 + c);
        for (std::uint32_t i = 0; i < frames; ++i) {
            input[i * channels + c] = signal.left[i];
        }
    }
    struct Row {
        const char* name;
        SoundMode mode;
        double clarity;
        std::vector<bool> ownFilter; // the channels whose output is not the common gain times the input
    };
    const std::vector<Row> rows = {
        {"no clarity", SoundMode::balanced, 0.0, {false, false, false, false, false, false}},
        {"clarity", SoundMode::dialogue, 0.8, {true, true, true, false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DSPProfile profile = profileFor(row.mode, row.clarity);
        auto dsp = RealtimeDSP::create(profile, 48000, ChannelLayout::standard(channels));
        dsp->update(profile, false);
        const std::vector<float> output = runInterleaved(*dsp, input, channels);
        EXPECT_LT(dsp->meterSnapshot(false).limiterReductionDB + dsp->meterSnapshot(false).levelChangeDB,
                  -3.0f);
        const std::uint32_t delay = dsp->latencyFrames();
        std::vector<std::size_t> differing(channels, 0);
        std::size_t compared = 0;
        for (std::uint32_t i = 48000; i < frames; ++i) {
            // The LFE's gain is the common one: no clarity there.
            const float lfeIn = input[(i - delay) * channels + 3];
            const float gain = output[i * channels + 3] / lfeIn;
            for (std::uint32_t c = 0; c < channels; ++c) {
                const float x = input[(i - delay) * channels + c];
                if (c == 3 || std::fabs(x) < 0.005f) {
                    continue;
                }
                ++compared;
                const float y = output[i * channels + c];
                differing[c] += std::fabs(y - gain * x) > 1e-5f * std::fabs(y) + 1e-7f;
            }
        }
        EXPECT_GT(compared, 48000u);
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (c == 3) {
                continue;
            }
            if (row.ownFilter[c]) {
                EXPECT_GT(differing[c], 10000u) << "channel " << c;
            } else {
                EXPECT_EQ(differing[c], 0u) << "channel " << c;
            }
        }
    }
}

// Channels the buffers lack are silence in and dropped out; a buffer with more channels than the layout
// gets silence beyond it.
TEST(SurroundLevelling, MismatchedChannelCountsStayInBounds) {
    auto dsp = RealtimeDSP::create(DSPProfile{}, 48000, ChannelLayout::standard(6));
    dsp->update(DSPProfile{}, true);
    const std::uint32_t frames = 4800;
    std::vector<float> in4(frames * 4, 0.25f), out8(frames * 8, 7.0f);
    AudioBuffer in{4, frames * 4 * 4, in4.data()};
    AudioBuffer out{8, frames * 8 * 4, out8.data()};
    AudioBufferList inList{1, &in}, outList{1, &out};
    dsp->process(inList, outList);
    const std::uint32_t delay = dsp->latencyFrames();
    for (std::uint32_t c = 0; c < 8; ++c) {
        SCOPED_TRACE(::testing::Message() << "channel " << c);
        EXPECT_NEAR(out8[(frames - 1) * 8 + c], c < 4 ? 0.25f : 0.0f, 1e-5f);
        EXPECT_EQ(out8[(delay / 2) * 8 + c], 0.0f);
    }
}

} // namespace
} // namespace calmora
