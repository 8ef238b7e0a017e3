#pragma once

#include "StreamClient.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace calmora::testing {

// What an output plays, heard in this process: a capture stream on the output's monitor, on a PipeWire thread
// loop of its own, summed into 10 ms blocks (both channels mixed). Only what arrives once the stream is
// linked counts, so a listener started after a change hears only what follows it.
class OutputListener {
public:
    static constexpr std::uint32_t rateHz = 48000;
    static constexpr std::uint32_t blockFrames = rateHz / 100;
    // The node name of every listener's stream.
    static constexpr const char* streamName = "calmora-test-listener";

    // Gaps in a steady tone: samples whose absolute value stays under `threshold` for at least
    // `minimumFrames`, after the first sample above it.
    struct GapRule {
        float threshold = 0.01f;
        std::uint64_t minimumFrames = rateHz / 200;
    };
    struct Gap {
        std::uint64_t startFrame = 0;
        std::uint64_t frames = 0;
        // CLOCK_MONOTONIC time of its first quiet sample, from the graph's clock.
        std::uint64_t startNanos = 0;
    };

    explicit OutputListener(std::string nodeName);
    // A passive listener does not keep the output running: it hears it only while something else plays.
    OutputListener(std::string nodeName, GapRule gapRule, bool passive = false);
    ~OutputListener();
    OutputListener(const OutputListener&) = delete;
    OutputListener& operator=(const OutputListener&) = delete;

    const std::string& nodeName() const { return m_nodeName; }
    // False when the server could not be reached: nothing will be heard.
    bool connected() const { return m_stream != nullptr; }
    // Mean squares of the complete blocks heard so far.
    std::vector<double> blocks() const;
    // Mean squares of the complete blocks that lie within frames [fromFrame, toFrame).
    std::vector<double> blocksBetween(std::uint64_t fromFrame, std::uint64_t toFrame) const;
    // RMS of the left and of the right channel over the last `blockCount` complete blocks (a route that lost
    // one side plays the other at −6 dB in the mix).
    std::pair<double, double> channelRMS(std::size_t blockCount) const;

    // The gaps so far; one still open at the end counts with its length so far.
    std::vector<Gap> gaps() const;
    std::uint64_t framesHeard() const;
    // CLOCK_MONOTONIC time of the first sample above the gap threshold, or 0 before one was heard.
    std::uint64_t firstSoundNanos() const;
    // The first sample above the gap threshold, counted in frames heard (0 before one).
    std::uint64_t firstSoundFrame() const;
    // Frames from the first to the last sample above the gap threshold, both included (0 before one).
    std::uint64_t soundSpanFrames() const;
    // Frames in the graph's last cycle: its quantum.
    std::uint32_t cycleFrames() const;

private:
    void process();

    std::string m_nodeName;
    StreamClient m_client;
    pw_stream* m_stream = nullptr;
    spa_hook m_listener{};

    mutable std::mutex m_mutex;
    std::vector<double> m_blocks;
    std::vector<std::pair<double, double>> m_channelBlocks;
    double m_blockSum = 0;
    double m_leftSum = 0;
    double m_rightSum = 0;
    std::uint32_t m_blockFill = 0;
    std::uint64_t m_frames = 0;
    GapRule m_gapRule;
    bool m_heardSound = false;
    std::uint64_t m_quietSince = 0;
    std::uint64_t m_quietSinceNanos = 0;
    std::uint64_t m_firstSoundNanos = 0;
    std::uint64_t m_firstSoundFrame = 0;
    std::uint64_t m_lastSoundFrame = 0;
    std::uint32_t m_cycleFrames = 0;
    std::vector<Gap> m_gaps;
    std::atomic<spa_io_position*> m_position{nullptr};
};

} // namespace calmora::testing
