#include "TestMainLoop.h"

#include <algorithm>

namespace calmora {

TestMainLoop::TestMainLoop() : m_queue(std::make_shared<Queue>()) {}

TestMainLoop::~TestMainLoop() = default;

std::uint64_t TestMainLoop::enqueue(double deadline, std::function<void()> work, double intervalSeconds,
                                    std::uint64_t id) {
    const std::uint64_t sequence = ++m_sequence;
    if (id == 0) {
        id = sequence;
    }
    const Key key{deadline, sequence};
    m_queue->items.emplace(key, Item{id, std::move(work), intervalSeconds});
    m_queue->keysById[id] = key;
    return id;
}

CancelOperation TestMainLoop::cancellerFor(std::uint64_t id) {
    std::weak_ptr<Queue> weakQueue = m_queue;
    return [weakQueue, id] {
        const std::shared_ptr<Queue> queue = weakQueue.lock();
        if (!queue) {
            return;
        }
        const auto found = queue->keysById.find(id);
        if (found != queue->keysById.end()) {
            queue->items.erase(found->second);
            queue->keysById.erase(found);
        }
    };
}

void TestMainLoop::post(std::function<void()> work) {
    enqueue(m_now, std::move(work), 0);
}

CancelOperation TestMainLoop::schedule(double afterSeconds, std::function<void()> work) {
    return cancellerFor(enqueue(m_now + std::max(0.0, afterSeconds), std::move(work), 0));
}

CancelOperation TestMainLoop::repeat(double intervalSeconds, std::function<void()> tick) {
    const double interval = std::max(1e-9, intervalSeconds);
    return cancellerFor(enqueue(m_now + interval, std::move(tick), interval));
}

double TestMainLoop::now() const {
    return m_now;
}

std::size_t TestMainLoop::pendingCount() const {
    return m_queue->items.size();
}

void TestMainLoop::advance(double seconds) {
    const double end = m_now + std::max(0.0, seconds);
    // Work may destroy the objects that own cancel operations; the queue itself stays alive here.
    const std::shared_ptr<Queue> queue = m_queue;
    while (!queue->items.empty() && queue->items.begin()->first.first <= end) {
        auto first = queue->items.begin();
        const double deadline = first->first.first;
        Item item = std::move(first->second);
        queue->items.erase(first);
        queue->keysById.erase(item.id);
        m_now = std::max(m_now, deadline);
        if (item.intervalSeconds > 0) {
            // Re-arm before the tick runs, so that the tick may cancel its own timer.
            enqueue(deadline + item.intervalSeconds, item.work, item.intervalSeconds, item.id);
        }
        item.work();
    }
    m_now = end;
}

} // namespace calmora
