#pragma once

#include "MainLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace calmora {

// A plain main loop on poll(2), for the command-line tools and the PipeWire tests: posted work, timers on the
// monotonic clock, and file descriptors watched for input (PipeWire's loop fd, a signal pipe). Single thread:
// every operation, and every cancel operation it returns, must be called on the thread that runs it.
class PollMainLoop : public MainLoop {
public:
    PollMainLoop();
    ~PollMainLoop() override;
    PollMainLoop(const PollMainLoop&) = delete;
    PollMainLoop& operator=(const PollMainLoop&) = delete;

    void post(std::function<void()> work) override;
    CancelOperation schedule(double afterSeconds, std::function<void()> work) override;
    CancelOperation repeat(double intervalSeconds, std::function<void()> tick) override;

    // Calls `onReadable` on a loop turn whenever `fd` has input (or hung up), until cancelled. The fd stays
    // the caller's.
    CancelOperation watch(int fd, std::function<void()> onReadable);

    // Runs until quit() is called.
    void run();
    // Runs until `done` returns true (checked after every turn) or `timeoutSeconds` pass; returns `done()`.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    // Runs for `seconds`.
    void runFor(double seconds);
    // Makes run() return after the current turn.
    void quit() { m_quit = true; }

private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        std::uint64_t id = 0;
        std::function<void()> work;
        Clock::duration interval{}; // > 0 for a repeating timer
    };
    using Key = std::pair<Clock::time_point, std::uint64_t>;
    struct State {
        std::map<Key, Item> timers;
        std::unordered_map<std::uint64_t, Key> keysById;
        std::map<std::uint64_t, std::pair<int, std::function<void()>>> watches;
    };

    std::uint64_t enqueue(Clock::time_point deadline, std::function<void()> work, Clock::duration interval,
                          std::uint64_t id = 0);
    CancelOperation timerCanceller(std::uint64_t id);
    // One turn: waits at most until `limit` for a timer or input, then runs what is due.
    void turn(Clock::time_point limit);

    std::shared_ptr<State> m_state;
    std::uint64_t m_sequence = 0;
    bool m_quit = false;
};

} // namespace calmora
