/*
 * Builds, moves and tears down a route that captures system audio with a process tap, runs it
 * through a RealtimeDSP in an aggregate device's IO callback and plays it on a chosen output.
 * makeSession creates the tap, the aggregate device, the processor and the callback in that order,
 * recording each handle in the session as it appears, so that stop can release a half-built route
 * as well as a running one. Backend and sessions share the map of live taps, through which
 * exclusions and process moves reach a running route. The realtime callback shares only the
 * processor with the rest.
 */
#include "HardwareRouteBackend.h"

#include "ApplicationIdentity.h"
#include "RealtimeDSP.h"

#include <array>
#include <cstdio>
#include <random>

namespace calmora {

namespace {

// Stands in when the aggregate device's nominal rate cannot be read or is not positive, since a
// processor cannot be created without a rate.
constexpr double fallbackSampleRateHz = 48000;

// Runs on the aggregate device's realtime thread: only the processor is touched.
void processCycle(void* state, const AudioIOCycle& cycle) noexcept CALMORA_NONBLOCKING {
    // The state is the processor that makeSession or moveTo put into the RealtimeBlock; the cast
    // holds only while both pass a RealtimeDSP.
    auto* dsp = static_cast<RealtimeDSP*>(state);
    if (cycle.input == nullptr || cycle.output == nullptr) {
        return;
    }
    dsp->process(*cycle.input, *cycle.output);
}

AudioObjectPropertyAddress globalAddress(std::uint32_t selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

} // namespace

// Each aggregate device gets a fresh UID. moveTo relies on this: the old and the new device exist
// side by side for a while and must not share one.
std::string makeAggregateUID() {
    // A version-4 UUID from the system's random source, in the standard upper-case form.
    std::random_device source;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Four draws of 32 bits fill the 16 bytes, the lowest byte of each word first.
        std::uint32_t word = source();
        for (std::size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    // The high bits carry the UUID's version and variant, the rest stays random: 0xAB in byte 6
    // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating null make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(aggregateUIDPrefix) + text;
}

// Finds this process in the server's list by comparing process IDs. An entry whose ID cannot be
// read is passed over; the result is empty if the list cannot be read or holds no match.
std::optional<AudioObjectID> HardwareRouteBackend::ownProcessObject() const {
    auto list = readProperty(m_hardware, kAudioObjectSystemObject,
                             globalAddress(kAudioHardwarePropertyProcessObjectList));
    const auto* processes = std::get_if<std::vector<AudioObjectID>>(&list.value);
    if (processes == nullptr) {
        return std::nullopt;
    }
    const std::int32_t ownPID = m_hardware.currentProcessID();
    for (AudioObjectID process : *processes) {
        auto pid = readProperty(m_hardware, process, globalAddress(kAudioProcessPropertyPID));
        if (const auto* value = std::get_if<std::int32_t>(&pid.value); value != nullptr && *value == ownPID) {
            return process;
        }
    }
    return std::nullopt;
}

// Resolves the device by UID, because an ID can go stale when the device leaves and returns. The
// ID already held is tried first, which saves walking the list; if no listed device has the UID,
// that same ID is returned, so the caller gets no sign of a failed lookup.
AudioObjectID HardwareRouteBackend::currentDeviceID(const AudioDevice& device) const {
    const AudioObjectPropertyAddress uid = globalAddress(kAudioDevicePropertyDeviceUID);
    if (readString(m_hardware, device.id, uid) == device.uid) {
        return device.id;
    }
    auto list =
        readProperty(m_hardware, kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices));
    if (const auto* devices = std::get_if<std::vector<AudioObjectID>>(&list.value)) {
        for (const AudioObjectID candidate : *devices) {
            if (readString(m_hardware, candidate, uid) == device.uid) {
                return candidate;
            }
        }
    }
    return device.id;
}

// With exclusive set, the process list names those left out of the tap, so the route does not
// capture this process's own output. If the own process is not found, the list stays as
// constructed and the tap is made all the same.
TapDescription HardwareRouteBackend::tapDescription(const AudioDevice& device) const {
    TapDescription description;
    description.name = "Calmora System Audio";
    if (auto own = ownProcessObject()) {
        description.processes = {*own};
    }
    description.exclusive = true;
    description.isPrivate = true;
    description.mixdown = true;
    description.mono = false;
    description.deviceUID = device.uid;
    description.muteBehavior = TapMuteBehavior::muted;
    description.excludedBinaries = m_excludedBinaries;
    return description;
}

// The new list is stored first, so taps created later use it even if a live one refuses it. One
// tap's failure does not keep the others from being updated; if the second and third of three
// fail, the second's status is returned.
OSStatus HardwareRouteBackend::setExcludedBinaries(std::vector<std::string> binaries) {
    m_excludedBinaries = std::move(binaries);
    OSStatus first = kAudioHardwareNoError;
    for (auto& [tapID, description] : *m_liveTaps) {
        // Edited as a copy, so that after a refusal the map still holds the description the tap
        // had before.
        TapDescription changed = description;
        changed.excludedBinaries = m_excludedBinaries;
        const OSStatus status = m_hardware.setProcessTapDescription(tapID, changed);
        if (status == kAudioHardwareNoError) {
            description = std::move(changed);
        } else if (first == kAudioHardwareNoError) {
            first = status;
        }
    }
    return first;
}

// Names the output by a live tap, taking the first one in the map. Without a live tap there is no
// route to send to, and the hardware is not asked.
OSStatus HardwareRouteBackend::sendToRouteOutput(AudioObjectID process) {
    if (m_liveTaps->empty()) {
        return kAudioHardwareNotRunningError;
    }
    return m_hardware.sendProcessToTappedOutput(process, m_liveTaps->begin()->first);
}

// Used by both makeSession and moveTo, so a moved route has the same shape as a new one. The
// output is both the main and the only sub-device, and the tap is joined by its UID, not its
// object ID.
AggregateDeviceDescription HardwareRouteBackend::aggregateDescription(const AudioDevice& device,
                                                                      const std::string& tapUID) {
    AggregateDeviceDescription description;
    description.name = "Calmora";
    description.uid = makeAggregateUID();
    description.isPrivate = true;
    description.mainSubDeviceUID = device.uid;
    description.subDevices = {AggregateSubDevice{device.uid, true, kAudioHighDriftQuality}};
    description.taps = {AggregateTap{tapUID, true}};
    description.tapAutoStart = true;
    return description;
}

// Returns a started session or the error of the first step that failed. A failure leaves no tap or
// device recorded in the session, yet onTapCreated may already have run by then.
MakeSessionResult HardwareRouteBackend::makeSession(const AudioDevice& device, const DSPProfile& profile,
                                                    bool bypass, const std::function<void()>& onTapCreated) {
    auto session = std::make_unique<HardwareRouteSession>(m_hardware);

    AudioObjectID tapID = kAudioObjectUnknown;
    const TapDescription tap = tapDescription(device);
    if (OSStatus status = m_hardware.createProcessTap(tap, tapID); status != 0) {
        return RouteError::fromStatus("Could not create the system audio tap", status);
    }
    PropertyRead uidRead = readProperty(m_hardware, tapID, globalAddress(kAudioTapPropertyUID));
    const auto* tapUID = std::get_if<std::string>(&uidRead.value);
    if (uidRead.status != 0 || tapUID == nullptr) {
        // The session does not know the tap yet, so its stop would not release it; it has to be
        // destroyed here.
        m_hardware.destroyProcessTap(tapID);
        return uidRead.status != 0 ? RouteError::fromStatus("Could not read tap identity", uidRead.status)
                                   : RouteError::unavailable("Could not read tap identity");
    }
    // From here the session owns the tap. The map entry made with it keeps the description that
    // setExcludedBinaries edits, and stop erases it under the same ID.
    session->m_tapID = tapID;
    session->m_liveTaps = m_liveTaps;
    (*m_liveTaps)[tapID] = tap;
    // Called once the tap is in the map, so sendToRouteOutput already finds it, but before any
    // device exists: it does not mean that the route runs.
    onTapCreated();

    // From here on a failure stops the session, which releases exactly what exists.
    auto fail = [&session](RouteError error) -> MakeSessionResult {
        session->stop();
        return error;
    };

    AudioObjectID aggregateID = kAudioObjectUnknown;
    if (OSStatus status =
            m_hardware.createAggregateDevice(aggregateDescription(device, *tapUID), aggregateID);
        status != 0) {
        return fail(RouteError::fromStatus("Could not create the private audio route", status));
    }
    session->m_aggregateID = aggregateID;

    double rateHz = fallbackSampleRateHz;
    auto rate = readProperty(m_hardware, aggregateID, globalAddress(kAudioDevicePropertyNominalSampleRate));
    if (const auto* value = std::get_if<double>(&rate.value); value != nullptr && *value > 0) {
        rateHz = *value;
    }

    // The processor levels the channels the route carries, all with one gain; a device that tells none
    // carries the stereo pair.
    ChannelLayout layout = ChannelLayout::stereo();
    auto positions =
        readProperty(m_hardware, aggregateID, globalAddress(kAudioDevicePropertyChannelPositions));
    // The property arrives as a list of 32-bit numbers, which here are channel positions, not
    // object IDs. An empty list, or one longer than maxLevelledChannels, leaves the stereo layout.
    // With six entries the count becomes 6 and the positions after them stay at other.
    if (const auto* list = std::get_if<std::vector<AudioObjectID>>(&positions.value);
        list != nullptr && !list->empty() && list->size() <= maxLevelledChannels) {
        layout.count = static_cast<std::uint32_t>(list->size());
        layout.positions.fill(ChannelPosition::other);
        for (std::size_t i = 0; i < list->size(); ++i) {
            // A number above other is mapped to other before the cast, so an unknown position
            // still counts as a channel.
            layout.positions[i] = (*list)[i] <= static_cast<std::uint32_t>(ChannelPosition::other)
                                      ? static_cast<ChannelPosition>((*list)[i])
                                      : ChannelPosition::other;
        }
    }
    std::shared_ptr<RealtimeDSP> dsp = RealtimeDSP::create(profile, rateHz, layout);
    if (!dsp) {
        return fail(RouteError::unavailable(parameterAllocationFailedMessage));
    }
    // Creation takes the profile but not the bypass flag, so this must come before the callback
    // starts or the first cycles could ignore it.
    dsp->update(profile, bypass);
    session->m_dsp = dsp;
    // Kept with the layout so that moveTo can make a matching processor for a device at another
    // rate.
    session->m_profile = profile;
    session->m_bypass = bypass;
    session->m_layout = layout;

    std::optional<AudioDeviceIOProcID> procID;
    if (OSStatus status =
            m_hardware.createIOProcIDWithBlock(aggregateID, RealtimeBlock{&processCycle, dsp}, procID);
        status != 0) {
        return fail(RouteError::fromStatus("Could not create the audio render callback", status));
    }
    // A success status without an ID is treated as a failure too, as the start below dereferences
    // it.
    if (!procID) {
        return fail(RouteError::unavailable("Audio render callback was unavailable"));
    }
    // Recorded before the start, so that a failed start also destroys the callback.
    session->m_ioProcID = procID;

    if (OSStatus status = m_hardware.startDevice(aggregateID, *procID); status != 0) {
        return fail(RouteError::fromStatus("Could not start the private audio route", status));
    }
    // The route was built by the output's UID; a restart may carry an ID from before the output went away
    // and came back, and the watch needs the one it has now.
    session->m_outputID = currentDeviceID(device);
    return std::unique_ptr<RouteSession>(std::move(session));
}

// False has two meanings. Up to the point where the old device is stopped, it leaves the old route
// running unchanged; after that, it means the new device did not start, and the session already
// holds the new device's handles for stop to release.
bool HardwareRouteSession::moveTo(const AudioDevice& device) {
    if (!m_ioProcID || m_aggregateID == kAudioObjectUnknown || m_tapID == kAudioObjectUnknown || !m_dsp) {
        return false;
    }
    PropertyRead uidRead = readProperty(m_hardware, m_tapID, globalAddress(kAudioTapPropertyUID));
    const auto* tapUID = std::get_if<std::string>(&uidRead.value);
    if (uidRead.status != 0 || tapUID == nullptr) {
        return false;
    }
    // The new device on the same tap first: the streams stay captured throughout.
    AudioObjectID aggregateID = kAudioObjectUnknown;
    if (m_hardware.createAggregateDevice(HardwareRouteBackend::aggregateDescription(device, *tapUID),
                                         aggregateID) != 0) {
        return false;
    }
    // The processor was made for the old device's rate. Outputs run at rates of their own (the server allows
    // several), so the new one may run at another: then a new processor, made alike for its rate, takes over
    // (the leveller starts afresh; a user's move is never refused for a rate).
    const AudioObjectPropertyAddress rate = globalAddress(kAudioDevicePropertyNominalSampleRate);
    const auto oldRate = readProperty(m_hardware, m_aggregateID, rate);
    const auto newRate = readProperty(m_hardware, aggregateID, rate);
    const auto* oldHz = std::get_if<double>(&oldRate.value);
    const auto* newHz = std::get_if<double>(&newRate.value);
    std::shared_ptr<RealtimeDSP> dsp = m_dsp;
    // An unreadable rate on either side counts as a difference. Going from 48000 to 48000 keeps
    // the processor, while 48000 to 44100 makes a new one.
    if (oldHz == nullptr || newHz == nullptr || *oldHz != *newHz) {
        const double rateHz = newHz != nullptr && *newHz > 0 ? *newHz : fallbackSampleRateHz;
        dsp = RealtimeDSP::create(m_profile, rateHz, m_layout);
        if (!dsp) {
            // The session still points at the old device, so the new one must be released here.
            m_hardware.destroyAggregateDevice(aggregateID);
            return false;
        }
        dsp->update(m_profile, m_bypass);
    }
    // One device runs the processor at a time: the old one stops (silent, as another device plays its tap),
    // then the new one starts with the processor (the same, with its leveller's state, at the same rate).
    m_hardware.stopDevice(m_aggregateID, *m_ioProcID);
    m_hardware.destroyIOProcID(m_aggregateID, *m_ioProcID);
    m_ioProcID.reset();
    std::optional<AudioDeviceIOProcID> procID;
    // Each step runs only if the one before succeeded, so an empty ID is never dereferenced.
    const bool started =
        m_hardware.createIOProcIDWithBlock(aggregateID, RealtimeBlock{&processCycle, dsp}, procID) == 0 &&
        procID && m_hardware.startDevice(aggregateID, *procID) == 0;
    // The old device goes whether or not the new one started; there is no way back from here.
    m_hardware.destroyAggregateDevice(m_aggregateID);
    m_aggregateID = aggregateID;
    // Stored even after a failed start: if the callback was created, stop still has to destroy it.
    m_ioProcID = procID;
    m_outputID = device.id;
    m_dsp = std::move(dsp);
    return started;
}

// Releases from the user to the used: the callback, the device that carries it, the tap that feeds
// the device, and last the session's hold on the processor. Each handle is checked and then
// cleared, so this works on a half-built session and does nothing the second time.
void HardwareRouteSession::stop() {
    if (m_ioProcID && m_aggregateID != kAudioObjectUnknown) {
        m_hardware.stopDevice(m_aggregateID, *m_ioProcID);
        m_hardware.destroyIOProcID(m_aggregateID, *m_ioProcID);
    }
    m_ioProcID.reset();
    if (m_aggregateID != kAudioObjectUnknown) {
        m_hardware.destroyAggregateDevice(m_aggregateID);
        m_aggregateID = kAudioObjectUnknown;
    }
    if (m_tapID != kAudioObjectUnknown) {
        m_hardware.destroyProcessTap(m_tapID);
        if (m_liveTaps) {
            // Otherwise setExcludedBinaries and sendToRouteOutput would go on addressing a
            // destroyed tap.
            m_liveTaps->erase(m_tapID);
        }
        m_tapID = kAudioObjectUnknown;
    }
    m_dsp.reset();
}

// Watches the device's rate and its being alive with the same block, so onChange is not told which
// of them changed. Either both listeners are in place or none: if one cannot be added, the other
// is removed and the returned operation is empty.
CancelOperation HardwareRouteBackend::observeDevice(std::uint32_t deviceID, std::function<void()> onChange) {
    auto block = [onChange = std::move(onChange)](
                     AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { onChange(); };
    const AudioObjectPropertyAddress rate = globalAddress(kAudioDevicePropertyNominalSampleRate);
    const AudioObjectPropertyAddress alive = globalAddress(kAudioDevicePropertyDeviceIsAlive);
    PropertyListenerID rateID = 0;
    PropertyListenerID aliveID = 0;
    const bool rateAdded = m_hardware.addPropertyListener(deviceID, rate, block, rateID) == 0;
    const bool aliveAdded = m_hardware.addPropertyListener(deviceID, alive, block, aliveID) == 0;
    if (!rateAdded || !aliveAdded) {
        if (rateAdded) {
            m_hardware.removePropertyListener(deviceID, rate, rateID);
        }
        if (aliveAdded) {
            m_hardware.removePropertyListener(deviceID, alive, aliveID);
        }
        return {};
    }
    // The operation holds the hardware itself, not the backend, so it may outlive the backend but
    // not the hardware.
    AudioHardware& hardware = m_hardware;
    // The flag is shared by all copies of the operation, so the listeners are removed once,
    // whichever copy runs first.
    return [&hardware, deviceID, rate, alive, rateID, aliveID, removed = std::make_shared<bool>(false)] {
        if (*removed) {
            return;
        }
        *removed = true;
        hardware.removePropertyListener(deviceID, rate, rateID);
        hardware.removePropertyListener(deviceID, alive, aliveID);
    };
}

namespace {

// A listener on the system object, removed by the returned operation (once); empty if it could not be added.
CancelOperation watchSystemObject(AudioHardware& hardware, std::uint32_t selector,
                                  std::function<void()> onChange) {
    const AudioObjectPropertyAddress address = globalAddress(selector);
    PropertyListenerID id = 0;
    // Drops the listener's arguments: one selector on one object is watched, so they would tell
    // the caller nothing new.
    auto block = [onChange = std::move(onChange)](
                     AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { onChange(); };
    if (hardware.addPropertyListener(kAudioObjectSystemObject, address, std::move(block), id) != 0) {
        return {};
    }
    return [&hardware, address, id, removed = std::make_shared<bool>(false)] {
        if (*removed) {
            return;
        }
        *removed = true;
        hardware.removePropertyListener(kAudioObjectSystemObject, address, id);
    };
}

} // namespace

// Empty if the listener could not be added, so the caller must check the operation before relying
// on it or calling it.
CancelOperation HardwareRouteBackend::observeServerReturn(std::function<void()> onReturn) {
    return watchSystemObject(m_hardware, kAudioHardwarePropertyServiceRestarted, std::move(onReturn));
}

CancelOperation HardwareRouteBackend::observeOtherRouteEnd(std::function<void()> onEnded) {
    return watchSystemObject(m_hardware, kAudioHardwarePropertyOtherRouteEnded, std::move(onEnded));
}

} // namespace calmora
