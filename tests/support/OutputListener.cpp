/*
 * Captures what an output plays and measures it while it arrives. The constructor connects a
 * PipeWire stream, whose data thread then calls process() for each buffer; that adds to running
 * sums, closes finished blocks and gaps, and advances the frame count. The getters take the same
 * mutex and return copies, so a test can call them at any time while the stream runs. Frame
 * positions count from the first frame heard, while times in nanoseconds come from the graph's
 * clock.
 */
#include "OutputListener.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <sstream>
#include <thread>

namespace calmora::testing {

// The default rule reports quiet stretches of at least 240 frames (48000 / 200), which is 5 ms.
OutputListener::OutputListener(std::string nodeName) : OutputListener(std::move(nodeName), GapRule{}) {}

OutputListener::OutputListener(std::string nodeName, GapRule gapRule, bool passive)
    : m_nodeName(std::move(nodeName)), m_client("listener"), m_gapRule(gapRule) {
    // m_stream stays null here, and the destructor relies on that to skip the stream's cleanup.
    if (m_client.core() == nullptr) {
        return; // connected() says so
    }
    m_client.lock();
    // Capturing from a sink means listening to its monitor. The null pointer ends the property
    // list, and pw_stream_new() takes ownership of the properties, so they are not freed here.
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
                          m_nodeName.c_str(), PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_PASSIVE,
                          passive ? "true" : "false", PW_KEY_NODE_NAME, streamName, nullptr);
    m_stream = pw_stream_new(m_client.core(), streamName, props);
    // PipeWire keeps a pointer to this table, so it has to outlive the stream. One static table
    // serves all listeners because each passes itself as the data argument.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = [](void* data) { static_cast<OutputListener*>(data)->process(); };
        e.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t) {
            // The area tells process() the time of the current cycle. The pointer is atomic
            // because it is set here and read in process(), and it may be null.
            if (id == SPA_IO_Position) {
                static_cast<OutputListener*>(data)->m_position = static_cast<spa_io_position*>(area);
            }
        };
        return e;
    }();
    pw_stream_add_listener(m_stream, &m_listener, &events, this);
    // The data thread calls process(): the test's own thread never delays what it hears.
    connectStereoFloat(m_stream, PW_DIRECTION_INPUT, rateHz);
    // The stream is fully set up under the lock before the client starts.
    m_client.unlock();
    m_client.start();
}

OutputListener::~OutputListener() {
    // Stops the client before the hook and the stream go away, so that no callback reaches an
    // object that is being taken apart.
    m_client.stop();
    if (m_stream != nullptr) {
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
    }
}

void OutputListener::process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream);
    if (buffer == nullptr) {
        return;
    }
    const spa_data& data = buffer->buffer->datas[0];
    const auto* samples = static_cast<const float*>(data.data);
    if (samples != nullptr && data.chunk != nullptr) {
        // A frame is two interleaved floats, 8 bytes, so a chunk of 8192 bytes holds 1024 frames.
        const std::uint32_t frames = data.chunk->size / (2 * sizeof(float));
        samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) +
                                                 data.chunk->offset % data.maxsize);
        const spa_io_position* position = m_position.load();
        const std::uint64_t cycleNanos = position != nullptr ? position->clock.nsec : 0;
        // Time of frame i within this cycle: frame 480 lies 10,000,000 ns after its start. The
        // widening to 64 bits keeps the product from overflowing. Without a position area the
        // times count from 0.
        const auto nanosOf = [&](std::uint32_t i) {
            return cycleNanos + std::uint64_t(i) * 1000000000u / rateHz;
        };
        // Held for the whole buffer, so a getter never sees blocks, gaps and frame count from
        // different points in time.
        const std::lock_guard lock(m_mutex);
        m_cycleFrames = frames;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double mono = 0.5 * (double(samples[2 * i]) + double(samples[2 * i + 1]));
            m_blockSum += mono * mono;
            m_leftSum += double(samples[2 * i]) * samples[2 * i];
            m_rightSum += double(samples[2 * i + 1]) * samples[2 * i + 1];
            // The sums are members, so a block can span buffers: 1024 frames complete two blocks
            // of 480 and carry 64 frames into the next call.
            if (++m_blockFill == blockFrames) {
                m_blocks.push_back(m_blockSum / blockFrames);
                m_channelBlocks.emplace_back(m_leftSum / blockFrames, m_rightSum / blockFrames);
                m_blockSum = 0;
                m_leftSum = 0;
                m_rightSum = 0;
                m_blockFill = 0;
            }
            // m_frames grows only after the loop, so this is the position counted from the first
            // frame heard.
            const std::uint64_t frame = m_frames + i;
            // One loud channel is enough to end a quiet stretch; a gap needs both below the
            // threshold.
            if (std::fabs(samples[2 * i]) >= m_gapRule.threshold ||
                std::fabs(samples[2 * i + 1]) >= m_gapRule.threshold) {
                // A gap is recorded when sound returns. With the last loud frame at 999, quiet
                // starts at 1000: sound at 1240 records 240 frames, sound at 1239 is too early for
                // the default rule. Silence before the first sound is not a gap.
                if (m_heardSound && frame - m_quietSince >= m_gapRule.minimumFrames) {
                    m_gaps.push_back({m_quietSince, frame - m_quietSince, m_quietSinceNanos});
                }
                if (!m_heardSound) {
                    m_firstSoundNanos = nanosOf(i);
                    m_firstSoundFrame = frame;
                }
                m_lastSoundFrame = frame;
                m_heardSound = true;
                // Quiet would begin with the next frame, so in continuous sound the stretch has
                // length 0 at each loud frame.
                m_quietSince = frame + 1;
                m_quietSinceNanos = nanosOf(i + 1);
            }
        }
        m_frames += frames;
    }
    // The buffer goes back even when it held no data, or the stream would run out of buffers.
    pw_stream_queue_buffer(m_stream, buffer);
}

std::vector<double> OutputListener::blocks() const {
    const std::lock_guard lock(m_mutex);
    return m_blocks;
}

std::vector<double> OutputListener::blocksBetween(std::uint64_t fromFrame, std::uint64_t toFrame) const {
    const std::lock_guard lock(m_mutex);
    std::vector<double> window;
    // A block counts only if it ends by toFrame: for frames 0 to 1000 that gives blocks 0 and 1,
    // which end at 480 and 960, but not block 2, which ends at 1440.
    for (std::uint64_t block = fromFrame / blockFrames;
         block < m_blocks.size() && (block + 1) * blockFrames <= toFrame; ++block) {
        window.push_back(m_blocks[block]);
    }
    return window;
}

std::pair<double, double> OutputListener::channelRMS(std::size_t blockCount) const {
    const std::lock_guard lock(m_mutex);
    const std::size_t count = std::min(blockCount, m_channelBlocks.size());
    double left = 0;
    double right = 0;
    for (std::size_t i = m_channelBlocks.size() - count; i < m_channelBlocks.size(); ++i) {
        left += m_channelBlocks[i].first;
        right += m_channelBlocks[i].second;
    }
    // Minus one cannot be a real RMS, so it tells "no complete block yet" apart from silence,
    // which gives 0.
    return count == 0 ? std::pair{-1.0, -1.0} : std::pair{std::sqrt(left / count), std::sqrt(right / count)};
}

std::vector<OutputListener::Gap> OutputListener::gaps() const {
    const std::lock_guard lock(m_mutex);
    std::vector<Gap> result = m_gaps;
    // Adds the gap that is still open to the copy only, so a later call can report the same start
    // with a greater length.
    if (m_heardSound && m_frames - m_quietSince >= m_gapRule.minimumFrames) {
        result.push_back({m_quietSince, m_frames - m_quietSince, m_quietSinceNanos});
    }
    return result;
}

std::uint64_t OutputListener::firstSoundNanos() const {
    const std::lock_guard lock(m_mutex);
    return m_firstSoundNanos;
}

std::uint64_t OutputListener::firstSoundFrame() const {
    const std::lock_guard lock(m_mutex);
    return m_firstSoundFrame;
}

std::uint64_t OutputListener::soundSpanFrames() const {
    const std::lock_guard lock(m_mutex);
    // Both ends count, so a single loud frame gives 1.
    return m_heardSound ? m_lastSoundFrame - m_firstSoundFrame + 1 : 0;
}

std::uint32_t OutputListener::cycleFrames() const {
    const std::lock_guard lock(m_mutex);
    return m_cycleFrames;
}

std::uint64_t OutputListener::framesHeard() const {
    const std::lock_guard lock(m_mutex);
    return m_frames;
}

} // namespace calmora::testing
