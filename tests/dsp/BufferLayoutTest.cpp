/*
 * Checks how stereoLayout reads lists of audio buffers, and what RealtimeDSP::process does when
 * input and output differ in channels, length or usability. The process tests start from
 * settledBypass, whose output is the input delayed by a fixed number of frames, so an output
 * sample can be compared directly with an earlier input sample. Where it matters whether the
 * output was cleared or left alone, it is filled with 7 beforehand: 0 then means cleared and 7
 * means untouched.
 */
#include "RealtimeDSP.h"
#include "TestSignals.h"

#include <gtest/gtest.h>
#include <vector>

namespace calmora {
namespace {

DSPProfile bypassProfile() {
    DSPProfile p;
    p.maxBoostDB = 2;
    p.maxAttenuationDB = 3;
    p.compressionRatio = 1.4f;
    p.compressorThresholdDB = -8;
    return p;
}

// A processor whose output is simply the input delayed: bypass fully faded in before the test's buffer.
std::unique_ptr<RealtimeDSP> settledBypass() {
    auto dsp = RealtimeDSP::create(bypassProfile(), 48000);
    dsp->update(bypassProfile(), true);
    // The 0.1 s are 4800 frames, which also fill the delay line with zeros. The first frames a
    // test gets back are therefore silence, not remains of an earlier signal.
    testing::runInBlocks(*dsp, testing::silence(48000, 0.1));
    return dsp;
}

TEST(StereoLayout, DescribesEveryKindOfList) {
    float a[64] = {}, b[64] = {};
    struct Case {
        const char* name;
        std::vector<AudioBuffer> buffers;
        std::optional<StereoBufferLayout> expected;
    };
    // A buffer gives channels, size in bytes and data. The layout gives the left and right
    // pointers, the step between frames, the frame count and a flag that is true just for a lone
    // two-channel buffer. Samples take 4 bytes, so 240 bytes in six channels are 240 / 24 = 10
    // frames, and 259 bytes in two channels are 32 frames with 3 bytes left over. With two mono
    // buffers the shorter one decides: 100 bytes give 25 frames.
    const std::vector<Case> cases = {
        {"no buffers", {}, std::nullopt},
        {"zero channels", {{0, 256, a}}, std::nullopt},
        {"no data", {{2, 256, nullptr}}, std::nullopt},
        {"interleaved stereo", {{2, 256, a}}, StereoBufferLayout{a, a + 1, 2, 32, true}},
        {"six interleaved channels", {{6, 240, a}}, StereoBufferLayout{a, a + 1, 6, 10, false}},
        {"stereo plus another buffer",
         {{2, 256, a}, {1, 256, b}},
         StereoBufferLayout{a, a + 1, 2, 32, false}},
        {"two mono buffers", {{1, 256, a}, {1, 256, b}}, StereoBufferLayout{a, b, 1, 64, false}},
        {"two mono buffers, second shorter",
         {{1, 256, a}, {1, 100, b}},
         StereoBufferLayout{a, b, 1, 25, false}},
        {"second buffer has two channels",
         {{1, 256, a}, {2, 256, b}},
         StereoBufferLayout{a, nullptr, 1, 64, false}},
        {"second buffer has no data",
         {{1, 256, a}, {1, 256, nullptr}},
         StereoBufferLayout{a, nullptr, 1, 64, false}},
        {"mono", {{1, 256, a}}, StereoBufferLayout{a, nullptr, 1, 64, false}},
        {"byte size below one frame", {{2, 7, a}}, StereoBufferLayout{a, a + 1, 2, 0, true}},
        {"ragged byte size rounds down", {{2, 259, a}}, StereoBufferLayout{a, a + 1, 2, 32, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because the cases are const, while the list needs a pointer to buffers that may
        // be written.
        std::vector<AudioBuffer> buffers = c.buffers;
        const AudioBufferList list{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
        EXPECT_EQ(stereoLayout(list), c.expected);
    }
}

TEST(RealtimeDSP, SixChannelOutputGetsStereoInTheFirstTwoChannelsAndSilenceElsewhere) {
    auto dsp = settledBypass();
    const std::uint32_t frames = 256;
    testing::Stereo input = testing::noise(48000, frames / 48000.0 + 1e-9, 0.5f, 11);
    testing::TwoMonoBuffers in(input.left.data(), input.right.data(), frames);
    std::vector<float> six(6 * frames, 7.0f); // garbage that must be cleared
    AudioBuffer out{6, static_cast<std::uint32_t>(six.size() * 4), six.data()};
    AudioBufferList outList{1, &out};
    dsp->process(in.list, outList);
    const std::uint32_t delay = dsp->latencyFrames();
    // The first frames come from the silence before this buffer and have no counterpart in the
    // input, so the comparison starts at the delay.
    for (std::uint32_t j = delay; j < frames; ++j) {
        ASSERT_NEAR(six[6 * j], input.left[j - delay], 1e-6f) << j;
        ASSERT_NEAR(six[6 * j + 1], input.right[j - delay], 1e-6f) << j;
        for (int c = 2; c < 6; ++c) {
            // Compared exactly, since these channels must be cleared and not merely quiet.
            ASSERT_EQ(six[6 * j + c], 0.0f) << "frame " << j << " channel " << c;
        }
    }
}

TEST(RealtimeDSP, ShorterOfTwoMonoOutputsBoundsTheFrameCount) {
    auto dsp = settledBypass();
    testing::Stereo input = testing::noise(48000, 0.02, 0.5f, 5);
    testing::TwoMonoBuffers in(input.left.data(), input.right.data(), 512);
    std::vector<float> left(512, 7.0f), right(300, 7.0f);
    AudioBuffer out[2] = {{1, 512 * 4, left.data()}, {1, 300 * 4, right.data()}};
    AudioBufferList outList{2, out};
    dsp->process(in.list, outList);
    const std::uint32_t delay = dsp->latencyFrames();
    // Frame 299 is the last one that both outputs can hold.
    EXPECT_NEAR(left[299], input.left[299 - delay], 1e-6f);
    EXPECT_NEAR(right[299], input.right[299 - delay], 1e-6f);
    // Only the left buffer reaches past frame 299. Its tail must not keep the old 7s, which would
    // be heard as noise.
    for (std::size_t j = 300; j < 512; ++j) {
        ASSERT_EQ(left[j], 0.0f) << j; // cleared, not processed
    }
}

TEST(RealtimeDSP, MismatchedInputAndOutputLengths) {
    // Written out here, while the tests above ask latencyFrames, so these comparisons also pin the
    // delay at 48 kHz.
    const std::uint32_t delay = 71;
    {
        SCOPED_TRACE("input 512, output 480: 480 processed");
        auto dsp = settledBypass();
        testing::Stereo input = testing::noise(48000, 0.02, 0.5f, 1);
        testing::TwoMonoBuffers in(input.left.data(), input.right.data(), 512);
        std::vector<float> left(480), right(480);
        testing::TwoMonoBuffers out(left.data(), right.data(), 480);
        dsp->process(in.list, out.list);
        EXPECT_NEAR(left[479], input.left[479 - delay], 1e-6f);
        // Exactly 480 frames went through: the next buffer continues from input frame 480.
        std::vector<float> next(1), nextRight(1);
        testing::Stereo more = input;
        testing::TwoMonoBuffers in2(more.left.data() + 480, more.right.data() + 480, 1);
        testing::TwoMonoBuffers out2(next.data(), nextRight.data(), 1);
        dsp->process(in2.list, out2.list);
        // Expects input frame 480 - 71 = 409. Had the first call consumed all 512 frames, this
        // would be frame 512 - 71 = 441 instead.
        EXPECT_NEAR(next[0], input.left[480 - delay], 1e-6f);
    }
    {
        SCOPED_TRACE("input 480, interleaved output 512: frames 480 to 511 silent");
        auto dsp = settledBypass();
        testing::Stereo input = testing::noise(48000, 0.01, 0.5f, 2);
        testing::TwoMonoBuffers in(input.left.data(), input.right.data(), 480);
        std::vector<float> interleaved(2 * 512, 7.0f);
        AudioBuffer out{2, 2 * 512 * 4, interleaved.data()};
        AudioBufferList outList{1, &out};
        dsp->process(in.list, outList);
        EXPECT_NEAR(interleaved[2 * 479], input.left[479 - delay], 1e-6f);
        EXPECT_NEAR(interleaved[2 * 479 + 1], input.right[479 - delay], 1e-6f);
        // With two samples per frame, the silent part runs from index 960 to 1023.
        for (std::size_t i = 2 * 480; i < interleaved.size(); ++i) {
            ASSERT_EQ(interleaved[i], 0.0f) << i;
        }
    }
}

TEST(RealtimeDSP, MonoInputFeedsBothChannelsAndMonoOutputGetsTheirAverage) {
    auto dsp = settledBypass();
    testing::Stereo input = testing::noise(48000, 0.01, 0.5f, 4);
    AudioBuffer in{1, 480 * 4, input.left.data()};
    AudioBufferList inList{1, &in};
    std::vector<float> left(480), right(480);
    testing::TwoMonoBuffers out(left.data(), right.data(), 480);
    dsp->process(inList, out.list);
    // Output frame 400 carries input frame 329, and both sides are compared with the left input
    // because it was the only channel given.
    EXPECT_NEAR(left[400], input.left[400 - 71], 1e-6f);
    EXPECT_NEAR(right[400], input.left[400 - 71], 1e-6f);

    // A new processor, because the delay line of the first still holds the mono signal.
    auto stereoToMono = settledBypass();
    testing::TwoMonoBuffers stereoIn(input.left.data(), input.right.data(), 480);
    std::vector<float> mono(480);
    AudioBuffer monoOut{1, 480 * 4, mono.data()};
    AudioBufferList monoList{1, &monoOut};
    stereoToMono->process(stereoIn.list, monoList);
    EXPECT_NEAR(mono[400], (input.left[400 - 71] + input.right[400 - 71]) * 0.5f, 1e-6f);
}

TEST(RealtimeDSP, UnusableListsLeaveOutputAndMetersUntouched) {
    auto dsp = settledBypass();
    // Moves the meters away from their state after silence, so that a call which reset them would
    // show in the final comparison.
    testing::runInBlocks(*dsp, testing::noise(48000, 0.1, 0.5f, 9));
    const DSPMeterSnapshot before = dsp->meterSnapshot(true);
    float samples[64];
    std::fill(std::begin(samples), std::end(samples), 7.0f);
    AudioBuffer good{1, sizeof samples, samples};
    AudioBuffer noData{1, 256, nullptr};
    AudioBuffer noChannels{0, 256, samples};
    AudioBufferList goodList{1, &good};
    AudioBufferList empty{0, nullptr};
    AudioBufferList noDataList{1, &noData};
    AudioBufferList noChannelList{1, &noChannels};
    dsp->process(empty, goodList);
    // Here the good buffer is the input and the output has no data. The other two calls have an
    // unusable input and must leave the good buffer's 7s in place.
    dsp->process(goodList, noDataList);
    dsp->process(noChannelList, goodList);
    for (float s : samples) {
        EXPECT_EQ(s, 7.0f);
    }
    EXPECT_EQ(dsp->meterSnapshot(true), before);
}

TEST(RealtimeDSP, EmptyBufferStillWritesMetersWithNoInputLoudness) {
    auto dsp = settledBypass();
    testing::runInBlocks(*dsp, testing::noise(48000, 0.5, 0.5f, 9));
    // Makes sure there is a loudness to lose. Without it, the -120 below could be left over from
    // the silence.
    ASSERT_GT(dsp->meterSnapshot(false).inputLoudnessLUFS, -30.0f);
    float sample = 0;
    // Unlike the lists in the test before, this one is usable: it has a channel and a data
    // pointer, but 0 bytes and so 0 frames. The meters must then be written, not skipped.
    AudioBuffer zeroLength{1, 0, &sample};
    AudioBufferList list{1, &zeroLength};
    dsp->process(list, list);
    const DSPMeterSnapshot m = dsp->meterSnapshot(false);
    EXPECT_EQ(m.inputLoudnessLUFS, -120.0f);
    EXPECT_EQ(m.limiterReductionDB, 0.0f);
}

TEST(ZeroAllBuffers, ClearsEveryByteOfEveryBuffer) {
    std::vector<float> a(10, 1.0f), b(7, 2.0f);
    // The sizes are in bytes, 40 for ten floats and 28 for seven. They differ so that clearing
    // both buffers by the length of one would be noticed.
    AudioBuffer buffers[2] = {{1, 40, a.data()}, {1, 28, b.data()}};
    AudioBufferList list{2, buffers};
    zeroAllBuffers(list);
    EXPECT_EQ(a, std::vector<float>(10, 0.0f));
    EXPECT_EQ(b, std::vector<float>(7, 0.0f));
}

} // namespace
} // namespace calmora
