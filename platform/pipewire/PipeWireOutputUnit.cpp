/*
 * Plays audio blocks from a caller's render callback through a PipeWire playback stream, on a
 * chosen sink or on the default route. Choosing a device only records its node name; start() reads
 * that name, builds the stream and connects it, and process() then fills one buffer per callback
 * on the data thread. m_running, m_render and m_channels are set before the stream connects,
 * because the callback reads them without a lock. Failures in start() after the stream setup
 * begins go through stop(), which also serves restart and destruction.
 */
#include "PipeWireOutputUnit.h"

#include "PipeWireConnection.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <pipewire/data-loop.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

namespace calmora::pipewire {
namespace {

#if defined(__clang__)
#define CALMORA_RT_SAFE_CALL_BEGIN                                                                           \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wfunction-effects\"")
#define CALMORA_RT_SAFE_CALL_END _Pragma("clang diagnostic pop")
#else
#define CALMORA_RT_SAFE_CALL_BEGIN
#define CALMORA_RT_SAFE_CALL_END
#endif

// pw_stream_dequeue_buffer and pw_stream_queue_buffer are documented as safe in the process callback.
pw_buffer* dequeue(pw_stream* stream) noexcept CALMORA_NONBLOCKING {
    CALMORA_RT_SAFE_CALL_BEGIN
    return pw_stream_dequeue_buffer(stream);
    CALMORA_RT_SAFE_CALL_END
}

void enqueue(pw_stream* stream, pw_buffer* buffer) noexcept CALMORA_NONBLOCKING {
    CALMORA_RT_SAFE_CALL_BEGIN
    pw_stream_queue_buffer(stream, buffer);
    CALMORA_RT_SAFE_CALL_END
}

// Takes a negative errno as PipeWire returns it; a value not matched here, such as -ENOMEM,
// becomes the unspecified error.
OSStatus statusOf(int res) {
    if (res == -EACCES || res == -EPERM) {
        return kAudioDevicePermissionsError;
    }
    if (res == -EPIPE) {
        return kAudioHardwareNotRunningError;
    }
    return kAudioHardwareUnspecifiedError;
}

} // namespace

PipeWireOutputUnit::PipeWireOutputUnit(
    pw_context* context, std::function<std::string(AudioObjectID)> resolveDevice,
    std::function<OSStatus(std::shared_ptr<PipeWireConnection>&)> connection, double timeoutSeconds)
    : m_context(context), m_resolveDevice(std::move(resolveDevice)), m_getConnection(std::move(connection)),
      m_timeoutSeconds(timeoutSeconds) {}

PipeWireOutputUnit::~PipeWireOutputUnit() {
    stop();
}

// Takes effect at the next start(); a stream already playing stays where it is. A failed lookup
// leaves the previous target in place.
OSStatus PipeWireOutputUnit::setCurrentDevice(AudioObjectID device) {
    std::string name = m_resolveDevice(device);
    if (name.empty()) {
        return kAudioHardwareBadDeviceError;
    }
    m_targetName = std::move(name);
    return kAudioHardwareNoError;
}

OSStatus PipeWireOutputUnit::start(const OutputUnitFormat& format, RealtimeBlock render) {
    // Runs before the checks, so even a rejected format ends the earlier playback. It also clears
    // m_render, so the new block must be stored after it.
    stop();
    // Writing the rate test as a negated comparison rejects NaN as well as zero and negative
    // rates.
    if (format.channels == 0 || format.channels > 8 || !(format.sampleRateHz > 0) ||
        render.function == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::shared_ptr<PipeWireConnection> connection;
    if (const OSStatus status = m_getConnection(connection); status != kAudioHardwareNoError) {
        return status;
    }
    if (!m_targetName.empty() && connection->sinkNamed(m_targetName) == nullptr) {
        return kAudioHardwareBadDeviceError;
    }
    // Holds the connection for as long as the stream uses its core; stop() lets go of it only
    // after destroying the stream.
    m_connection = connection;
    m_channels = format.channels;
    m_render = std::move(render);

    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
        PW_KEY_NODE_NAME, "calmora-calibration", PW_KEY_NODE_DESCRIPTION, "Calmora calibration",
        // Neither remembered nor given a remembered volume or output by WirePlumber 0.5 (0.4 ignores these
        // on a node): the sample plays at its own level on the output asked for, and leaves no entry.
        "state.restore-props", "false", "state.restore-target", "false", nullptr);
    // With no target set, the property is left out and the session manager picks the output.
    if (!m_targetName.empty()) {
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, m_targetName.c_str());
        // Stay silent rather than move to another output when the device goes.
        pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
    }
    // The stream takes ownership of props, even when creation fails, so they are not freed here.
    m_stream = pw_stream_new(connection->core(), "Calmora calibration", props);
    if (m_stream == nullptr) {
        // Read errno before stop(), whose calls may overwrite it.
        const int res = errno != 0 ? -errno : -ENOMEM;
        stop();
        return statusOf(res);
    }
    // Static because the listener keeps a pointer to this table rather than a copy.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &PipeWireOutputUnit::onProcess;
        return e;
    }();
    pw_stream_add_listener(m_stream, &m_listener, &events, this);

    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(std::lround(format.sampleRateHz));
    info.channels = format.channels;
    // Only mono and stereo get speaker positions; 3 to 8 channels are sent unpositioned.
    if (format.channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else if (format.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

    // Set before connecting, since the data thread may ask for a buffer at once and would
    // otherwise get silence.
    m_running.store(true, std::memory_order_release);
    const int res = pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                   PW_STREAM_FLAG_MAP_BUFFERS |
                                                                   PW_STREAM_FLAG_RT_PROCESS),
                                      params, 1);
    if (res < 0) {
        stop();
        return statusOf(res);
    }
    // Connecting is asynchronous, so a zero result above doesn't prove success. The round trip
    // gives the server's answer a chance to arrive before the state is read.
    const int synced = connection->roundTrip();
    const char* error = nullptr;
    if (synced < 0 || pw_stream_get_state(m_stream, &error) == PW_STREAM_STATE_ERROR) {
        stop();
        return synced < 0 ? statusOf(synced) : kAudioHardwareUnspecifiedError;
    }
    return kAudioHardwareNoError;
}

void PipeWireOutputUnit::stop() {
    // From here a callback that has not yet checked the flag writes silence instead of rendering.
    m_running.store(false, std::memory_order_release);
    if (m_stream != nullptr) {
        // Disconnecting removes the stream from the data loop synchronously; after it no callback runs.
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
        m_stream = nullptr;
    }
    // The blocking no-op returns after the data loop has run it, so a callback begun earlier has
    // finished before m_render is cleared.
    if (pw_data_loop* dataLoop = pw_context_get_data_loop(m_context)) {
        pw_data_loop_invoke(
            dataLoop, [](spa_loop*, bool, std::uint32_t, const void*, size_t, void*) -> int { return 0; }, 0,
            nullptr, 0, true, nullptr);
    }
    m_render = RealtimeBlock{};
    m_connection.reset();
}

void PipeWireOutputUnit::onProcess(void* data) noexcept {
    static_cast<PipeWireOutputUnit*>(data)->process();
}

void PipeWireOutputUnit::process() noexcept {
    pw_buffer* buffer = dequeue(m_stream);
    if (buffer == nullptr) {
        return;
    }
    spa_buffer* spaBuffer = buffer->buffer;
    spa_data& data = spaBuffer->datas[0];
    // Without mapped memory there is nothing to fill, but the buffer must still go back to the
    // stream or it would be lost from the pool.
    if (data.data == nullptr) {
        enqueue(m_stream, buffer);
        return;
    }
    const std::uint32_t stride = static_cast<std::uint32_t>(sizeof(float)) * m_channels;
    std::uint32_t frames = data.maxsize / stride;
    // A request of 0 means no suggested size, so the whole buffer is used. For stereo the stride
    // is 8 bytes: a maxsize of 8192 holds 1024 frames, and a request for 256 cuts that to 2048
    // bytes.
    if (buffer->requested > 0) {
        frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
    }
    const std::uint32_t bytes = frames * stride;
    if (m_running.load(std::memory_order_acquire) && m_render.function != nullptr) {
        // One interleaved buffer pointing straight at the mapped memory, so the block renders in
        // place with no copy.
        m_buffer = AudioBuffer{m_channels, bytes, static_cast<float*>(data.data)};
        AudioBufferList output{1, &m_buffer};
        const AudioBufferList input{};
        AudioIOCycle cycle;
        cycle.input = &input;
        cycle.output = &output;
        m_render(cycle);
    } else {
        std::memset(data.data, 0, bytes);
    }
    // The chunk tells the consumer which bytes are valid; it is filled in for silence too.
    data.chunk->offset = 0;
    data.chunk->stride = static_cast<std::int32_t>(stride);
    data.chunk->size = bytes;
    enqueue(m_stream, buffer);
}

} // namespace calmora::pipewire
