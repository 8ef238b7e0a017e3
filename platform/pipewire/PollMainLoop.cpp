/*
 * Runs callbacks on one thread from two sources: timers, sorted by deadline and then by sequence
 * number, and file descriptors watched with poll. Posted work is a timer due at once, so it takes
 * the same path through enqueue(). The run methods loop over turn(), which waits, calls the ready
 * watches and then the due timers. Cancel operations hold the state weakly and do nothing once it
 * is gone.
 */
#include "PollMainLoop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <utility>
#include <vector>

namespace calmora {
namespace {

std::chrono::steady_clock::duration durationOf(double seconds) {
    // Written this way round so that NaN also gives 0. The cap of 1e6 s, which infinity gets too,
    // keeps the cast to clock ticks from overflowing.
    if (!(seconds > 0)) {
        return {};
    }
    const double bounded = std::min(seconds, 1e6);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(bounded));
}

} // namespace

PollMainLoop::PollMainLoop() : m_state(std::make_shared<State>()) {}

PollMainLoop::~PollMainLoop() = default;

std::uint64_t PollMainLoop::enqueue(Clock::time_point deadline, std::function<void()> work,
                                    Clock::duration interval, std::uint64_t id) {
    const std::uint64_t sequence = ++m_sequence;
    // An id outlives its key: a repeating timer first queued as sequence 5 keeps id 5 when
    // re-armed as 9, and keysById leads its canceller to the new key.
    if (id == 0) {
        id = sequence;
    }
    const Key key{deadline, sequence};
    m_state->timers.emplace(key, Item{id, std::move(work), interval});
    m_state->keysById[id] = key;
    return id;
}

CancelOperation PollMainLoop::timerCanceller(std::uint64_t id) {
    std::weak_ptr<State> weakState = m_state;
    return [weakState, id] {
        if (const std::shared_ptr<State> state = weakState.lock()) {
            const auto found = state->keysById.find(id);
            if (found != state->keysById.end()) {
                state->timers.erase(found->second);
                state->keysById.erase(found);
            }
        }
    };
}

void PollMainLoop::post(std::function<void()> work) {
    enqueue(Clock::now(), std::move(work), {});
}

CancelOperation PollMainLoop::schedule(double afterSeconds, std::function<void()> work) {
    return timerCanceller(enqueue(Clock::now() + durationOf(afterSeconds), std::move(work), {}));
}

CancelOperation PollMainLoop::repeat(double intervalSeconds, std::function<void()> tick) {
    // At least 1 ms, because turn() takes a zero interval for a one-shot timer and repeat(0) would
    // tick once.
    const Clock::duration interval =
        std::max<Clock::duration>(durationOf(intervalSeconds), std::chrono::milliseconds(1));
    return timerCanceller(enqueue(Clock::now() + interval, std::move(tick), interval));
}

CancelOperation PollMainLoop::watch(int fd, std::function<void()> onReadable) {
    const std::uint64_t id = ++m_sequence;
    m_state->watches.emplace(id, std::make_pair(fd, std::move(onReadable)));
    std::weak_ptr<State> weakState = m_state;
    return [weakState, id] {
        if (const std::shared_ptr<State> state = weakState.lock()) {
            state->watches.erase(id);
        }
    };
}

void PollMainLoop::turn(Clock::time_point limit) {
    const std::shared_ptr<State> state = m_state; // work may destroy the loop's owner, not the state
    Clock::time_point wake = limit;
    if (!state->timers.empty()) {
        wake = std::min(wake, state->timers.begin()->first.first);
    }
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> watchIDs;
    for (const auto& [id, watched] : state->watches) {
        fds.push_back(pollfd{watched.first, POLLIN, 0});
        watchIDs.push_back(id);
    }
    const Clock::time_point now = Clock::now();
    int timeoutMs = 0;
    if (wake > now) {
        // Rounded up: 0.4 ms cut to 0 would make the loop spin until the timer is due.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        timeoutMs = static_cast<int>(std::min<long long>(wait, 60'000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            // An earlier callback of this turn may have cancelled this watch; the copy below lets
            // a callback cancel itself while it runs.
            const auto found = state->watches.find(watchIDs[i]);
            if (found != state->watches.end()) {
                const std::function<void()> onReadable = found->second.second;
                onReadable();
            }
        }
    }
    // Timers due now, and only those: work they post waits for the next turn.
    const Clock::time_point due = Clock::now();
    const std::uint64_t lastSequence = m_sequence;
    while (!state->timers.empty()) {
        auto first = state->timers.begin();
        // Work added since then is due no earlier than `due` and has a higher sequence, so it
        // sorts behind every older due timer and stopping at it skips none.
        if (first->first.first > due || first->first.second > lastSequence) {
            break;
        }
        const Clock::time_point deadline = first->first.first;
        Item item = std::move(first->second);
        state->timers.erase(first);
        state->keysById.erase(item.id);
        // Ticks keep to their grid unless late: with deadline 100 ms and interval 10 ms, `due` 103
        // gives 110, but `due` 135 gives 135, one tick for all those missed.
        if (item.interval > Clock::duration::zero()) {
            // Re-armed before it runs, so that it can cancel itself.
            enqueue(std::max(deadline + item.interval, due), item.work, item.interval, item.id);
        }
        item.work();
    }
}

void PollMainLoop::run() {
    // Clears an earlier quit(), so only one made while run() is going ends it.
    m_quit = false;
    while (!m_quit) {
        turn(Clock::now() + std::chrono::seconds(60));
    }
}

bool PollMainLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    const Clock::time_point end = Clock::now() + durationOf(timeoutSeconds);
    while (!done()) {
        // With a zero timeout no turn runs. quit() does not end this loop or the one in runFor().
        if (Clock::now() >= end) {
            return done();
        }
        turn(end);
    }
    return true;
}

void PollMainLoop::runFor(double seconds) {
    const Clock::time_point end = Clock::now() + durationOf(seconds);
    while (Clock::now() < end) {
        turn(end);
    }
}

} // namespace calmora
