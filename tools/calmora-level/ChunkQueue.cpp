/*
 * Hands a fixed set of chunks round between a producer and a consumer using three growing counts:
 * pushed, taken and recycled. Their differences say how many chunks are empty or filled. The lock
 * covers the counts and flags only; the chunk contents are used outside it, by whichever side
 * holds the chunk.
 */
#include "ChunkQueue.h"

#include <algorithm>
#include <cassert>

namespace calmora {

// Eight chunks give a resume level of 4. One chunk would give 0, which would end a wait with
// nothing ready, hence the minimum of 1.
ChunkQueue::ChunkQueue(std::size_t chunks, std::size_t channels, std::size_t framesPerChunk)
    : m_chunks(chunks, Chunk(channels, framesPerChunk)), m_resumeLevel(std::max<std::size_t>(1, chunks / 2)) {
    assert(chunks > 0);
}

Chunk* ChunkQueue::emptyChunk() {
    std::unique_lock lock(m_mutex);
    if (!m_cancelled && emptyCount() == 0) {
        m_producerWaiting = true;
        m_changed.wait(lock, [this] { return m_cancelled || emptyCount() >= m_resumeLevel; });
        m_producerWaiting = false;
    }
    // m_pushed moves only in push(), so the slot stays the same until then.
    return m_cancelled ? nullptr : &m_chunks[m_pushed % m_chunks.size()];
}

void ChunkQueue::push() {
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        assert(!m_closed && emptyCount() > 0);
        ++m_pushed;
        // Below the resume level the consumer is left asleep; close() wakes it for a remainder
        // that never reaches that level.
        wake = m_consumerWaiting && filledCount() >= m_resumeLevel;
    }
    if (wake) {
        m_changed.notify_all();
    }
}

void ChunkQueue::close() {
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

Chunk* ChunkQueue::filledChunk() {
    std::unique_lock lock(m_mutex);
    assert(m_taken == m_recycled);
    if (!m_cancelled && !m_closed && filledCount() == 0) {
        m_consumerWaiting = true;
        m_changed.wait(lock, [this] { return m_cancelled || m_closed || filledCount() >= m_resumeLevel; });
        m_consumerWaiting = false;
    }
    // After close() the chunks still filled are handed out first; after cancel() they are
    // abandoned.
    if (m_cancelled || filledCount() == 0) {
        return nullptr;
    }
    // Taking a chunk does not make it empty: emptyCount() goes by m_recycled, so the producer
    // cannot overwrite it before recycle().
    return &m_chunks[m_taken++ % m_chunks.size()];
}

void ChunkQueue::recycle() {
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        assert(m_recycled < m_taken);
        ++m_recycled;
        wake = m_producerWaiting && emptyCount() >= m_resumeLevel;
    }
    if (wake) {
        m_changed.notify_all();
    }
}

void ChunkQueue::cancel() {
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled = true;
    }
    m_changed.notify_all();
}

} // namespace calmora
