/*
 * Lists the output devices by asking the hardware afresh on each call, and passes changes of the
 * default output or the device list on to the owner. Device data flows from the system object's
 * device list through filters for output streams, UID and name into a locale-aware sort. The
 * default output is looked up in that same filtered list, so both answers agree on what counts as
 * a device. Change notices take another path: a hardware listener posts to the main loop, and the
 * callback runs there if the monitor still exists.
 */
#include "AudioDeviceMonitor.h"

#include "ApplicationIdentity.h"

#include <algorithm>

namespace calmora {

namespace {

AudioObjectPropertyAddress globalAddress(std::uint32_t selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// UTF-8 to code points; a malformed byte stands for itself so that every name still gets a key.
std::wstring decodeUTF8(const std::string& text) {
    std::wstring result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte.
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 0;
        char32_t code = length == 1   ? lead
                        : length == 2 ? (lead & 0x1F)
                        : length == 3 ? (lead & 0x0F)
                                      : (lead & 0x07);
        // The length check comes first, so a sequence cut off by the end of the text is never read
        // past it.
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29
            // = 0xE9, which is é.
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            result.push_back(static_cast<wchar_t>(lead));
            // Advances by one byte only, so a valid character right after the bad byte is still
            // decoded: C3 41 gives C3, then A.
            ++i;
            continue;
        }
        result.push_back(static_cast<wchar_t>(code));
        i += static_cast<std::size_t>(length);
    }
    return result;
}

} // namespace

const std::locale& userLocale() {
    // Built once, on the first call; later changes to the environment have no effect. The
    // constructor throws when the environment names a locale that is not installed.
    static const std::locale locale = [] {
        try {
            return std::locale("");
        } catch (const std::runtime_error&) {
            return std::locale::classic();
        }
    }();
    return locale;
}

void sortDevicesByName(std::vector<AudioDevice>& devices, const std::locale& locale) {
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
    const auto& collate = std::use_facet<std::collate<wchar_t>>(locale);
    // Holds the folded key beside its device, so each name is decoded and lowercased once and not
    // at every comparison.
    struct Keyed {
        std::wstring key;
        std::size_t position; // equal names keep the system's order
        AudioDevice device;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(devices.size());
    for (AudioDevice& device : devices) {
        std::wstring key = decodeUTF8(device.name);
        ctype.tolower(key.data(), key.data() + key.size());
        // The size before the push is the device's original index: 0 for the first, 1 for the
        // second.
        keyed.push_back({std::move(key), keyed.size(), std::move(device)});
    }
    std::sort(keyed.begin(), keyed.end(), [&collate](const Keyed& a, const Keyed& b) {
        const int order = collate.compare(a.key.data(), a.key.data() + a.key.size(), b.key.data(),
                                          b.key.data() + b.key.size());
        // std::sort is not stable by itself; the position decides when the locale collates two
        // keys as equal.
        return order != 0 ? order < 0 : a.position < b.position;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        devices[i] = std::move(keyed[i].device);
    }
}

AudioDeviceMonitor::AudioDeviceMonitor(AudioHardware& hardware, MainLoop& loop,
                                       std::function<void()> onDefaultOutputChange,
                                       std::function<void()> onDevicesChange)
    : m_hardware(hardware), m_loop(loop), m_onDefaultOutputChange(std::move(onDefaultOutputChange)),
      m_onDevicesChange(std::move(onDevicesChange)) {}

AudioDeviceMonitor::~AudioDeviceMonitor() {
    // The registrations would last for the process; this object does not, so its listeners go with it.
    if (m_listenerID) {
        m_hardware.removePropertyListener(kAudioObjectSystemObject,
                                          globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                                          *m_listenerID);
    }
    if (m_devicesListenerID) {
        m_hardware.removePropertyListener(kAudioObjectSystemObject,
                                          globalAddress(kAudioHardwarePropertyDevices), *m_devicesListenerID);
    }
}

// Takes a pointer to the callback member, so one function serves both listeners and the member is
// looked up when the event is delivered. Returns none when the hardware refuses the registration.
std::optional<PropertyListenerID>
AudioDeviceMonitor::listen(std::uint32_t selector, std::function<void()> AudioDeviceMonitor::*callback) {
    PropertyListenerID id = 0;
    auto block = [this, weak = m_lifetime.weak(), callback](AudioObjectID,
                                                            const std::vector<AudioObjectPropertyAddress>&) {
        // Checked before `this` is touched, and again in the posted turn, because the monitor can
        // be destroyed between the two.
        if (weak.expired()) {
            return;
        }
        // Passed on in a later turn, never from inside the hardware's notification.
        m_loop.post([this, weak, callback] {
            if (!weak.expired() && this->*callback) {
                (this->*callback)();
            }
        });
    };
    if (m_hardware.addPropertyListener(kAudioObjectSystemObject, globalAddress(selector), block, id) != 0) {
        return std::nullopt;
    }
    return id;
}

void AudioDeviceMonitor::start() {
    // A listener already registered is kept, so calling start() twice does not deliver each change
    // twice.
    if (!m_listenerID) {
        m_listenerID =
            listen(kAudioHardwarePropertyDefaultOutputDevice, &AudioDeviceMonitor::m_onDefaultOutputChange);
    }
    if (!m_devicesListenerID && m_onDevicesChange) {
        m_devicesListenerID = listen(kAudioHardwarePropertyDevices, &AudioDeviceMonitor::m_onDevicesChange);
    }
}

std::vector<AudioDevice> AudioDeviceMonitor::outputDevices() const {
    std::uint32_t size = 0;
    if (m_hardware.getPropertyDataSize(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices),
                                       size) != 0) {
        return {};
    }
    auto list =
        readProperty(m_hardware, kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices));
    const auto* ids = std::get_if<std::vector<AudioObjectID>>(&list.value);
    if (ids == nullptr) {
        return {};
    }
    // Size and list come from two separate queries, and devices may come or go in between. The
    // smaller count keeps the index in range: a size of 12 bytes means 3 ids, but if the list now
    // holds 2, only 2 are read.
    const std::size_t count = std::min<std::size_t>(size / sizeof(AudioObjectID), ids->size());
    std::vector<AudioDevice> devices;
    for (std::size_t i = 0; i < count; ++i) {
        const AudioObjectID id = (*ids)[i];
        std::uint32_t streamsSize = 0;
        const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
                                                 kAudioObjectPropertyElementMain};
        // A device without output streams, such as a microphone, reports size 0. One that vanished
        // since the list was read fails here or at the strings below and is skipped too.
        if (m_hardware.getPropertyDataSize(id, streams, streamsSize) != 0 || streamsSize == 0) {
            continue;
        }
        auto uid = readString(m_hardware, id, globalAddress(kAudioDevicePropertyDeviceUID));
        if (!uid || uid->starts_with(aggregateUIDPrefix)) {
            continue;
        }
        auto name = readString(m_hardware, id, globalAddress(kAudioObjectPropertyName));
        if (!name) {
            continue;
        }
        devices.push_back(AudioDevice{id, std::move(*uid), std::move(*name)});
    }
    sortDevicesByName(devices, userLocale());
    return devices;
}

bool AudioDeviceMonitor::isAccessRefused() const {
    // Only the permission error counts. Other failures return false, although outputDevices()
    // answers with an empty list in either case.
    std::uint32_t size = 0;
    return m_hardware.getPropertyDataSize(kAudioObjectSystemObject,
                                          globalAddress(kAudioHardwarePropertyDevices),
                                          size) == kAudioDevicePermissionsError;
}

std::optional<AudioDevice> AudioDeviceMonitor::defaultOutputDevice() const {
    auto id = readUInt32(m_hardware, kAudioObjectSystemObject,
                         globalAddress(kAudioHardwarePropertyDefaultOutputDevice));
    if (!id) {
        return std::nullopt;
    }
    // None when the default is a device the list leaves out, such as one of the route's own.
    for (AudioDevice& device : outputDevices()) {
        if (device.id == *id) {
            return std::move(device);
        }
    }
    return std::nullopt;
}

// Asks the main element first, then channel 1, since some devices offer volume only per channel. A
// main volume that exists but is read-only also falls through to channel 1.
bool AudioDeviceMonitor::hasSettableVolume(AudioObjectID deviceID) const {
    AudioObjectPropertyAddress volume{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                      kAudioObjectPropertyElementMain};
    bool settable = false;
    if (m_hardware.hasProperty(deviceID, volume) &&
        m_hardware.isPropertySettable(deviceID, volume, settable) == 0 && settable) {
        return true;
    }
    volume.element = 1;
    settable = false;
    if (m_hardware.hasProperty(deviceID, volume) &&
        m_hardware.isPropertySettable(deviceID, volume, settable) == 0) {
        return settable;
    }
    return false;
}

} // namespace calmora
