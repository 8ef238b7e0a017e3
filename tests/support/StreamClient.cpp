#include "StreamClient.h"

#include "ClientConfig.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

namespace calmora::testing {

StreamClient::StreamClient(const char* name) {
    pw_init(nullptr, nullptr);
    m_loop = pw_thread_loop_new(name, nullptr);
    // Realtime, as real players and recorders are: the data thread runs SCHED_FIFO where the system allows
    // it, so that what a test hears is not dropouts of its own listener or player under load.
    m_context =
        pw_context_new(pw_thread_loop_get_loop(m_loop),
                       pw_properties_new(PW_KEY_CONFIG_NAME, pipewire::clientConfigName(true), nullptr), 0);
    m_core = pw_context_connect(m_context, nullptr, 0);
}

StreamClient::~StreamClient() {
    stop();
    if (m_core != nullptr) {
        pw_core_disconnect(m_core);
    }
    pw_context_destroy(m_context);
    pw_thread_loop_destroy(m_loop);
}

void StreamClient::stop() {
    if (!m_stopped) {
        m_stopped = true;
        pw_thread_loop_stop(m_loop);
    }
}

int connectStereoFloat(pw_stream* stream, pw_direction direction, std::uint32_t rateHz) {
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
    return pw_stream_connect(stream, direction, PW_ID_ANY,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                          PW_STREAM_FLAG_MAP_BUFFERS |
                                                          PW_STREAM_FLAG_RT_PROCESS),
                             params, 1);
}

} // namespace calmora::testing
