/*
 * Stands in for the system's audio server in memory: devices, processes, taps, aggregate devices,
 * I/O procedures and output units, with faults that tests can inject. API calls first pass through
 * fault(), then change the tables under m_audioMutex, and then queue listener notifications on the
 * main loop. renderCycle() holds the same mutex for a whole cycle while it mixes tones, runs the
 * client blocks and records what each output played. It can be called directly or from the
 * simulated realtime thread. Devices are matched by UID wherever a link has to survive a server
 * restart, because a restart gives them new IDs.
 */
#include "SimulatedHardware.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace calmora {

namespace {

// Ten seconds of interleaved stereo at 48 kHz, 960,000 samples; renderCycle() drops the oldest
// samples beyond that.
constexpr std::size_t maxRecordedSamples = 48000 * 2 * 10;

} // namespace

// A playback stream to one device; renders from the simulated realtime thread while started.
class SimulatedHardware::OutputUnit : public AudioOutputUnit {
public:
    // Holds only a weak reference to the hardware's life token, so a unit that outlives the
    // hardware can tell and does not touch m_hardware.
    explicit OutputUnit(SimulatedHardware& hardware) : m_hardware(hardware), m_alive(hardware.m_alive) {}
    // The hardware's list of running units holds plain pointers, so the unit has to leave it
    // before it goes away.
    ~OutputUnit() override { stop(); }

    OSStatus setCurrentDevice(AudioObjectID device) override {
        if (m_alive.expired()) {
            return kAudioHardwareNotRunningError;
        }
        if (const Fault* f = m_hardware.fault(Operation::setCurrentDevice, device)) {
            return f->status;
        }
        // Looked up after the fault check, because that check may run a waiting test action that
        // removes the device.
        const Device* found = m_hardware.findDevice(device);
        if (found == nullptr || !found->setup.hasOutput) {
            return kAudioHardwareBadDeviceError;
        }
        m_device = device;
        return kAudioHardwareNoError;
    }

    OSStatus start(const OutputUnitFormat& format, RealtimeBlock render) override {
        if (m_alive.expired()) {
            return kAudioHardwareNotRunningError;
        }
        if (const Fault* f = m_hardware.fault(Operation::startOutputUnit, m_device)) {
            return f->status;
        }
        if (m_device == kAudioObjectUnknown || format.channels == 0 || !render.function) {
            return kAudioHardwareIllegalOperationError;
        }
        // The device may have gone since it was set, as a server's output can between two requests.
        const Device* found = m_hardware.findDevice(m_device);
        if (found == nullptr || !found->setup.hasOutput) {
            return kAudioHardwareBadDeviceError;
        }
        // stop() takes the audio mutex itself, so it has to run before the lock below. It also
        // removes an earlier entry, so that a restarted unit is in the list once and is not
        // rendered twice per cycle.
        stop();
        std::lock_guard lock(m_hardware.m_audioMutex);
        m_format = format;
        m_render = std::move(render);
        m_hardware.m_runningUnits.push_back(this);
        return kAudioHardwareNoError;
    }

    // Does nothing for a unit that is not running. Because renderCycle() holds the mutex
    // throughout, this waits for a cycle in progress, and the render block is not called again
    // after it returns. For the same reason the block must not stop its own unit.
    void stop() override {
        if (m_alive.expired()) {
            return;
        }
        std::lock_guard lock(m_hardware.m_audioMutex);
        auto& units = m_hardware.m_runningUnits;
        units.erase(std::remove(units.begin(), units.end(), this), units.end());
        m_render = {};
    }

    // Under the hardware's audio lock.
    AudioObjectID device() const { return m_device; }
    const OutputUnitFormat& format() const { return m_format; }
    const RealtimeBlock& render() const { return m_render; }

private:
    // Valid only while m_alive has not expired; the calls that use it check that first.
    SimulatedHardware& m_hardware;
    std::weak_ptr<char> m_alive;
    AudioObjectID m_device = kAudioObjectUnknown;
    OutputUnitFormat m_format;
    RealtimeBlock m_render;
};

SimulatedHardware::SimulatedHardware(MainLoop& loop, std::int32_t ownPID) : m_loop(loop), m_ownPID(ownPID) {
    // The process under test is in the process list from the start, so that a tap can list or
    // exclude it.
    addProcess(ownPID);
}

SimulatedHardware::~SimulatedHardware() {
    // The thread renders from this object's tables, so it has to be joined before they are
    // destroyed.
    stopRealtimeThread();
}

// --- The simulated system ---

AudioObjectID SimulatedHardware::addDevice(DeviceSetup setup) {
    // The ID comes from the same source as those of processes and taps, so an object ID belongs to
    // one table at most.
    AudioObjectID id = newObjectID();
    {
        std::lock_guard lock(m_audioMutex);
        m_devices.emplace(id, Device{std::move(setup), {}, false, {}});
    }
    // Queued after the lock is released. Listeners run on a later turn of the loop and then see
    // the finished change.
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return id;
}

void SimulatedHardware::removeDevice(AudioObjectID device) {
    {
        std::lock_guard lock(m_audioMutex);
        // An unknown ID changes nothing and sends no notifications.
        if (m_devices.erase(device) == 0) {
            return;
        }
        m_recordings.erase(device);
        // renderCycle() looks up the device of each running procedure with at(), so no procedure
        // may outlive its device. An aggregate built on this device stays: its procedures still
        // run, but their output goes nowhere.
        for (auto it = m_ioProcs.begin(); it != m_ioProcs.end();) {
            it = it->second.device == device ? m_ioProcs.erase(it) : std::next(it);
        }
    }
    // Listeners are kept in a table of their own, so those on the erased device are still found
    // and told.
    notify(device, kAudioDevicePropertyDeviceIsAlive);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // No other device takes over: the default becomes unknown, with a notification of its own,
    // until a test sets a new one.
    if (m_defaultOutput == device) {
        setDefaultOutput(kAudioObjectUnknown);
    }
}

void SimulatedHardware::stopServer() {
    // A second stop is ignored, so clients are not told twice that their devices went away.
    if (!m_serverRunning) {
        return;
    }
    std::vector<AudioObjectID> gone;
    std::map<AudioDeviceIOProcID, IOProc> procs; // their blocks are released outside the lock
    {
        std::lock_guard lock(m_audioMutex);
        m_serverRunning = false;
        for (auto it = m_devices.begin(); it != m_devices.end();) {
            // Listeners on every device are told, but only aggregates are erased. Ordinary devices
            // stay in the table so that startServer() can bring them back.
            gone.push_back(it->first);
            it = it->second.isAggregate ? m_devices.erase(it) : std::next(it);
        }
        m_taps.clear();
        // Moves the procedures out in one step, so no cycle runs them again, while their blocks
        // are destroyed when the function ends, after the lock.
        procs.swap(m_ioProcs);
        // The units keep their own render blocks until they are stopped or started again; they are
        // merely no longer called.
        m_runningUnits.clear();
    }
    for (const AudioObjectID device : gone) {
        notify(device, kAudioDevicePropertyDeviceIsAlive);
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

void SimulatedHardware::startServer() {
    if (m_serverRunning) {
        return;
    }
    {
        std::lock_guard lock(m_audioMutex);
        m_serverRunning = true;
        // Ordinary devices return with the same setup and UID but new IDs, as after a real
        // restart, so a client that kept an old ID gets an error. The default output is carried
        // over to its new ID.
        std::map<AudioObjectID, Device> renumbered;
        AudioObjectID defaultOutput = kAudioObjectUnknown;
        for (auto& [id, device] : m_devices) {
            const AudioObjectID newID = newObjectID();
            if (id == m_defaultOutput) {
                defaultOutput = newID;
            }
            renumbered.emplace(newID, std::move(device));
        }
        m_devices = std::move(renumbered);
        m_defaultOutput = defaultOutput;
        // Recordings are kept per device ID, and the old IDs no longer exist.
        m_recordings.clear();
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    // Sent last, when the new device IDs and the new default can already be read.
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
}

// The ID is stored without a check that the device exists; renderCycle() tests for that before it
// plays anything there.
void SimulatedHardware::setDefaultOutput(AudioObjectID device) {
    {
        std::lock_guard lock(m_audioMutex);
        m_defaultOutput = device;
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

// Changes only the reported property. renderCycle() goes on at 48 kHz whatever rate a device
// names.
void SimulatedHardware::setNominalRate(AudioObjectID device, double rateHz) {
    {
        std::lock_guard lock(m_audioMutex);
        auto it = m_devices.find(device);
        if (it == m_devices.end()) {
            return;
        }
        it->second.setup.nominalRateHz = rateHz;
    }
    notify(device, kAudioDevicePropertyNominalSampleRate);
}

void SimulatedHardware::setVolume(AudioObjectID device, std::uint32_t element, float value) {
    auto it = m_devices.find(device);
    if (it == m_devices.end()) {
        return;
    }
    // Element 0 is the main control; every other element shares the one channel control.
    auto& control = element == 0 ? it->second.setup.mainVolume : it->second.setup.channelVolume;
    // Setting a volume gives the device a control it lacked, so a test can make one appear. The
    // value is not limited here, unlike in setPropertyData().
    if (!control) {
        control = VolumeControl{};
    }
    control->value = value;
    notify(device, kAudioDevicePropertyVolumeScalar);
}

AudioObjectID SimulatedHardware::addProcess(std::int32_t pid) {
    // An empty binary name is never matched against a tap's excluded binaries.
    return addProcess(pid, {}, {});
}

AudioObjectID SimulatedHardware::addProcess(std::int32_t pid, std::string binary, std::string name) {
    AudioObjectID id = newObjectID();
    {
        std::lock_guard lock(m_audioMutex);
        m_processes[id] = Process{pid, std::move(binary), std::move(name)};
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    return id;
}

void SimulatedHardware::setJACKClient(AudioObjectID process) {
    {
        std::lock_guard lock(m_audioMutex);
        // Throws std::out_of_range for an unknown process, unlike startPlaying() and
        // stopPlaying(), which ignore one.
        m_processes.at(process).jack = true;
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

void SimulatedHardware::removeProcess(AudioObjectID process) {
    std::size_t erased = 0;
    {
        std::lock_guard lock(m_audioMutex);
        erased = m_processes.erase(process);
    }
    if (erased != 0) {
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    }
}

void SimulatedHardware::startPlaying(AudioObjectID process, double frequencyHz, float amplitude) {
    {
        std::lock_guard lock(m_audioMutex);
        const auto found = m_processes.find(process);
        if (found == m_processes.end()) {
            return;
        }
        // The phase is left alone, so a process that starts again continues its sine where it
        // stopped.
        found->second.playing = true;
        found->second.frequencyHz = frequencyHz;
        found->second.amplitude = amplitude;
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

void SimulatedHardware::stopPlaying(AudioObjectID process) {
    {
        std::lock_guard lock(m_audioMutex);
        const auto found = m_processes.find(process);
        if (found == m_processes.end()) {
            return;
        }
        found->second.playing = false;
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

void SimulatedHardware::sendProcessOutput(AudioObjectID process, AudioObjectID device) {
    const Device* target = findDevice(device);
    {
        std::lock_guard lock(m_audioMutex);
        // The UID is stored, not the ID, because IDs change when the server restarts. An unknown
        // device clears the target.
        m_processes.at(process).sentToUID = target != nullptr ? target->setup.uid : std::string();
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

// Yields the unknown object both for a process that was not sent anywhere and for one whose target
// is no longer present. An unknown process throws.
AudioObjectID SimulatedHardware::outputSentTo(AudioObjectID process) const {
    const std::string& uid = m_processes.at(process).sentToUID;
    for (const auto& [id, device] : m_devices) {
        if (!uid.empty() && device.setup.uid == uid) {
            return id;
        }
    }
    return kAudioObjectUnknown;
}

// Gives the process the tap's own device UID, after which captures() no longer turns it down for
// playing elsewhere.
OSStatus SimulatedHardware::sendProcessToTappedOutput(AudioObjectID process, AudioObjectID tapID) {
    if (const Fault* f = fault(Operation::sendProcessToTappedOutput, process)) {
        return f->status;
    }
    const auto tap = m_taps.find(tapID);
    if (tap == m_taps.end() || m_processes.count(process) == 0) {
        return kAudioHardwareBadObjectError;
    }
    {
        std::lock_guard lock(m_audioMutex);
        m_processes.at(process).sentToUID = tap->second.description.deviceUID;
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    return kAudioHardwareNoError;
}

// Decides whether a tap hears a process, in three steps: the output it was sent to, the tap's
// process list, and the excluded binaries. A process without a target passes the first step.
bool SimulatedHardware::captures(const TapDescription& description, const Process& process,
                                 const std::map<AudioObjectID, Process>& processes) {
    // Sent to another output than the tapped one: it plays there.
    if (!process.sentToUID.empty() && process.sentToUID != description.deviceUID) {
        return false;
    }
    bool listed = false;
    for (const AudioObjectID id : description.processes) {
        const auto found = processes.find(id);
        // Compared by pid, not by object ID, so listing one object of a process covers its other
        // objects too.
        listed = listed || (found != processes.end() && found->second.pid == process.pid);
    }
    // An exclusive tap takes the processes that are not listed, any other tap those that are.
    // Exclusive and listed are then both true, or both false, exactly when the process is not
    // wanted.
    if (description.exclusive == listed) {
        return false;
    }
    return process.binary.empty() ||
           std::find(description.excludedBinaries.begin(), description.excludedBinaries.end(),
                     process.binary) == description.excludedBinaries.end();
}

void SimulatedHardware::setSystemTone(double frequencyHz, float amplitude) {
    // The tone belongs to no process, so process lists and excluded binaries have no effect on it.
    std::lock_guard lock(m_audioMutex);
    m_toneFrequencyHz = frequencyHz;
    m_toneAmplitude = amplitude;
}

void SimulatedHardware::injectFault(Fault fault) {
    // A fault stays in force for every matching call until clearFaults(). If several match, the
    // one injected first wins.
    m_faults.push_back(fault);
}

void SimulatedHardware::clearFaults() {
    m_faults.clear();
}

// The action runs once, just before the next call of that operation, whichever object the call
// names. This lets a test change the system between two steps of a client.
void SimulatedHardware::beforeNext(Operation operation, std::function<void()> action) {
    m_beforeNext.emplace_back(operation, std::move(action));
}

// The gate that API calls pass first. It runs one waiting action, then returns the fault to
// report, or null if the call may go on. The pointer refers to the stored fault, so callers use it
// at once.
const SimulatedHardware::Fault* SimulatedHardware::fault(Operation operation, AudioObjectID object,
                                                         const AudioObjectPropertyAddress* address) {
    const auto waiting = std::find_if(m_beforeNext.begin(), m_beforeNext.end(),
                                      [&](const auto& entry) { return entry.first == operation; });
    if (waiting != m_beforeNext.end()) {
        // Taken out first: the action may add actions or faults of its own.
        const std::function<void()> action = std::move(waiting->second);
        m_beforeNext.erase(waiting);
        action();
    }
    // Without a server only the system object still takes listeners, for the server's return.
    if (!m_serverRunning &&
        !(operation == Operation::addPropertyListener && object == kAudioObjectSystemObject)) {
        return &m_serverDown;
    }
    // An unknown object, a zero selector and an absent element each match anything. For calls
    // without an address, such as starting a device, the selector and element of the fault are
    // ignored.
    for (const Fault& f : m_faults) {
        if (f.operation != operation || (f.object != kAudioObjectUnknown && f.object != object)) {
            continue;
        }
        if (address != nullptr && ((f.selector != 0 && f.selector != address->selector) ||
                                   (f.element && *f.element != address->element))) {
            continue;
        }
        return &f;
    }
    return nullptr;
}

// --- Inspection ---

std::size_t SimulatedHardware::tapCount() const {
    return m_taps.size();
}

std::size_t SimulatedHardware::aggregateCount() const {
    return aggregateIDs().size();
}

std::vector<AudioObjectID> SimulatedHardware::aggregateIDs() const {
    std::vector<AudioObjectID> ids;
    for (const auto& [id, device] : m_devices) {
        if (device.isAggregate) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::size_t SimulatedHardware::ioProcCount() const {
    std::lock_guard lock(m_audioMutex);
    // Counts procedures that were created, whether or not they were started.
    return m_ioProcs.size();
}

std::size_t SimulatedHardware::runningOutputUnitCount() const {
    std::lock_guard lock(m_audioMutex);
    // Counts only units between start and stop, since a unit enters the list when it starts.
    return m_runningUnits.size();
}

std::size_t SimulatedHardware::listenerCount() const {
    // Includes listeners whose object is already gone, so a test can notice one that was not
    // removed.
    return m_listeners.size();
}

std::optional<TapDescription> SimulatedHardware::tap(AudioObjectID tapID) const {
    auto it = m_taps.find(tapID);
    return it == m_taps.end() ? std::nullopt : std::optional(it->second.description);
}

std::optional<AggregateDeviceDescription> SimulatedHardware::aggregate(AudioObjectID deviceID) const {
    auto it = m_devices.find(deviceID);
    // An ordinary device has no aggregate description, so it gives the same answer as an unknown
    // ID.
    if (it == m_devices.end() || !it->second.isAggregate) {
        return std::nullopt;
    }
    return it->second.aggregate;
}

bool SimulatedHardware::isSystemMixMuted() const {
    // A muting tap counts as soon as it exists, even with no procedure reading it. renderCycle()
    // applies the same test to the system tone.
    return std::any_of(m_taps.begin(), m_taps.end(), [](const auto& entry) {
        return entry.second.description.muteBehavior != TapMuteBehavior::unmuted;
    });
}

// The pointer leads into the device table: it ends with the removal of the device or with
// startServer(), which rebuilds the table.
const SimulatedHardware::Device* SimulatedHardware::findDevice(AudioObjectID id) const {
    auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : &it->second;
}

std::optional<AudioObjectID> SimulatedHardware::deviceByUID(const std::string& uid) const {
    // Aggregates are searched too, so their UIDs must differ from those of ordinary devices;
    // createAggregateDevice() checks this.
    for (const auto& [id, device] : m_devices) {
        if (device.setup.uid == uid) {
            return id;
        }
    }
    return std::nullopt;
}

// --- Properties ---

std::optional<PropertyValue>
SimulatedHardware::propertyValue(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    // Looks for the object among the system object, processes, taps and devices in turn. An
    // unknown object and an unsupported property both give no value; callers that need to tell
    // them apart check the tables afterwards.
    const std::uint32_t selector = address.selector;
    if (object == kAudioObjectSystemObject) {
        if (selector == kAudioHardwarePropertyDevices) {
            std::vector<AudioObjectID> ids;
            for (const auto& entry : m_devices) {
                ids.push_back(entry.first);
            }
            return ids;
        }
        if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
            return m_defaultOutput;
        }
        if (selector == kAudioHardwarePropertyProcessObjectList) {
            std::vector<AudioObjectID> ids;
            for (const auto& entry : m_processes) {
                ids.push_back(entry.first);
            }
            return ids;
        }
        return std::nullopt;
    }
    if (auto process = m_processes.find(object); process != m_processes.end()) {
        if (selector == kAudioProcessPropertyPID) {
            return process->second.pid;
        }
        if (selector == kAudioProcessPropertyBinaryName) {
            return process->second.binary;
        }
        if (selector == kAudioObjectPropertyName) {
            return process->second.name;
        }
        if (selector == kAudioProcessPropertyIsRunningOutput) {
            // Cast to a 32-bit unsigned integer so that the value is held as the type clients of
            // this property read, not as a bool or int.
            return static_cast<std::uint32_t>(process->second.playing ? 1 : 0);
        }
        if (selector == kAudioProcessPropertyIsJACKClient) {
            return static_cast<std::uint32_t>(process->second.jack ? 1 : 0);
        }
        if (selector == kAudioProcessPropertyOutputLeftAlone) {
            const std::string& sentTo = process->second.sentToUID;
            // True for a playing process that was sent to one output while some tap is on another.
            // For example, with a tap on A and the process sent to B, the answer is B's ID; with
            // no taps it is the unknown object.
            const bool leftAlone = process->second.playing && !sentTo.empty() &&
                                   std::any_of(m_taps.begin(), m_taps.end(), [&](const auto& tap) {
                                       return tap.second.description.deviceUID != sentTo;
                                   });
            for (const auto& [id, device] : m_devices) {
                if (leftAlone && device.setup.uid == sentTo) {
                    return id;
                }
            }
            return kAudioObjectUnknown;
        }
        return std::nullopt;
    }
    if (auto tapEntry = m_taps.find(object); tapEntry != m_taps.end()) {
        if (selector == kAudioTapPropertyUID) {
            return tapEntry->second.uid;
        }
        return std::nullopt;
    }
    const Device* device = findDevice(object);
    if (device == nullptr) {
        return std::nullopt;
    }
    const DeviceSetup& setup = device->setup;
    if (selector == kAudioDevicePropertyDeviceUID) {
        return setup.uid;
    }
    if (selector == kAudioObjectPropertyName) {
        return setup.name;
    }
    if (selector == kAudioDevicePropertyNominalSampleRate) {
        return setup.nominalRateHz;
    }
    if (selector == kAudioDevicePropertyDeviceIsAlive) {
        // A removed device does not get this far, so its listeners read an error instead of a
        // zero.
        return std::uint32_t{1};
    }
    if (selector == kAudioDevicePropertyStreams) {
        // Any scope other than output or input counts both directions.
        bool has = address.scope == kAudioObjectPropertyScopeOutput  ? setup.hasOutput
                   : address.scope == kAudioObjectPropertyScopeInput ? setup.hasInput
                                                                     : (setup.hasInput || setup.hasOutput);
        // One stream ID per direction; the IDs themselves are never used.
        return has ? std::vector<AudioObjectID>{object} : std::vector<AudioObjectID>{};
    }
    if (selector == kAudioDevicePropertyVolumeScalar && address.scope == kAudioObjectPropertyScopeOutput) {
        // Only elements 0 and 1 can exist. A control the device lacks makes the property itself
        // absent, not zero.
        const auto& control = address.element == 0   ? setup.mainVolume
                              : address.element == 1 ? setup.channelVolume
                                                     : std::optional<VolumeControl>{};
        if (control) {
            return control->value;
        }
    }
    if (selector == kAudioDevicePropertyMute && address.scope == kAudioObjectPropertyScopeOutput &&
        address.element == kAudioObjectPropertyElementMain && setup.muted) {
        return std::uint32_t{*setup.muted ? 1u : 0u};
    }
    return std::nullopt;
}

bool SimulatedHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // Any matching fault, and a stopped server, make the property look absent, since this call has
    // no status to return.
    if (fault(Operation::hasProperty, object, &address)) {
        return false;
    }
    return propertyValue(object, address).has_value();
}

OSStatus SimulatedHardware::isPropertySettable(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address, bool& settable) {
    if (const Fault* f = fault(Operation::isPropertySettable, object, &address)) {
        return f->status;
    }
    // Leaves the flag untouched on failure. An unknown object also gets the unknown-property error
    // here.
    if (!propertyValue(object, address)) {
        return kAudioHardwareUnknownPropertyError;
    }
    settable = false;
    if (address.selector == kAudioDevicePropertyVolumeScalar) {
        // Cannot be null: propertyValue() has just returned a value, and it knows this selector
        // only for devices. That check also limits the element to 0 or 1.
        const Device* device = findDevice(object);
        const auto& control = address.element == 0 ? device->setup.mainVolume : device->setup.channelVolume;
        settable = control && control->settable;
    } else if (address.selector == kAudioDevicePropertyMute) {
        // A device without a mute switch has already failed the check above, so a mute that exists
        // can be set.
        settable = true;
    }
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::getPropertyDataSize(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                std::uint32_t& size) {
    if (const Fault* f = fault(Operation::getPropertyDataSize, object, &address)) {
        // A fault without a value reports success with nothing in it, to test clients that look
        // only at the status.
        if (f->noValue) {
            size = 0;
            return kAudioHardwareNoError;
        }
        return f->status;
    }
    auto value = propertyValue(object, address);
    if (!value) {
        // The object exists but lacks the property, or there is no such object: clients get a
        // different error for each.
        return object == kAudioObjectSystemObject || findDevice(object) || m_taps.count(object) ||
                       m_processes.count(object)
                   ? kAudioHardwareUnknownPropertyError
                   : kAudioHardwareBadObjectError;
    }
    size = propertyDataSize(*value);
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            PropertyValue& value) {
    if (const Fault* f = fault(Operation::getPropertyData, object, &address)) {
        if (f->noValue) {
            // The counterpart of size zero in getPropertyDataSize(): success, but the value holds
            // none of the data types.
            value = std::monostate{};
            return kAudioHardwareNoError;
        }
        return f->status;
    }
    auto found = propertyValue(object, address);
    if (!found) {
        return object == kAudioObjectSystemObject || findDevice(object) || m_taps.count(object) ||
                       m_processes.count(object)
                   ? kAudioHardwareUnknownPropertyError
                   : kAudioHardwareBadObjectError;
    }
    value = std::move(*found);
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            const PropertyValue& value) {
    if (const Fault* f = fault(Operation::setPropertyData, object, &address)) {
        return f->status;
    }
    bool settable = false;
    // Goes through the public call, so faults and waiting actions for isPropertySettable also take
    // effect during a set.
    if (const OSStatus status = isPropertySettable(object, address, settable);
        status != kAudioHardwareNoError) {
        return status;
    }
    if (!settable) {
        return kAudioHardwareIllegalOperationError;
    }
    // Only volume and mute can be settable, and both exist on devices alone, so the lookup finds
    // an entry.
    DeviceSetup& setup = m_devices.at(object).setup;
    if (address.selector == kAudioDevicePropertyVolumeScalar) {
        const float* volume = std::get_if<float>(&value);
        // Written as a negated range check so that NaN, which fails every comparison, is refused
        // along with values outside 0 to 1.
        if (volume == nullptr || !(*volume >= 0.0f && *volume <= 1.0f)) {
            return kAudioHardwareIllegalOperationError;
        }
        (address.element == 0 ? setup.mainVolume : setup.channelVolume)->value = *volume;
    } else {
        // Only a 32-bit unsigned integer is accepted; any nonzero number means muted.
        const std::uint32_t* muted = std::get_if<std::uint32_t>(&value);
        if (muted == nullptr) {
            return kAudioHardwareIllegalOperationError;
        }
        setup.muted = *muted != 0;
    }
    // Sent even if the value did not change.
    notify(object, address.selector);
    return kAudioHardwareNoError;
}

// --- Listeners ---

OSStatus SimulatedHardware::addPropertyListener(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                PropertyListenerBlock block, PropertyListenerID& id) {
    if (const Fault* f = fault(Operation::addPropertyListener, object, &address)) {
        return f->status;
    }
    // Only the object has to exist. The property is not checked, so a listener can wait for a
    // control the device does not have yet.
    if (object != kAudioObjectSystemObject && !findDevice(object) && !m_taps.count(object) &&
        !m_processes.count(object)) {
        return kAudioHardwareBadObjectError;
    }
    if (!block) {
        return kAudioHardwareIllegalOperationError;
    }
    // IDs count upwards and are not handed out again after a removal, so a queued notification
    // cannot reach a later listener by mistake.
    id = m_nextListenerID++;
    m_listeners[id] = Listener{object, address, std::move(block)};
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::removePropertyListener(AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address,
                                                   PropertyListenerID id) {
    // There is no fault check here, and only the listener table is consulted, so a listener can be
    // removed after its device has gone or the server has stopped.
    auto it = m_listeners.find(id);
    if (it == m_listeners.end() || it->second.object != object || !(it->second.address == address)) {
        return kAudioHardwareBadObjectError;
    }
    m_listeners.erase(it);
    return kAudioHardwareNoError;
}

void SimulatedHardware::notify(AudioObjectID object, std::uint32_t selector) {
    for (const auto& [id, listener] : m_listeners) {
        // Scope and element are not compared: a change to one channel's volume also reaches
        // listeners on the other elements.
        if (listener.object != object || listener.address.selector != selector) {
            continue;
        }
        // Each listener gets back the scope and element it registered with, not those that
        // changed.
        AudioObjectPropertyAddress changed{selector, listener.address.scope, listener.address.element};
        // Delivered on a later turn, and only if the listener is still registered by then.
        m_loop.post([this, alive = std::weak_ptr<char>(m_alive), id = id, object, changed] {
            // The posted function may run after the hardware is destroyed, so the token has to be
            // checked before any member is used.
            if (alive.expired()) {
                return;
            }
            auto it = m_listeners.find(id);
            if (it == m_listeners.end()) {
                return;
            }
            PropertyListenerBlock block = it->second.block; // the block may remove itself
            block(object, {changed});
        });
    }
}

// --- Taps and aggregate devices ---

OSStatus SimulatedHardware::createProcessTap(const TapDescription& description, AudioObjectID& tapID) {
    if (const Fault* f = fault(Operation::createProcessTap)) {
        return f->status;
    }
    // An empty device UID is accepted and ties the tap to no device; any other must name a present
    // one.
    if (!description.deviceUID.empty() && !deviceByUID(description.deviceUID)) {
        return kAudioHardwareBadDeviceError;
    }
    tapID = newObjectID();
    {
        std::lock_guard lock(m_audioMutex);
        // The UID is built from the object ID, which makes it unique. An aggregate refers to its
        // taps by this UID.
        m_taps[tapID] = Tap{description, "sim-tap-" + std::to_string(tapID)};
    }
    // Which processes a tap leaves on another output changes with it (kAudioProcessPropertyOutputLeftAlone).
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::setProcessTapDescription(AudioObjectID tapID, const TapDescription& description) {
    if (const Fault* f = fault(Operation::setProcessTapDescription, tapID)) {
        return f->status;
    }
    std::lock_guard lock(m_audioMutex);
    const auto found = m_taps.find(tapID);
    if (found == m_taps.end()) {
        return kAudioHardwareBadObjectError;
    }
    TapDescription& current = found->second.description;
    // These parts are fixed once the tap exists, and a difference in any of them refuses the whole
    // update. What is left to change is which processes the tap takes.
    if (description.name != current.name || description.deviceUID != current.deviceUID ||
        description.muteBehavior != current.muteBehavior || description.isPrivate != current.isPrivate ||
        description.mixdown != current.mixdown || description.mono != current.mono) {
        return kAudioHardwareUnsupportedOperationError;
    }
    // Replaced in one step under the lock, so a cycle uses either the old choice of processes or
    // the new one.
    current = description;
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::destroyProcessTap(AudioObjectID tapID) {
    if (const Fault* f = fault(Operation::destroyProcessTap, tapID)) {
        return f->status;
    }
    {
        std::lock_guard lock(m_audioMutex);
        // An aggregate that uses the tap stays and keeps its UID; tapMix in renderCycle() deals
        // with a UID that no longer matches.
        if (m_taps.erase(tapID) == 0) {
            return kAudioHardwareBadObjectError;
        }
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                  AudioObjectID& deviceID) {
    if (const Fault* f = fault(Operation::createAggregateDevice)) {
        return f->status;
    }
    auto mainDevice = deviceByUID(description.mainSubDeviceUID);
    // The main device has to be present, and the new UID must be neither empty nor taken by
    // another device.
    if (!mainDevice || description.uid.empty() || deviceByUID(description.uid)) {
        return kAudioHardwareIllegalOperationError;
    }
    std::string tapUID;
    // Every listed tap has to exist, but only the UID of the last one is kept, so the aggregate
    // hears that single tap.
    for (const AggregateTap& t : description.taps) {
        auto found =
            std::find_if(m_taps.begin(), m_taps.end(), [&](const auto& e) { return e.second.uid == t.uid; });
        if (found == m_taps.end()) {
            return kAudioHardwareBadObjectError;
        }
        tapUID = t.uid;
    }
    Device device{
        DeviceSetup(description.uid, description.name, true, !description.taps.empty()), {}, false, {}};
    // Copied once at creation; a later rate change on the main device does not reach the
    // aggregate.
    device.setup.nominalRateHz = m_devices.at(*mainDevice).setup.nominalRateHz;
    device.isAggregate = true;
    device.tapUID = tapUID;
    device.aggregate = description;
    deviceID = newObjectID();
    {
        std::lock_guard lock(m_audioMutex);
        m_devices.emplace(deviceID, std::move(device));
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::destroyAggregateDevice(AudioObjectID deviceID) {
    if (const Fault* f = fault(Operation::destroyAggregateDevice, deviceID)) {
        return f->status;
    }
    const Device* device = findDevice(deviceID);
    // Ordinary devices are refused here; they leave through removeDevice().
    if (device == nullptr || !device->isAggregate) {
        return kAudioHardwareBadObjectError;
    }
    {
        std::lock_guard lock(m_audioMutex);
        // The device's procedures go with it.
        for (auto it = m_ioProcs.begin(); it != m_ioProcs.end();) {
            it = it->second.device == deviceID ? m_ioProcs.erase(it) : std::next(it);
        }
        m_devices.erase(deviceID);
    }
    // Sent after the erase, so a listener that reads the device back finds it gone.
    notify(deviceID, kAudioDevicePropertyDeviceIsAlive);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

// --- I/O procedures ---

OSStatus SimulatedHardware::createIOProcIDWithBlock(AudioObjectID device, RealtimeBlock block,
                                                    std::optional<AudioDeviceIOProcID>& procID) {
    if (const Fault* f = fault(Operation::createIOProcID, device)) {
        // Simulates a call that reports success but hands out no procedure.
        if (f->noValue) {
            procID.reset();
            return kAudioHardwareNoError;
        }
        return f->status;
    }
    if (!findDevice(device)) {
        return kAudioHardwareBadDeviceError;
    }
    if (!block.function) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(m_audioMutex);
    AudioDeviceIOProcID id = m_nextIOProcID++;
    // Created stopped: the block is not called until startDevice() sets its flag.
    m_ioProcs[id] = IOProc{device, std::move(block), false};
    procID = id;
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (const Fault* f = fault(Operation::destroyIOProcID, device)) {
        return f->status;
    }
    // Declared before the guard, so it is destroyed after it. Whatever the block owns is then
    // released without holding up a cycle.
    RealtimeBlock dropped; // released outside the lock
    std::lock_guard lock(m_audioMutex);
    auto it = m_ioProcs.find(procID);
    // A procedure can be destroyed only through the device it was created on, even if its ID is
    // right.
    if (it == m_ioProcs.end() || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    dropped = std::move(it->second.block);
    m_ioProcs.erase(it);
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (const Fault* f = fault(Operation::startDevice, device)) {
        return f->status;
    }
    std::lock_guard lock(m_audioMutex);
    auto it = m_ioProcs.find(procID);
    if (it == m_ioProcs.end() || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    // Only this procedure is switched on; others on the same device keep their state. The block is
    // first called in the next cycle.
    it->second.running = true;
    return kAudioHardwareNoError;
}

OSStatus SimulatedHardware::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    if (const Fault* f = fault(Operation::stopDevice, device)) {
        return f->status;
    }
    // Waits for a cycle in progress, so the block does not run again once this returns. A block
    // must not call it from inside a cycle, since the mutex is then already held.
    std::lock_guard lock(m_audioMutex);
    auto it = m_ioProcs.find(procID);
    if (it == m_ioProcs.end() || it->second.device != device) {
        return kAudioHardwareBadObjectError;
    }
    it->second.running = false;
    return kAudioHardwareNoError;
}

std::unique_ptr<AudioOutputUnit> SimulatedHardware::makeOutputUnit() {
    // There is no fault check here: a unit can be made while the server is stopped, and its own
    // calls then fail.
    return std::make_unique<OutputUnit>(*this);
}

// --- Audio ---

void SimulatedHardware::renderCycle(std::uint32_t frames) {
    // Held for the whole cycle, including the client blocks. Those must therefore not call
    // anything here that takes this mutex.
    std::lock_guard lock(m_audioMutex);
    const std::size_t samples = static_cast<std::size_t>(frames) * 2;
    // The system mix, interleaved stereo.
    std::vector<float> mix(samples);
    const double rate = 48000;
    for (std::uint32_t i = 0; i < frames; ++i) {
        float v = m_toneAmplitude * static_cast<float>(std::sin(m_tonePhase));
        // Each frame adds 2π times the frequency over the rate: at 480 Hz one period takes 100
        // frames. The phase is kept between cycles, so the tone has no jump at their borders.
        m_tonePhase += 2 * std::numbers::pi * m_toneFrequencyHz / rate;
        // Keeps the phase small, because adding to an ever larger number would lose precision. A
        // single subtraction is enough for frequencies up to the rate.
        if (m_tonePhase > 2 * std::numbers::pi) {
            m_tonePhase -= 2 * std::numbers::pi;
        }
        mix[2 * i] = v;
        mix[2 * i + 1] = v;
    }

    // Each playing process's own stream.
    std::map<AudioObjectID, std::vector<float>> streams;
    // Taken by reference because the phase is written back to the process. A silent process gets
    // no stream, and its phase stands still.
    for (auto& [id, process] : m_processes) {
        if (!process.playing) {
            continue;
        }
        auto& stream = streams[id];
        stream.resize(samples);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float v = process.amplitude * static_cast<float>(std::sin(process.phase));
            process.phase += 2 * std::numbers::pi * process.frequencyHz / rate;
            if (process.phase > 2 * std::numbers::pi) {
                process.phase -= 2 * std::numbers::pi;
            }
            stream[2 * i] = v;
            stream[2 * i + 1] = v;
        }
    }
    const auto capturedByMutingTap = [&](const Process& process) {
        return std::any_of(m_taps.begin(), m_taps.end(), [&](const auto& entry) {
            return entry.second.description.muteBehavior != TapMuteBehavior::unmuted &&
                   captures(entry.second.description, process, m_processes);
        });
    };
    // What a tap hears: the system tone and the streams of the processes it captures.
    const auto tapMix = [&](const std::string& tapUID) {
        // An aggregate without a tap hears silence, not the system mix.
        if (tapUID.empty()) {
            return std::vector<float>(samples);
        }
        std::vector<float> heard = mix;
        const auto tap = std::find_if(m_taps.begin(), m_taps.end(),
                                      [&](const auto& entry) { return entry.second.uid == tapUID; });
        // The tap was destroyed after the aggregate was made: only the system tone is left to
        // hear, with no process in it.
        if (tap == m_taps.end()) {
            return heard;
        }
        for (const auto& [id, stream] : streams) {
            if (captures(tap->second.description, m_processes.at(id), m_processes)) {
                std::transform(stream.begin(), stream.end(), heard.begin(), heard.begin(), std::plus<>());
            }
        }
        return heard;
    };

    std::map<AudioObjectID, std::vector<float>> played;
    auto playedOn = [&](AudioObjectID device) -> std::vector<float>& {
        // The first use creates the buffer, and resize fills it with zeros. Later uses in the same
        // cycle leave the samples alone, so all sources add up.
        auto& buffer = played[device];
        buffer.resize(samples);
        return buffer;
    };
    bool muted = false;
    for (const auto& [id, t] : m_taps) {
        muted = muted || t.description.muteBehavior != TapMuteBehavior::unmuted;
    }
    // The tables may name a default that is absent or an aggregate; nothing is played directly
    // then, though procedures and units still run.
    if (m_serverRunning && m_defaultOutput != kAudioObjectUnknown && m_devices.count(m_defaultOutput) &&
        !m_devices.at(m_defaultOutput).isAggregate) {
        auto& out = playedOn(m_defaultOutput);
        // The tone is silenced by any muting tap, but a process only by a muting tap that captures
        // it. An excluded process therefore stays audible on the default output.
        if (!muted) {
            std::transform(mix.begin(), mix.end(), out.begin(), out.begin(), std::plus<>());
        }
        for (const auto& [id, stream] : streams) {
            if (!capturedByMutingTap(m_processes.at(id))) {
                std::transform(stream.begin(), stream.end(), out.begin(), out.begin(), std::plus<>());
            }
        }
    }

    // Every running I/O procedure gets the tapped mix as two mono input buffers and two mono output buffers.
    std::vector<float> inL(frames), inR(frames), outL(frames), outR(frames);
    for (const auto& [procID, proc] : m_ioProcs) {
        if (!proc.running) {
            continue;
        }
        const Device& aggregate = m_devices.at(proc.device);
        // Looked up in each cycle, so a main device that was removed simply stops receiving sound.
        auto mainDevice = deviceByUID(aggregate.aggregate.mainSubDeviceUID);
        const std::vector<float> tapped = tapMix(aggregate.tapUID);
        for (std::uint32_t i = 0; i < frames; ++i) {
            inL[i] = tapped[2 * i];
            inR[i] = tapped[2 * i + 1];
        }
        // The buffers are shared by all procedures. Without this, a block that writes nothing
        // would repeat the sound of the one before it.
        std::fill(outL.begin(), outL.end(), 0.0f);
        std::fill(outR.begin(), outR.end(), 0.0f);
        const std::uint32_t bytes = frames * static_cast<std::uint32_t>(sizeof(float));
        AudioBuffer inputBuffers[2] = {{1, bytes, inL.data()}, {1, bytes, inR.data()}};
        AudioBuffer outputBuffers[2] = {{1, bytes, outL.data()}, {1, bytes, outR.data()}};
        AudioBufferList input{2, inputBuffers};
        AudioBufferList output{2, outputBuffers};
        AudioIOCycle cycle;
        cycle.input = &input;
        cycle.output = &output;
        proc.block(cycle);
        if (mainDevice) {
            auto& out = playedOn(*mainDevice);
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Added, not assigned, as the device may already carry direct sound or the output
                // of another procedure.
                out[2 * i] += outL[i];
                out[2 * i + 1] += outR[i];
            }
        }
    }

    for (OutputUnit* unit : m_runningUnits) {
        const std::uint32_t channels = unit->format().channels;
        // Unlike a procedure, a unit gets one interleaved buffer with as many channels as its
        // format names, and an empty input list.
        std::vector<float> rendered(static_cast<std::size_t>(frames) * channels);
        AudioBuffer buffer{channels, static_cast<std::uint32_t>(rendered.size() * sizeof(float)),
                           rendered.data()};
        AudioBufferList output{1, &buffer};
        AudioBufferList input{};
        AudioIOCycle cycle;
        cycle.input = &input;
        cycle.output = &output;
        unit->render()(cycle);
        auto& out = playedOn(unit->device());
        for (std::uint32_t i = 0; i < frames; ++i) {
            out[2 * i] += rendered[i * channels];
            // A mono unit plays the same sample on both sides. Channels after the second are not
            // recorded: with six channels, frame i takes samples 6i and 6i + 1.
            out[2 * i + 1] += rendered[i * channels + (channels > 1 ? 1 : 0)];
        }
    }

    // Every present output device records what it played, silence included.
    for (const auto& [id, device] : m_devices) {
        // Aggregates have no recording of their own, since their sound was added to the main
        // device. A buffer for a device that is gone is dropped here as well.
        if (device.isAggregate || !device.setup.hasOutput) {
            continue;
        }
        auto& recording = m_recordings[id].samples;
        auto found = played.find(id);
        if (found == played.end()) {
            // Writing zeros keeps all recordings the same length per cycle, so gaps show up with
            // their true duration.
            recording.insert(recording.end(), samples, 0.0f);
        } else {
            recording.insert(recording.end(), found->second.begin(), found->second.end());
        }
        // Trims from the front, so the newest ten seconds remain. Cycles of 480 frames add 960
        // samples each, which reaches the limit after 1000 cycles.
        if (recording.size() > maxRecordedSamples) {
            recording.erase(recording.begin(),
                            recording.begin() +
                                static_cast<std::ptrdiff_t>(recording.size() - maxRecordedSamples));
        }
    }
    // Relaxed order is enough for a plain count; the recordings themselves are guarded by the
    // mutex.
    m_renderedCycles.fetch_add(1, std::memory_order_relaxed);
}

void SimulatedHardware::startRealtimeThread(std::uint32_t framesPerCycle) {
    // A second call while the thread runs changes nothing, not even the cycle length.
    if (m_realtimeThread.joinable()) {
        return;
    }
    // Cleared before the thread starts, or a thread started after an earlier stop would end at
    // once.
    m_realtimeThreadStop.store(false);
    m_realtimeThread = std::thread([this, framesPerCycle] { realtimeThreadMain(framesPerCycle); });
}

void SimulatedHardware::stopRealtimeThread() {
    if (!m_realtimeThread.joinable()) {
        return;
    }
    m_realtimeThreadStop.store(true);
    // After the join the thread object is empty, so startRealtimeThread() can be used again. The
    // call may wait up to about one period, as the flag is read only between cycles.
    m_realtimeThread.join();
}

void SimulatedHardware::realtimeThreadMain(std::uint32_t framesPerCycle) {
    // The real time one cycle stands for: 480 frames at 48 kHz make 10 ms.
    const auto period = std::chrono::duration<double>(framesPerCycle / 48000.0);
    auto next = std::chrono::steady_clock::now();
    while (!m_realtimeThreadStop.load()) {
        renderCycle(framesPerCycle);
        // The deadline moves on by exact periods, not from the current time, so delays do not add
        // up. After a late cycle the next ones follow without a pause until the schedule is met.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
}

std::vector<float> SimulatedHardware::takeRecordedOutput(AudioObjectID device) {
    std::lock_guard lock(m_audioMutex);
    auto it = m_recordings.find(device);
    if (it == m_recordings.end()) {
        return {};
    }
    // Empties the recording while handing it over, so each call returns only what was played since
    // the last one. A device with no recording gives an empty result.
    return std::exchange(it->second.samples, {});
}

} // namespace calmora
