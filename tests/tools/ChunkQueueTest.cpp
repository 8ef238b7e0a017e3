// The ring of chunks between calmora-level's reading, processing and writing threads.

#include "ChunkQueue.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace calmora {
namespace {

constexpr std::size_t ringSize = 4;
constexpr std::size_t chunkFrames = 64;

// The consumer marks what it has given back before giving it back, so whenever the queue lets the producer
// have a chunk, the mark already counts the recycle that freed it.
TEST(ChunkQueue, DeliversEveryChunkOnceInOrderAndNeverOverwritesOneInUse) {
    ChunkQueue queue(ringSize, 2, chunkFrames);
    constexpr int chunks = 5000;
    std::atomic<int> recycled{0};
    std::thread producer([&] {
        for (int index = 0; index < chunks; ++index) {
            Chunk* chunk = queue.emptyChunk();
            if (chunk == nullptr) {
                ADD_FAILURE() << "no chunk for " << index;
                break;
            }
            EXPECT_LT(index - recycled.load(), static_cast<int>(ringSize));
            chunk->frames = 1 + static_cast<std::size_t>(index) % chunkFrames;
            chunk->inputFramesDone = index;
            std::fill(chunk->samples.begin(), chunk->samples.end(), static_cast<float>(index));
            queue.push();
        }
        queue.close();
    });
    int expected = 0;
    while (Chunk* chunk = queue.filledChunk()) {
        if (chunk->inputFramesDone != expected) {
            ADD_FAILURE() << "chunk " << chunk->inputFramesDone << " where " << expected << " was due";
            queue.cancel();
            break;
        }
        EXPECT_EQ(chunk->frames, 1 + static_cast<std::size_t>(expected) % chunkFrames);
        // A producer writing into this chunk now would show at either end.
        EXPECT_EQ(chunk->channel(0)[0], static_cast<float>(expected));
        EXPECT_EQ(chunk->channel(1)[chunkFrames - 1], static_cast<float>(expected));
        ++expected;
        recycled.fetch_add(1);
        queue.recycle();
    }
    producer.join();
    EXPECT_EQ(expected, chunks);
}

// A waiting consumer resumes only at half a ring, so the end of the stream must wake it for fewer.
TEST(ChunkQueue, CloseHandsOverWhatIsLeftThenEnds) {
    for (const int pushed : {0, 1, 3}) {
        SCOPED_TRACE(pushed);
        ChunkQueue queue(ringSize, 1, chunkFrames);
        int taken = 0;
        std::thread consumer([&] {
            while (queue.filledChunk() != nullptr) {
                ++taken;
                queue.recycle();
            }
        });
        for (int index = 0; index < pushed; ++index) {
            EXPECT_NE(queue.emptyChunk(), nullptr);
            queue.push();
        }
        queue.close();
        consumer.join();
        EXPECT_EQ(taken, pushed);
    }
}

TEST(ChunkQueue, CancelReleasesAWaitingProducerAndConsumer) {
    ChunkQueue full(ringSize, 1, chunkFrames);
    for (std::size_t index = 0; index < ringSize; ++index) {
        ASSERT_NE(full.emptyChunk(), nullptr);
        full.push();
    }
    ChunkQueue empty(ringSize, 1, chunkFrames);
    // Whether each thread is already waiting when the cancel comes or only about to, it must end with null.
    Chunk notYet(1, 1);
    Chunk* produced = &notYet;
    Chunk* consumed = &notYet;
    std::thread producer([&] { produced = full.emptyChunk(); });
    std::thread consumer([&] { consumed = empty.filledChunk(); });
    full.cancel();
    empty.cancel();
    producer.join();
    consumer.join();
    EXPECT_EQ(produced, nullptr);
    EXPECT_EQ(consumed, nullptr);
    EXPECT_EQ(full.filledChunk(), nullptr);
}

} // namespace
} // namespace calmora
