#include "RealtimeDSP.h"
#include "SoundProfiles.h"
#include "TestSignals.h"

#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

namespace calmora {
namespace {

using testing::Stereo;

// FNV-1a over the bits of every value, so that a difference in the last bit of one sample shows.
class BitHash {
public:
    void add(float value) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
        for (int k = 0; k < 4; ++k) {
            m_hash = (m_hash ^ (bits & 0xffu)) * 0x100000001b3ull;
            bits >>= 8;
        }
    }
    std::uint64_t value() const { return m_hash; }

private:
    std::uint64_t m_hash = 0xcbf29ce484222325ull;
};

enum class BufferShape { interleavedStereo, twoMonoBuffers, monoInput, monoOutput };

struct RecordedCase {
    const char* name;
    double rate;
    BufferShape shape;
    // Recorded from the stereo-only processor, built with GCC (whose x86-64-v3 variant fuses multiplies and
    // adds, as C++ lets it) and with clang (which fuses none on plain x86-64): either build must give its
    // own.
    std::uint64_t fusedHash;
    std::uint64_t unfusedHash;
};

Stereo program(double rate) {
    Stereo s = testing::noise(rate, 1.0, 0.02f, 31);
    s.append(testing::silence(rate, 0.2));
    s.append(testing::sine(rate, 1.0, 440, 0.6f));
    s.append(testing::noise(rate, 0.8, 0.9f, 32));
    s.append(testing::square(rate, 0.4, 120, 1.0f));
    s.append(testing::noise(rate, 0.6, 0.05f, 33));
    return s;
}

struct Step {
    double atSeconds;
    SoundMode mode;
    double intensity;
    double clarity;
    double volume;
    bool bypass;
};

// Every sample and every meter reading of a run through every stage, with settings changes and buffers of
// odd sizes in between.
std::uint64_t runHash(double rate, BufferShape shape) {
    const Step steps[] = {
        {0.0, SoundMode::balanced, 0.5, 0.0, 1.0, false}, {0.7, SoundMode::dialogue, 1.0, 0.7, 1.0, false},
        {1.6, SoundMode::night, 0.8, 0.2, 0.6, false},    {2.3, SoundMode::night, 0.8, 0.2, 0.6, true},
        {2.6, SoundMode::night, 1.0, 1.0, 0.9, false},    {3.5, SoundMode::balanced, 1.0, 0.0, 0.3, false},
    };
    const std::uint32_t blocks[] = {512, 128, 1, 333, 4096, 77};
    const Stereo input = program(rate);
    std::vector<float> interleavedIn(2 * input.frames());
    for (std::size_t i = 0; i < input.frames(); ++i) {
        interleavedIn[2 * i] = input.left[i];
        interleavedIn[2 * i + 1] = input.right[i];
    }
    Stereo scratch = input;
    std::vector<float> outL(4096), outR(4096), interleavedOut(2 * 4096);

    auto dsp = RealtimeDSP::create(DSPProfile{}, rate);
    BitHash hash;
    std::size_t step = 0, blockCounter = 0;
    for (std::size_t start = 0; start < input.frames();) {
        if (step < std::size(steps) && start >= steps[step].atSeconds * rate) {
            DeviceProfile d = DeviceProfile::makeDefault("uid", "name");
            d.mode = steps[step].mode;
            d.intensity = steps[step].intensity;
            d.dialogueClarity = steps[step].clarity;
            d.volume = steps[step].volume;
            dsp->update(dspProfile(d), steps[step].bypass);
            ++step;
        }
        const auto n = static_cast<std::uint32_t>(
            std::min<std::size_t>(blocks[blockCounter++ % std::size(blocks)], input.frames() - start));
        AudioBuffer inBuffers[2] = {{1, n * 4, scratch.left.data() + start},
                                    {1, n * 4, scratch.right.data() + start}};
        AudioBuffer outBuffers[2] = {{1, n * 4, outL.data()}, {1, n * 4, outR.data()}};
        AudioBuffer interleavedInBuffer{2, 2 * n * 4, interleavedIn.data() + 2 * start};
        AudioBuffer interleavedOutBuffer{2, 2 * n * 4, interleavedOut.data()};
        AudioBufferList in{2, inBuffers}, out{2, outBuffers};
        switch (shape) {
        case BufferShape::interleavedStereo:
            in = {1, &interleavedInBuffer};
            out = {1, &interleavedOutBuffer};
            break;
        case BufferShape::twoMonoBuffers:
            break;
        case BufferShape::monoInput:
            in.count = 1;
            break;
        case BufferShape::monoOutput:
            out.count = 1;
            break;
        }
        dsp->process(in, out);
        for (std::uint32_t j = 0; j < n; ++j) {
            if (shape == BufferShape::interleavedStereo) {
                hash.add(interleavedOut[2 * j]);
                hash.add(interleavedOut[2 * j + 1]);
            } else {
                hash.add(outL[j]);
                if (shape != BufferShape::monoOutput) {
                    hash.add(outR[j]);
                }
            }
        }
        const DSPMeterSnapshot meters = dsp->meterSnapshot(blockCounter % 16 == 0);
        hash.add(meters.levelChangeDB);
        hash.add(meters.limiterReductionDB);
        hash.add(meters.inputLoudnessLUFS);
        hash.add(meters.outputLoudnessLUFS);
        for (std::size_t k = 0; k < meters.originalWaveform.size(); ++k) {
            hash.add(meters.originalWaveform[k]);
            hash.add(meters.processedWaveform[k]);
        }
        start += n;
    }
    return hash.value();
}

// Two channels come out exactly as the stereo-only processor gave them, bit for bit, however the buffers are
// shaped: whatever runs beside them for more channels must not touch the stereo arithmetic. The hashes were
// recorded from that processor's build of this test; a change that alters them on purpose records them anew.
TEST(RealtimeDSP, StereoOutputIsBitForBitTheRecordedOne) {
    const RecordedCase cases[] = {
        {"44.1 kHz interleaved", 44100, BufferShape::interleavedStereo, 0x7d44eb93263ec8bcull,
         0xdace8da88680b970ull},
        {"48 kHz interleaved", 48000, BufferShape::interleavedStereo, 0xcdd95decbf4a033aull,
         0x8170088f261f64afull},
        {"96 kHz interleaved", 96000, BufferShape::interleavedStereo, 0x583910bd43718a78ull,
         0x38b0930742429fb5ull},
        {"48 kHz two mono buffers", 48000, BufferShape::twoMonoBuffers, 0xcdd95decbf4a033aull,
         0x8170088f261f64afull},
        {"48 kHz mono input", 48000, BufferShape::monoInput, 0xc1a18e3fce319a19ull, 0xa3aecf28af051899ull},
        {"48 kHz mono output", 48000, BufferShape::monoOutput, 0x51077d0c45fbc035ull, 0xb7243d31f654d25bull},
    };
    for (const RecordedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t hash = runHash(c.rate, c.shape);
        EXPECT_TRUE(hash == c.fusedHash || hash == c.unfusedHash) << "got 0x" << std::hex << hash;
    }
}

} // namespace
} // namespace calmora
