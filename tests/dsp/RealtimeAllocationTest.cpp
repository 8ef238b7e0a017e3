/*
 * Checks that audio processing leaves the heap alone and that creating the processor reports
 * exhausted memory with a null pointer. The first test shows that the counter notices allocations,
 * since a zero from the later tests would otherwise prove nothing. The two processing tests build
 * the processor and buffers first, then open a counting scope around the process() calls alone and
 * add up what it saw. Counting is per thread, so those calls run directly on the test's own
 * thread. The last test uses the failure hook instead, which must be disarmed after each attempt.
 */
#include "AllocationCounter.h"
#include "RealtimeDSP.h"
#include "SoundProfiles.h"
#include "TestSignals.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace calmora {
namespace {

TEST(AllocationCounter, SeesAllocationsItIsMeantToCatch) {
    testing::AllocationScope scope;
    std::vector<float> grown(64);
    // The capture copies the vector, so the closure needs a heap block of its own besides the one
    // behind grown; with the malloc below that makes three, whether or not std::function allocates
    // too.
    std::function<void()> callback = [grown] {};
    void* raw = std::malloc(8);
    std::free(raw);
    EXPECT_GE(scope.allocations(), 3u);
}

// Every layout, every settings change and every stage running: process() must never touch the heap.
TEST(RealtimeDSP, ProcessNeverAllocates) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        DeviceProfile device = DeviceProfile::makeDefault("uid", "Speakers");
        device.mode = SoundMode::dialogue;
        device.intensity = 1;
        device.dialogueClarity = 1;
        auto dsp = RealtimeDSP::create(dspProfile(device), rate);
        dsp->update(dspProfile(device), false);

        testing::Stereo input = testing::square(rate, 0.2, 200, 1.0f);
        input.append(testing::noise(rate, 0.2, 0.01f, 1));
        // One invalid sample in the first block sends the handling of NaN through the counted
        // calls as well.
        input.left[100] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> outL(input.frames()), outR(input.frames()), six(6 * 512), mono(512);

        std::size_t allocations = 0;
        for (int round = 0; round < 4; ++round) {
            // Rounds 0 to 3 take modes 0, 1, 2, 0 and volumes 1.0, 0.8, 0.6, 0.4, so process()
            // meets changed settings each round.
            device.mode = allSoundModes[static_cast<std::size_t>(round) % 3];
            device.volume = 1.0 - 0.2 * round;
            dsp->update(dspProfile(device), round == 2);
            // Full blocks only: 1100 frames would give starts 0 and 512 and leave the last 76 out.
            for (std::size_t start = 0; start + 512 <= input.frames(); start += 512) {
                testing::TwoMonoBuffers in(input.left.data() + start, input.right.data() + start, 512);
                testing::TwoMonoBuffers out(outL.data() + start, outR.data() + start, 512);
                AudioBuffer interleaved{6, static_cast<std::uint32_t>(six.size() * 4), six.data()};
                AudioBufferList interleavedList{1, &interleaved};
                AudioBuffer monoBuffer{1, 512 * 4, mono.data()};
                AudioBufferList monoList{1, &monoBuffer};
                AudioBufferList empty{0, nullptr};

                // Opened after the lists are built and read before it closes, so neither the setup
                // nor update() is counted.
                testing::AllocationScope scope;
                dsp->process(in.list, out.list);
                dsp->process(in.list, interleavedList);
                dsp->process(monoList, out.list);
                dsp->process(in.list, monoList);
                dsp->process(empty, out.list);
                allocations += scope.allocations();
            }
        }
        EXPECT_EQ(allocations, 0u);
    }
}

// The surround processors, with buffers of their own channel count, fewer, more, and planar: prepared at
// creation for the widest layout, they never touch the heap either.
TEST(RealtimeDSP, SurroundProcessNeverAllocates) {
    for (std::uint32_t channels : {3u, 4u, 6u, 8u}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        DeviceProfile device = DeviceProfile::makeDefault("uid", "Speakers");
        device.mode = SoundMode::dialogue;
        device.intensity = 1;
        device.dialogueClarity = 1;
        auto dsp = RealtimeDSP::create(dspProfile(device), 48000, ChannelLayout::standard(channels));
        dsp->update(dspProfile(device), false);
        const testing::Stereo signal = testing::square(48000, 0.2, 200, 1.0f);
        std::vector<float> input(8 * signal.frames()), output(8 * 4096);
        for (std::size_t i = 0; i < input.size(); ++i) {
            // Samples lie in frames of eight, and every third is louder. As 8 is no multiple of 3,
            // the loud slots move: 0, 3, 6 in the first frame, 1, 4, 7 in the second.
            input[i] = signal.left[i / 8] * (i % 3 == 0 ? 1.0f : 0.3f);
        }
        std::vector<float> planar(8 * 4096);
        std::size_t allocations = 0;
        for (int round = 0; round < 3; ++round) {
            dsp->update(dspProfile(device), round == 1);
            for (std::uint32_t block : {512u, 1u, 4096u, 333u}) {
                AudioBuffer in{channels, channels * block * 4, input.data()};
                AudioBuffer out{channels, channels * block * 4, output.data()};
                AudioBuffer fewer{2, 2 * block * 4, input.data()};
                AudioBuffer more{8, 8 * block * 4, output.data()};
                AudioBuffer planarBuffers[8];
                for (std::uint32_t c = 0; c < 8; ++c) {
                    // Planes are 4096 floats apart, the largest block, so they never overlap: the
                    // last runs from 28672 to 32768, the end of the vector.
                    planarBuffers[c] = {1, block * 4, planar.data() + c * 4096};
                }
                AudioBufferList inList{1, &in}, outList{1, &out}, fewerList{1, &fewer}, moreList{1, &more},
                    planarList{8, planarBuffers};
                testing::AllocationScope scope;
                dsp->process(inList, outList);
                dsp->process(fewerList, moreList);
                // The same list is input and output, which covers processing in place.
                dsp->process(planarList, planarList);
                allocations += scope.allocations();
            }
        }
        EXPECT_EQ(allocations, 0u);
    }
}

// Fails one allocation further along on each pass until creation succeeds. If creation made two
// allocations, indexes 0 and 1 would give null and index 2 a working processor, leaving failures
// at 2.
TEST(RealtimeDSP, CreationFailsCleanlyWhenMemoryIsExhausted) {
    const DSPProfile profile = dspProfile(DeviceProfile::makeDefault("uid", "Speakers"));
    int failures = 0;
    for (long index = 0; index < 16; ++index) {
        testing::failAllocation(index);
        std::unique_ptr<RealtimeDSP> dsp = RealtimeDSP::create(profile, 48000);
        // Disarm before anything else: when creation makes fewer allocations than index + 1, the
        // pending failure would hit the test's own next allocation.
        testing::failAllocation(-1);
        if (dsp == nullptr) {
            ++failures;
        } else {
            // Past the last allocation creation succeeds and the processor works.
            testing::Stereo input = testing::noise(48000, 0.05, 0.5f, 1);
            testing::runInBlocks(*dsp, input);
            EXPECT_GT(dsp->meterSnapshot(false).inputLoudnessLUFS, -40.0f);
            break;
        }
    }
    EXPECT_GE(failures, 2); // at least the processor and its parameter block
}

} // namespace
} // namespace calmora
