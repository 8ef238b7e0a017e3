/*
 * Measures loudness on a worker thread fed through a bounded queue of copied chunks. add() fills
 * the queue, measureQueued() drains it and hands the emptied vectors back for reuse, and finish()
 * waits until the worker is idle. One mutex guards the queue and flags, and one condition variable
 * serves every wait, so each waiter rechecks its own condition.
 */
#include "BackgroundMeter.h"

namespace calmora {
namespace {

constexpr std::size_t maxQueuedChunks = 4;

} // namespace

BackgroundMeter::BackgroundMeter(std::unique_ptr<LoudnessMeter> meter, int channels)
    : m_meter(std::move(meter)), m_channels(static_cast<std::size_t>(channels)),
      m_thread([this] { measureQueued(); }) {}

BackgroundMeter::~BackgroundMeter() {
    {
        const std::lock_guard lock(m_mutex);
        m_closing = true;
        // Chunks still queued are dropped unmeasured, so finish() has to come before destruction
        // if the result matters.
        m_queued.clear();
    }
    m_changed.notify_all();
    m_thread.join();
}

void BackgroundMeter::add(const float* interleaved, std::size_t frames) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queued.size() < maxQueuedChunks; });
    std::vector<float> chunk;
    if (!m_spare.empty()) {
        chunk = std::move(m_spare.back());
        m_spare.pop_back();
    }
    // assign() keeps a spare vector's capacity, so a chunk that fits needs no new allocation.
    chunk.assign(interleaved, interleaved + frames * m_channels);
    m_queued.push_back(std::move(chunk));
    lock.unlock();
    m_changed.notify_all();
}

std::optional<LoudnessMeasurement> BackgroundMeter::finish() {
    std::unique_lock lock(m_mutex);
    // An empty queue is not enough: the last chunk has left it while still being measured, which
    // m_busy covers.
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_busy; });
    if (m_failed) {
        return std::nullopt;
    }
    return m_meter->measurement();
}

void BackgroundMeter::measureQueued() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [this] { return m_closing || !m_queued.empty(); });
        if (m_closing) {
            return;
        }
        std::vector<float> chunk = std::move(m_queued.front());
        m_queued.pop_front();
        m_busy = true;
        const bool failedBefore = m_failed;
        // Measuring runs unlocked so that add() can go on queueing meanwhile.
        lock.unlock();
        m_changed.notify_all();
        // After one failure later chunks are still taken but not measured, so add() never waits on
        // a full queue for good.
        const bool added = failedBefore || m_meter->add(chunk.data(), chunk.size() / m_channels);
        lock.lock();
        m_failed = !added;
        m_busy = false;
        m_spare.push_back(std::move(chunk));
        m_changed.notify_all();
    }
}

} // namespace calmora
