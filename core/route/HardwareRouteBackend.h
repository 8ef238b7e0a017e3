#pragma once

#include "AudioHardware.h"
#include "RouteContracts.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calmora {

// A route on the hardware layer: a muted process tap of everything but this process, a private aggregate
// device that joins the tap (input) to the output device (output and clock), and an I/O procedure that runs
// the processor. Created empty and filled step by step, so stop() releases exactly what exists. Main thread.
class HardwareRouteSession : public RouteSession {
public:
    explicit HardwareRouteSession(AudioHardware& hardware) : m_hardware(hardware) {}
    // Releases nothing: the owner stops a session before dropping it.
    ~HardwareRouteSession() override = default;

    RealtimeDSP* dsp() const override { return m_dsp.get(); }
    void stop() override;
    std::uint32_t outputDeviceID() const override { return m_outputID; }
    std::uint32_t routeDeviceID() const override { return m_aggregateID; }
    bool moveTo(const AudioDevice& device) override;

    AudioObjectID tapID() const { return m_tapID; }
    AudioObjectID aggregateID() const { return m_aggregateID; }
    std::optional<AudioDeviceIOProcID> ioProcID() const { return m_ioProcID; }

private:
    friend class HardwareRouteBackend;

    AudioHardware& m_hardware;
    // The live taps of the backend's sessions, with the descriptions they run with; this session's entry
    // goes when its tap does.
    std::shared_ptr<std::map<AudioObjectID, TapDescription>> m_liveTaps;
    AudioObjectID m_outputID = kAudioObjectUnknown;
    AudioObjectID m_tapID = kAudioObjectUnknown;
    AudioObjectID m_aggregateID = kAudioObjectUnknown;
    std::optional<AudioDeviceIOProcID> m_ioProcID;
    // Shared with the I/O block, which keeps the processor alive until the hardware drops the block.
    std::shared_ptr<RealtimeDSP> m_dsp;
};

class HardwareRouteBackend : public RouteBackend {
public:
    explicit HardwareRouteBackend(AudioHardware& hardware) : m_hardware(hardware) {}

    // The programs (binary names) whose sound every route leaves where it plays. Taken by the next session's
    // tap and applied at once to the taps of the sessions running now. A tap that refuses the change keeps
    // its list; the status of the first refusal is returned.
    OSStatus setExcludedBinaries(std::vector<std::string> binaries);
    const std::vector<std::string>& excludedBinaries() const { return m_excludedBinaries; }
    // Sends the process's playback to the output a running session levels (see
    // AudioHardware::sendProcessOutput), so the route captures it; kAudioHardwareNotRunningError when no
    // session runs.
    OSStatus sendToRouteOutput(AudioObjectID process);

    MakeSessionResult makeSession(const AudioDevice& device, const DSPProfile& profile, bool bypass,
                                  const std::function<void()>& onTapCreated) override;
    CancelOperation observeDevice(std::uint32_t deviceID, std::function<void()> onChange) override;
    CancelOperation observeServerReturn(std::function<void()> onReturn) override;
    CancelOperation observeOtherRouteEnd(std::function<void()> onEnded) override;

    // The descriptions a session is built from, public for tests.
    TapDescription tapDescription(const AudioDevice& device) const;
    static AggregateDeviceDescription aggregateDescription(const AudioDevice& device,
                                                           const std::string& tapUID);
    // This process's own process object, if the hardware lists it.
    std::optional<AudioObjectID> ownProcessObject() const;
    // The output's object now: `device.id` while it still has the device's UID, else the device that has it
    // (IDs are valid only while a device is present), else `device.id`, which then names nothing.
    AudioObjectID currentDeviceID(const AudioDevice& device) const;

private:
    AudioHardware& m_hardware;
    std::vector<std::string> m_excludedBinaries;
    std::shared_ptr<std::map<AudioObjectID, TapDescription>> m_liveTaps =
        std::make_shared<std::map<AudioObjectID, TapDescription>>();
};

// A fresh aggregate device UID: the prefix, then a random version-4 UUID in upper case.
std::string makeAggregateUID();

} // namespace calmora
