/*
 * Keeps a virtual clock and a queue sorted by deadline, so that time passes only inside advance().
 * Each way of handing over work goes through enqueue(), which files the item under its deadline
 * and a rising sequence number and notes that key by id. Cancelling looks the id up to find the
 * item, wherever a repeating timer has moved to since.
 */
#include "TestMainLoop.h"

#include <algorithm>
#include <cmath>

namespace calmora {
namespace {

// Seconds to whole nanoseconds; negative and NaN delays count as 0.
std::int64_t nanoseconds(double seconds) {
    if (!(seconds > 0)) {
        return 0;
    }
    // The cap of 1e9 seconds keeps the product at 1e18, which fits in 64 bits; 0.05 becomes
    // 50,000,000.
    return static_cast<std::int64_t>(std::llround(std::min(seconds, 1e9) * 1e9));
}

} // namespace

TestMainLoop::TestMainLoop() : m_queue(std::make_shared<Queue>()) {}

TestMainLoop::~TestMainLoop() = default;

std::uint64_t TestMainLoop::enqueue(std::int64_t deadline, std::function<void()> work, std::int64_t interval,
                                    std::uint64_t id) {
    const std::uint64_t sequence = ++m_sequence;
    // Sequences start at 1, so 0 can mean "no id yet". A re-armed timer keeps its id, so its
    // canceller still works, but takes a new sequence and queues behind work already due at the
    // same time.
    if (id == 0) {
        id = sequence;
    }
    const Key key{deadline, sequence};
    m_queue->items.emplace(key, Item{id, std::move(work), interval});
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
    return cancellerFor(enqueue(m_now + nanoseconds(afterSeconds), std::move(work), 0));
}

CancelOperation TestMainLoop::repeat(double intervalSeconds, std::function<void()> tick) {
    // At least 1 ns, because an interval of 0 marks one-shot work.
    const std::int64_t interval = std::max<std::int64_t>(1, nanoseconds(intervalSeconds));
    return cancellerFor(enqueue(m_now + interval, std::move(tick), interval));
}

double TestMainLoop::now() const {
    return static_cast<double>(m_now) / 1e9;
}

std::size_t TestMainLoop::pendingCount() const {
    return m_queue->items.size();
}

void TestMainLoop::advance(double seconds) {
    const std::int64_t end = m_now + nanoseconds(seconds);
    // Work may destroy the objects that own cancel operations; the queue itself stays alive here.
    const std::shared_ptr<Queue> queue = m_queue;
    // With a 0.05 s timer, advance(0.12) from 0 ticks at 50 and 100 ms, leaves the 150 ms tick
    // queued and ends at 120 ms.
    while (!queue->items.empty() && queue->items.begin()->first.first <= end) {
        auto first = queue->items.begin();
        const std::int64_t deadline = first->first.first;
        Item item = std::move(first->second);
        queue->items.erase(first);
        queue->keysById.erase(item.id);
        m_now = std::max(m_now, deadline);
        if (item.interval > 0) {
            // Re-arm before the tick runs, so that the tick may cancel its own timer.
            enqueue(deadline + item.interval, item.work, item.interval, item.id);
        }
        item.work();
    }
    m_now = end;
}

} // namespace calmora
