/*
 * Exercises the block that carries parameters, output gain, meters and waveform pairs, by writing
 * through its setters and reading back through its readers. Each test owns a fresh block through a
 * smart pointer, so nothing leaks from one case into the next. Two tests look beneath the
 * functions, at the bypass byte and at the ring's count and slots, so they depend on the block's
 * layout and must change with it.
 */
#include "RealtimeParameterBlock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace calmora {
namespace {

// Blocks come from createParameterBlock and must go back through its counterpart instead of plain
// delete. The smart pointer skips the deleter when it holds null, so a failed creation needs no
// extra handling.
struct BlockDeleter {
    void operator()(RealtimeParameterBlock* b) const { destroyParameterBlock(b); }
};
using BlockPtr = std::unique_ptr<RealtimeParameterBlock, BlockDeleter>;

BlockPtr makeBlock() {
    // The six numbers all differ, so two arguments or fields swapped on the way into the block
    // show up as a wrong value in the reader.
    return BlockPtr(createParameterBlock(true, 4, 8, 2.2f, -8, 0.96f, 3));
}

TEST(RealtimeParameterBlock, StartsWithCreationArgumentsAndNeutralMeters) {
    BlockPtr block = makeBlock();
    ASSERT_NE(block, nullptr);
    const RealtimeParameters p = readParameters(block.get());
    EXPECT_TRUE(p.bypass);
    EXPECT_EQ(p.maxBoostDB, 4);
    EXPECT_EQ(p.maxAttenuationDB, 8);
    EXPECT_EQ(p.compressionRatio, 2.2f);
    EXPECT_EQ(p.compressorThresholdDB, -8);
    EXPECT_EQ(p.limiterCeiling, 0.96f);
    EXPECT_EQ(p.clarityGainDB, 3);
    EXPECT_EQ(readOutputGain(block.get()), 1.0f);
    const RealtimeMeters m = readMeters(block.get());
    EXPECT_EQ(m.levelChangeDB, 0);
    EXPECT_EQ(m.limiterReductionDB, 0);
    EXPECT_EQ(m.inputLoudnessLUFS, -120);
    EXPECT_EQ(m.outputLoudnessLUFS, -120);
}

TEST(RealtimeParameterBlock, BypassIsOneByteHoldingZeroOrOne) {
    BlockPtr block = makeBlock();
    static_assert(sizeof(block->bypass) == 1);
    // The block starts with bypass on, so each of the three writes flips the flag and none can
    // pass by leaving the old value in place.
    for (bool flag : {false, true, false}) {
        setParameters(block.get(), flag, 1, 2, 3, 4, 5, 6);
        std::uint8_t raw;
        // Copies the stored byte itself, because reading it as a bool could hide a pattern other
        // than 0 or 1.
        std::memcpy(&raw, &block->bypass, 1);
        EXPECT_EQ(raw, flag ? 1 : 0);
        EXPECT_EQ(readParameters(block.get()).bypass, flag);
    }
}

TEST(RealtimeParameterBlock, SettersAndReadersCarryEveryField) {
    BlockPtr block = makeBlock();
    // The values can be held exactly in a float and differ within the call, so exact comparison is
    // right and mixed-up fields are caught.
    setParameters(block.get(), false, 1.5f, 2.5f, 3.5f, -4.5f, 0.5f, 6.5f);
    setOutputGain(block.get(), 0.25f);
    setMeters(block.get(), -3, -1, -20, -23);
    const RealtimeParameters p = readParameters(block.get());
    EXPECT_FALSE(p.bypass);
    EXPECT_EQ(p.maxBoostDB, 1.5f);
    EXPECT_EQ(p.maxAttenuationDB, 2.5f);
    EXPECT_EQ(p.compressionRatio, 3.5f);
    EXPECT_EQ(p.compressorThresholdDB, -4.5f);
    EXPECT_EQ(p.limiterCeiling, 0.5f);
    EXPECT_EQ(p.clarityGainDB, 6.5f);
    EXPECT_EQ(readOutputGain(block.get()), 0.25f);
    const RealtimeMeters m = readMeters(block.get());
    EXPECT_EQ(m.levelChangeDB, -3);
    EXPECT_EQ(m.limiterReductionDB, -1);
    EXPECT_EQ(m.inputLoudnessLUFS, -20);
    EXPECT_EQ(m.outputLoudnessLUFS, -23);
}

// Pair k is pushed as (k, -k), k counting from 1, so every value names the push that wrote it.
TEST(RealtimeParameterBlock, WaveformRingReturnsNewestPairsOldestFirst) {
    struct Case {
        const char* name;
        std::uint32_t pushes;
        std::uint32_t readCount;
        std::uint32_t firstPair; // 0: the read yields only never-written slots
        std::uint32_t realValues;
    };
    // The first pair is pushes − count + 1, with the count capped at 160 and at the number of
    // pushes: 200 pushes read as 160 start at 41, and 5 read as 3 start at 3. When fewer pairs
    // exist than requested, the real ones come first and zeros fill the end.
    const Case cases[] = {
        {"fresh block", 0, 160, 0, 0},
        {"five pushes read 160", 5, 160, 1, 5},
        {"five pushes read 3", 5, 3, 3, 3},
        {"200 pushes read 160", 200, 160, 41, 160},
        {"read more than capacity", 200, 500, 41, 160},
        {"exactly full", 160, 160, 1, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockPtr block = makeBlock();
        for (std::uint32_t k = 1; k <= c.pushes; ++k) {
            pushWaveformPair(block.get(), static_cast<float>(k), -static_cast<float>(k));
        }
        const std::uint32_t n = std::min(c.readCount, waveformCapacity);
        // 99 is never pushed in the cases that leave part of the output unwritten by the reader's
        // cap at 160 in a way that matters: entries from 160 on must still hold it afterwards.
        std::vector<float> original(c.readCount, 99.0f), processed(c.readCount, 99.0f);
        readWaveform(block.get(), original.data(), processed.data(), c.readCount);
        for (std::uint32_t i = 0; i < n; ++i) {
            const float expected = i < c.realValues ? static_cast<float>(c.firstPair + i) : 0.0f;
            EXPECT_EQ(original[i], expected) << "index " << i;
            // In the zero-filled part this compares with −0.0f, which equals 0.0f, so the sign
            // makes no difference there.
            EXPECT_EQ(processed[i], -expected) << "index " << i;
        }
        for (std::uint32_t i = n; i < c.readCount; ++i) {
            EXPECT_EQ(original[i], 99.0f) << "wrote past 160 at " << i;
        }
    }
}

TEST(RealtimeParameterBlock, WaveformCountWrapsAroundThirtyTwoBits) {
    BlockPtr block = makeBlock();
    // Starting two short of 2^32 reaches the wrap in three pushes. Since 2^32 leaves a remainder
    // of 96 when divided by 160, the slot after 95 is 0 and not 96: the ring order breaks once at
    // the wrap.
    block->waveformCount.store(0xFFFFFFFFu - 1);
    pushWaveformPair(block.get(), 1, -1); // slot (2^32 − 2) mod 160 = 94
    pushWaveformPair(block.get(), 2, -2); // slot 95
    pushWaveformPair(block.get(), 3, -3); // count wraps to 0: slot 0
    EXPECT_EQ(block->waveformCount.load(), 1u);
    EXPECT_EQ(block->originalRing[94].load(), 1.0f);
    EXPECT_EQ(block->originalRing[95].load(), 2.0f);
    EXPECT_EQ(block->originalRing[0].load(), 3.0f);
    float original[1], processed[1];
    // With the count at 1, the newest pair is looked up in slot 0, so it is still found right
    // after the wrap.
    readWaveform(block.get(), original, processed, 1);
    EXPECT_EQ(original[0], 3.0f);
}

} // namespace
} // namespace calmora
