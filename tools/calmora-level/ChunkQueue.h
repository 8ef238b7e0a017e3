#pragma once

#include "Chunk.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace calmora {

// A fixed ring of chunks between one producer and one consumer: the producer fills the next empty chunk and
// pushes it, the consumer takes the filled ones in order and recycles each when done with it. Memory is set
// at construction however long the stream. A side that finds nothing to do waits until half the ring is
// ready for it (or the stream ends), so the two threads wake each other once per half ring rather than once
// per chunk. Either side (or a third thread) may cancel, which wakes both sides for good.
class ChunkQueue {
public:
    ChunkQueue(std::size_t chunks, std::size_t channels, std::size_t framesPerChunk);
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;

    // Producer: the chunk to fill next, once the consumer has recycled it; null once cancelled. Asking
    // again without pushing returns the same chunk.
    Chunk* emptyChunk();
    // Producer: hands over the chunk emptyChunk() returned.
    void push();
    // Producer: nothing more will be pushed.
    void close();

    // Consumer: the oldest chunk pushed and not yet taken; null once the queue is closed and drained, or at
    // once when cancelled. The consumer recycles each chunk before it takes the next: holding more, it could
    // wait for a half ring the producer has no room to fill.
    Chunk* filledChunk();
    // Consumer: gives back the oldest chunk taken, for the producer to fill again.
    void recycle();

    void cancel();

private:
    std::size_t emptyCount() const { return m_chunks.size() - (m_pushed - m_recycled); }
    std::size_t filledCount() const { return m_pushed - m_taken; }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Chunk> m_chunks;
    const std::size_t m_resumeLevel;
    // Chunk n of the stream lives in m_chunks[n % size]; the counts only grow.
    std::uint64_t m_pushed = 0;
    std::uint64_t m_taken = 0;
    std::uint64_t m_recycled = 0;
    bool m_closed = false;
    bool m_cancelled = false;
    bool m_producerWaiting = false;
    bool m_consumerWaiting = false;
};

} // namespace calmora
