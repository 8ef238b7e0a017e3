#include "OutputListener.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sstream>
#include <thread>

namespace calmora::testing {

struct OutputListener::Hook {
    spa_hook listener{};
};

OutputListener::OutputListener(std::string nodeName) : OutputListener(std::move(nodeName), GapRule{}) {}

OutputListener::OutputListener(std::string nodeName, GapRule gapRule)
    : m_nodeName(std::move(nodeName)), m_gapRule(gapRule) {
    pw_init(nullptr, nullptr);
    m_hook = new Hook;
    m_loop = pw_thread_loop_new("listener", nullptr);
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (m_core == nullptr) {
        return; // connected() says so
    }
    pw_thread_loop_lock(m_loop);
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
                          m_nodeName.c_str(), PW_KEY_STREAM_CAPTURE_SINK, "true", nullptr);
    m_stream = pw_stream_new(m_core, "calmora-test-listener", props);
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = [](void* data) { static_cast<OutputListener*>(data)->process(); };
        e.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t) {
            if (id == SPA_IO_Position) {
                static_cast<OutputListener*>(data)->m_position = static_cast<spa_io_position*>(area);
            }
        };
        return e;
    }();
    pw_stream_add_listener(m_stream, &m_hook->listener, &events, this);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rateHz;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // The data thread calls process(): the test's own thread never delays what it hears.
    pw_stream_connect(m_stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_thread_loop_unlock(m_loop);
    pw_thread_loop_start(m_loop);
}

OutputListener::~OutputListener() {
    pw_thread_loop_stop(m_loop);
    if (m_stream != nullptr) {
        spa_hook_remove(&m_hook->listener);
        pw_stream_destroy(m_stream);
    }
    if (m_core != nullptr) {
        pw_core_disconnect(m_core);
    }
    pw_context_destroy(m_context);
    pw_thread_loop_destroy(m_loop);
    delete m_hook;
}

void OutputListener::process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream);
    if (buffer == nullptr) {
        return;
    }
    const spa_data& data = buffer->buffer->datas[0];
    const auto* samples = static_cast<const float*>(data.data);
    if (samples != nullptr && data.chunk != nullptr) {
        const std::uint32_t frames = data.chunk->size / (2 * sizeof(float));
        samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) +
                                                 data.chunk->offset % data.maxsize);
        const spa_io_position* position = m_position.load();
        const std::uint64_t cycleNanos = position != nullptr ? position->clock.nsec : 0;
        const auto nanosOf = [&](std::uint32_t i) {
            return cycleNanos + std::uint64_t(i) * 1000000000u / rateHz;
        };
        const std::lock_guard lock(m_mutex);
        m_cycleFrames = frames;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double mono = 0.5 * (double(samples[2 * i]) + double(samples[2 * i + 1]));
            m_blockSum += mono * mono;
            m_leftSum += double(samples[2 * i]) * samples[2 * i];
            m_rightSum += double(samples[2 * i + 1]) * samples[2 * i + 1];
            if (++m_blockFill == blockFrames) {
                m_blocks.push_back(m_blockSum / blockFrames);
                m_channelBlocks.emplace_back(m_leftSum / blockFrames, m_rightSum / blockFrames);
                m_blockSum = 0;
                m_leftSum = 0;
                m_rightSum = 0;
                m_blockFill = 0;
            }
            const std::uint64_t frame = m_frames + i;
            if (std::fabs(samples[2 * i]) >= m_gapRule.threshold ||
                std::fabs(samples[2 * i + 1]) >= m_gapRule.threshold) {
                if (m_heardSound && frame - m_quietSince >= m_gapRule.minimumFrames) {
                    m_gaps.push_back({m_quietSince, frame - m_quietSince, m_quietSinceNanos});
                }
                if (!m_heardSound) {
                    m_firstSoundNanos = nanosOf(i);
                }
                m_heardSound = true;
                m_quietSince = frame + 1;
                m_quietSinceNanos = nanosOf(i + 1);
            }
        }
        m_frames += frames;
    }
    pw_stream_queue_buffer(m_stream, buffer);
}

std::vector<double> OutputListener::blocks() const {
    const std::lock_guard lock(m_mutex);
    return m_blocks;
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
    return count == 0 ? std::pair{-1.0, -1.0} : std::pair{std::sqrt(left / count), std::sqrt(right / count)};
}

std::vector<OutputListener::Gap> OutputListener::gaps() const {
    const std::lock_guard lock(m_mutex);
    std::vector<Gap> result = m_gaps;
    if (m_heardSound && m_frames - m_quietSince >= m_gapRule.minimumFrames) {
        result.push_back({m_quietSince, m_frames - m_quietSince, m_quietSinceNanos});
    }
    return result;
}

std::uint64_t OutputListener::firstSoundNanos() const {
    const std::lock_guard lock(m_mutex);
    return m_firstSoundNanos;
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
