#include "TonePlayer.h"

#include <cmath>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

namespace calmora::testing {

struct TonePlayer::Hook {
    spa_hook listener{};
};

TonePlayer::TonePlayer(double frequencyHz, double amplitude, const std::string& target)
    : m_step(2 * M_PI * frequencyHz / 48000), m_amplitude(amplitude) {
    pw_init(nullptr, nullptr);
    m_hook = new Hook;
    m_loop = pw_thread_loop_new("tone", nullptr);
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (m_core == nullptr) {
        return;
    }
    pw_thread_loop_lock(m_loop);
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                          "Music", PW_KEY_APP_NAME, "calmora-tone", nullptr);
    if (!target.empty()) {
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
    }
    m_stream = pw_stream_new(m_core, "calmora-tone", props);
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = [](void* data) { static_cast<TonePlayer*>(data)->process(); };
        return e;
    }();
    pw_stream_add_listener(m_stream, &m_hook->listener, &events, this);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_thread_loop_unlock(m_loop);
    pw_thread_loop_start(m_loop);
}

TonePlayer::~TonePlayer() {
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

std::uint32_t TonePlayer::nodeID() const {
    if (m_stream == nullptr) {
        return SPA_ID_INVALID;
    }
    pw_thread_loop_lock(m_loop);
    const std::uint32_t id = pw_stream_get_node_id(m_stream);
    pw_thread_loop_unlock(m_loop);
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
        if (buffer->requested > 0) {
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            const auto x = static_cast<float>(m_amplitude * std::sin(m_phase));
            m_phase = std::fmod(m_phase + m_step, 2 * M_PI);
            samples[2 * i] = x;
            samples[2 * i + 1] = x;
        }
        data.chunk->offset = 0;
        data.chunk->stride = 2 * sizeof(float);
        data.chunk->size = frames * 2 * sizeof(float);
    }
    pw_stream_queue_buffer(m_stream, buffer);
}

} // namespace calmora::testing
