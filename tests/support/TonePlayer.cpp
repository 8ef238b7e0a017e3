/*
 * Synthesises a sine on a PipeWire playback stream for as long as the object lives. The
 * constructor makes and connects the stream under the loop lock and only then starts the loop;
 * from there the process callback fills each buffer and alone advances the phase.
 */
#include "TonePlayer.h"

#include <algorithm>
#include <cmath>
#include <pipewire/pipewire.h>

namespace calmora::testing {

// The step is the phase advance per frame in radians: 1000 Hz gives 2π / 48, so a cycle takes 48
// frames.
TonePlayer::TonePlayer(double frequencyHz, double amplitude, const std::string& target)
    : m_step(2 * M_PI * frequencyHz / 48000), m_amplitude(amplitude), m_client("tone") {
    // Without a server the stream stays null, which connected(), nodeID() and the destructor all
    // check.
    if (m_client.core() == nullptr) {
        return;
    }
    m_client.lock();
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                          "Music", PW_KEY_APP_NAME, "calmora-tone", nullptr);
    if (!target.empty()) {
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
    }
    m_stream = pw_stream_new(m_client.core(), "calmora-tone", props);
    // Static because the listener keeps a pointer to this table instead of copying it.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = [](void* data) { static_cast<TonePlayer*>(data)->process(); };
        return e;
    }();
    pw_stream_add_listener(m_stream, &m_listener, &events, this);
    connectStereoFloat(m_stream, PW_DIRECTION_OUTPUT, 48000);
    m_client.unlock();
    m_client.start();
}

TonePlayer::~TonePlayer() {
    // With the loop thread stopped, the stream can be torn down without taking the lock.
    m_client.stop();
    if (m_stream != nullptr) {
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
    }
}

std::uint32_t TonePlayer::nodeID() const {
    if (m_stream == nullptr) {
        return SPA_ID_INVALID;
    }
    m_client.lock();
    const std::uint32_t id = pw_stream_get_node_id(m_stream);
    m_client.unlock();
    return id;
}

void TonePlayer::process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream);
    if (buffer == nullptr) {
        return;
    }
    spa_data& data = buffer->buffer->datas[0];
    auto* samples = static_cast<float*>(data.data);
    if (samples != nullptr) {
        std::uint32_t frames = data.maxsize / (2 * sizeof(float));
        // A request of zero means no hint, so the whole buffer is filled.
        if (buffer->requested > 0) {
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            const auto x = static_cast<float>(m_amplitude * std::sin(m_phase));
            // Wrapping keeps the phase small, so precision does not fade over a long run.
            m_phase = std::fmod(m_phase + m_step, 2 * M_PI);
            samples[2 * i] = x;
            samples[2 * i + 1] = x;
        }
        data.chunk->offset = 0;
        data.chunk->stride = 2 * sizeof(float);
        data.chunk->size = frames * 2 * sizeof(float);
    }
    // Reached even when no samples were written, so that a dequeued buffer goes back to the
    // stream.
    pw_stream_queue_buffer(m_stream, buffer);
}

} // namespace calmora::testing
