#pragma once

// Internal to platform/pipewire: the output unit as a playback pw_stream with `target.object` = the device's
// node.name, rendering interleaved float frames on the data thread.

#include "AudioHardware.h"

#include <atomic>
#include <functional>
#include <memory>
#include <pipewire/stream.h>
#include <string>

namespace calmora::pipewire {

class PipeWireConnection;

class PipeWireOutputUnit : public AudioOutputUnit {
public:
    // `resolveDevice` gives a device's node.name, or empty for an unknown device; `connection` is called for
    // the current connection (null when there is none) and returns a status.
    PipeWireOutputUnit(pw_context* context, std::function<std::string(AudioObjectID)> resolveDevice,
                       std::function<OSStatus(std::shared_ptr<PipeWireConnection>&)> connection,
                       double timeoutSeconds);
    ~PipeWireOutputUnit() override;

    OSStatus setCurrentDevice(AudioObjectID device) override;
    OSStatus start(const OutputUnitFormat& format, RealtimeBlock render) override;
    void stop() override;

private:
    static void onProcess(void* data) noexcept CALMORA_NONBLOCKING;
    void process() noexcept CALMORA_NONBLOCKING;
    void destroyStream();

    pw_context* m_context;
    std::function<std::string(AudioObjectID)> m_resolveDevice;
    std::function<OSStatus(std::shared_ptr<PipeWireConnection>&)> m_getConnection;
    double m_timeoutSeconds;
    std::string m_targetName;
    std::shared_ptr<PipeWireConnection> m_connection;
    pw_stream* m_stream = nullptr;
    spa_hook m_listener{};
    std::atomic<bool> m_running{false};
    RealtimeBlock m_render; // written only while no stream runs
    std::uint32_t m_channels = 2;
    AudioBuffer m_buffer{};
};

} // namespace calmora::pipewire
