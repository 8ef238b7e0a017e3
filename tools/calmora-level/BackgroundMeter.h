#pragma once

#include "LoudnessMeter.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace calmora {

// Feeds a LoudnessMeter on a thread of its own. libebur128's true-peak oversampling costs several times
// what the processing does, so measuring input and output beside the processing is what keeps a measured
// run fast.
class BackgroundMeter {
public:
    BackgroundMeter(std::unique_ptr<LoudnessMeter> meter, int channels);
    ~BackgroundMeter();
    BackgroundMeter(const BackgroundMeter&) = delete;
    BackgroundMeter& operator=(const BackgroundMeter&) = delete;

    // Copies the frames and queues them; waits while the meter is a few chunks behind, so memory stays
    // bounded.
    void add(const float* interleaved, std::size_t frames);
    // Waits until everything queued is measured. None when the meter ran out of memory on the way.
    std::optional<LoudnessMeasurement> finish();

private:
    void measureQueued();

    std::unique_ptr<LoudnessMeter> m_meter;
    std::size_t m_channels;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<float>> m_queued; // interleaved chunks, oldest first
    std::vector<std::vector<float>> m_spare; // measured chunks, reused for later ones
    bool m_busy = false;                     // the thread is measuring a chunk it took off the queue
    bool m_closing = false;
    bool m_failed = false;
    std::thread m_thread; // last: it starts once everything above exists
};

} // namespace calmora
