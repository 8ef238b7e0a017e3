#pragma once

#include "AudioDevice.h"
#include "AudioHardware.h"
#include "MainLoop.h"
#include "Observation.h"

#include <functional>
#include <locale>
#include <optional>
#include <vector>

namespace calmora {

// The output devices, the default output and whether a device's volume can be set, read afresh on every
// call; the route's own devices never appear. Main thread only; the hardware and loop must outlive it.
class AudioDeviceMonitor {
public:
    AudioDeviceMonitor(AudioHardware& hardware, MainLoop& loop, std::function<void()> onDefaultOutputChange,
                       std::function<void()> onDevicesChange = {});
    ~AudioDeviceMonitor();
    AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
    AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

    // Starts following the default output and, given a callback for it, the device list: each change calls
    // `onDefaultOutputChange` or `onDevicesChange` on a later main-loop turn. A failed registration is not
    // retried.
    void start();
    bool isListening() const { return m_listenerID.has_value(); }
    bool isFollowingDevices() const { return m_devicesListenerID.has_value(); }

    // Sorted by name (localized, case-insensitive, stable).
    std::vector<AudioDevice> outputDevices() const;
    std::optional<AudioDevice> defaultOutputDevice() const;
    bool hasSettableVolume(AudioObjectID deviceID) const;
    // The sound server refuses us ('!hog' for the device list, as in a sandbox without audio permission):
    // no output can be listed, let alone played, until the user allows it.
    bool isAccessRefused() const;

private:
    // Registers a listener on the system object that calls `callback` on a later turn.
    std::optional<PropertyListenerID> listen(std::uint32_t selector,
                                             std::function<void()> AudioDeviceMonitor::*callback);

    AudioHardware& m_hardware;
    MainLoop& m_loop;
    std::function<void()> m_onDefaultOutputChange;
    std::function<void()> m_onDevicesChange;
    std::optional<PropertyListenerID> m_listenerID;
    std::optional<PropertyListenerID> m_devicesListenerID;
    Lifetime m_lifetime;
};

// Sorts devices by name the way a user expects in `locale` (the user's locale from the environment by
// default): case-insensitive, by the locale's collation, stable for equal names.
void sortDevicesByName(std::vector<AudioDevice>& devices, const std::locale& locale);
// The locale the environment selects (LC_ALL, LC_COLLATE, LANG), or the classic one if it is unusable.
const std::locale& userLocale();

} // namespace calmora
