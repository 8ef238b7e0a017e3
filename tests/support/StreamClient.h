#pragma once

#include <cstdint>
#include <pipewire/pipewire.h>

namespace calmora::testing {

// A PipeWire client of a test's own, on a thread loop: owns the loop, the context and the connection. Make
// streams under lock(), then start(). The owner calls stop() before it destroys its streams.
class StreamClient {
public:
    explicit StreamClient(const char* name);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Null when the server could not be reached.
    pw_core* core() const { return m_core; }
    void lock() const { pw_thread_loop_lock(m_loop); }
    void unlock() const { pw_thread_loop_unlock(m_loop); }
    void start() { pw_thread_loop_start(m_loop); }
    void stop();

private:
    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    bool m_stopped = false;
};

// Connects `stream` as interleaved 32-bit float stereo (FL, FR) at `rateHz`, linked by the session manager,
// with its process callback on the data thread.
int connectStereoFloat(pw_stream* stream, pw_direction direction, std::uint32_t rateHz);

} // namespace calmora::testing
