#pragma once

// Internal to platform/pipewire: the aggregate device's audio side, a pw_filter with an input port per
// channel (FL, FR, … fed from the capture sink's monitor) and an output port per channel, or one MONO port
// for a mono output (linked to the output device), whose realtime process callback hands the port buffers to
// the I/O block.

#include "AudioHardware.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <pipewire/filter.h>
#include <string>
#include <vector>

namespace calmora::pipewire {

class PipeWireConnection;

class PipeWireRouteFilter {
public:
    // The largest cycle the callback processes; longer cycles play silence. PipeWire's quantum limit is 8192.
    static constexpr std::uint32_t maxFrames = 8192;
    static constexpr std::uint32_t maxChannels = 8;

    PipeWireRouteFilter(std::shared_ptr<PipeWireConnection> connection, pw_context* context);
    ~PipeWireRouteFilter();
    PipeWireRouteFilter(const PipeWireRouteFilter&) = delete;
    PipeWireRouteFilter& operator=(const PipeWireRouteFilter&) = delete;

    // Creates the node, inactive: 0 or a negative errno. `latency` is its `node.latency`, or empty for none.
    // `channels` (one to maxChannels, as `audio.channel` names them) are its inputs and, unless `monoOutput`,
    // its outputs; with `monoOutput` (two channels only) one MONO output gets the block's mono output (a
    // one-buffer output list).
    int create(const std::string& nodeName, const std::string& description, const std::string& latency,
               const std::vector<std::string>& channels, bool monoOutput);
    const std::vector<std::string>& channels() const { return m_channels; }
    bool monoOutput() const { return m_outputCount == 1 && m_inputCount == 2; }
    std::uint32_t outputCount() const { return m_outputCount; }
    // The node's registry id once the daemon made it, else SPA_ID_INVALID.
    std::uint32_t nodeID() const;
    // A negative errno once the filter failed, else 0.
    int error() const { return m_error; }

    // Only while stopped.
    void setBlock(RealtimeBlock block);
    bool hasBlock() const { return m_block.function != nullptr; }
    // Starts calling the block. 0 or a negative errno.
    int start();
    // Once it returns the block is no longer called and the filter is silent.
    void stop();
    // Once it returns the block is no longer called; a started filter plays its input through unchanged
    // until it is stopped, started again or destroyed (streams still in the capture sink stay heard while
    // they are handed back to their outputs).
    void passThrough();
    bool isRunning() const { return m_running.load(std::memory_order_relaxed); }

private:
    static void onProcess(void* data, spa_io_position* position) noexcept CALMORA_NONBLOCKING;
    static void onStateChanged(void* data, pw_filter_state old, pw_filter_state state, const char* error);
    void process(spa_io_position* position) noexcept CALMORA_NONBLOCKING;
    void flushAfterPause(const AudioIOCycle& cycle, std::uint32_t frames,
                         std::uint32_t rateHz) noexcept CALMORA_NONBLOCKING;
    // Waits until a process call in progress on the data thread has returned.
    void waitForDataThread();

    std::shared_ptr<PipeWireConnection> m_connection;
    pw_context* m_context;
    pw_filter* m_filter = nullptr;
    spa_hook m_listener{};
    std::vector<std::string> m_channels;
    // Set by create(), before the callback can run.
    std::array<void*, maxChannels> m_inputs{};
    std::array<void*, maxChannels> m_outputs{};
    std::uint32_t m_inputCount = 2;
    std::uint32_t m_outputCount = 2;
    int m_error = 0;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_passThrough{false};
    bool m_active = false; // the node was made active (main thread)
    RealtimeBlock m_block; // written only while stopped, after waitForDataThread()
    // Preallocated for the callback: silence for a missing input, a sink for a missing output.
    std::unique_ptr<float[]> m_silence;
    std::unique_ptr<float[]> m_scratch;
    std::array<AudioBuffer, maxChannels> m_inputBuffers{};
    std::array<AudioBuffer, maxChannels> m_outputBuffers{};
    // Where and when the next cycle starts by the graph's clock if none is skipped; data thread only (reset
    // by start() while no cycle runs).
    static constexpr std::uint64_t noPosition = ~std::uint64_t{0};
    std::uint64_t m_nextPosition = noPosition;
    std::uint64_t m_nextNanos = 0; // CLOCK_MONOTONIC
};

} // namespace calmora::pipewire
