#pragma once

#include "AudioHardware.h"
#include "MainLoop.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace calmora {

// The hardware layer in memory: devices, a default output, processes, taps that mute the simulated system
// mix, aggregate devices whose I/O procedures run on a simulated realtime thread (or are stepped by a test),
// output units, listeners delivered on the main loop, and fault injection for every operation. Everything but
// the realtime thread and renderCycle() belongs to the main thread.
class SimulatedHardware : public AudioHardware {
public:
    struct VolumeControl {
        float value = 1;
        bool settable = true;
    };
    struct DeviceSetup {
        DeviceSetup(std::string uidValue, std::string nameValue, bool output = true, bool input = false)
            : uid(std::move(uidValue)), name(std::move(nameValue)), hasOutput(output), hasInput(input) {}

        std::string uid;
        std::string name;
        bool hasOutput = true;
        bool hasInput = false;
        double nominalRateHz = 48000;
        std::optional<VolumeControl> mainVolume;    // element 0
        std::optional<VolumeControl> channelVolume; // element 1
        // Output scope, main element; none: the output cannot be muted.
        std::optional<bool> muted;
    };
    // The operations faults can be injected into.
    enum class Operation {
        hasProperty,
        isPropertySettable,
        getPropertyDataSize,
        getPropertyData,
        setPropertyData,
        addPropertyListener,
        createProcessTap,
        destroyProcessTap,
        setProcessTapDescription,
        createAggregateDevice,
        destroyAggregateDevice,
        createIOProcID,
        destroyIOProcID,
        startDevice,
        stopDevice,
        setCurrentDevice,
        startOutputUnit,
        sendProcessToTappedOutput,
    };
    // A fault: every matching call fails with `status`, or (with `noValue`) succeeds without a value: a
    // property read returns nothing, createIOProcID returns no ID, hasProperty answers false. A selector of 0
    // matches every property.
    struct Fault {
        Fault(Operation op, OSStatus statusValue = kAudioHardwareUnspecifiedError, bool withoutValue = false,
              std::uint32_t selectorValue = 0, AudioObjectID objectValue = kAudioObjectUnknown)
            : operation(op), status(statusValue), noValue(withoutValue), selector(selectorValue),
              object(objectValue) {}

        Operation operation;
        OSStatus status = kAudioHardwareUnspecifiedError;
        bool noValue = false;
        std::uint32_t selector = 0;
        AudioObjectID object = kAudioObjectUnknown; // 0: any object
        std::optional<std::uint32_t> element;       // none: any element
    };

    explicit SimulatedHardware(MainLoop& loop, std::int32_t ownPID = 4242);
    ~SimulatedHardware() override;
    SimulatedHardware(const SimulatedHardware&) = delete;
    SimulatedHardware& operator=(const SimulatedHardware&) = delete;

    // --- The simulated system (main thread) ---
    AudioObjectID addDevice(DeviceSetup setup);
    // The device disappears from the device list; its alive listeners fire. An aggregate device can vanish
    // too (a server may drop it), with its I/O procedures.
    void removeDevice(AudioObjectID device);
    void setDefaultOutput(AudioObjectID device);
    void setNominalRate(AudioObjectID device, double rateHz);
    void setVolume(AudioObjectID device, std::uint32_t element, float value);
    AudioObjectID addProcess(std::int32_t pid);
    // A process that names its program (kAudioProcessPropertyBinaryName, kAudioObjectPropertyName); an
    // empty binary is a process that gives none.
    AudioObjectID addProcess(std::int32_t pid, std::string binary, std::string name);
    void removeProcess(AudioObjectID process);
    // The process says it plays through JACK (kAudioProcessPropertyIsJACKClient). Only what it reports: its
    // playing is simulated as any other process's.
    void setJACKClient(AudioObjectID process);
    // The process plays a stereo sine of `amplitude` peak as its own stream, beside the system tone: heard on
    // the default output unless a muting tap captures the process, else in that tap.
    void startPlaying(AudioObjectID process, double frequencyHz, float amplitude);
    void stopPlaying(AudioObjectID process);
    // The program or the user sends the process's stream to `device` (kAudioObjectUnknown: back to following
    // the default output). Only what it reports (kAudioProcessPropertyOutputLeftAlone) and which taps capture
    // it follow: its sound is rendered as any other process's.
    void sendProcessOutput(AudioObjectID process, AudioObjectID device);
    // The output the process's stream was sent to, kAudioObjectUnknown while it follows the default.
    AudioObjectID outputSentTo(AudioObjectID process) const;
    // The sound server goes away: every call but a listener's registration on the system object fails with
    // 'stop' (kAudioHardwareNotRunningError) until startServer(); taps, aggregate devices, I/O procedures and
    // output units go with it, nothing plays, and the listeners of every device's alive state, of the device
    // list and of the default output fire.
    void stopServer();
    // The server is back with the same devices under new object IDs, as a restarted server gives them; the
    // device list's, the default output's and then the service-restarted listeners fire.
    void startServer();
    bool isServerRunning() const { return m_serverRunning; }
    // As when someone set a volume, mute or default on the capture sink and the hardware put it back.
    void putBackCaptureSinkSetting() {
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyCaptureSinkSettingPutBack);
    }
    // What every other application plays: a stereo sine of `amplitude` peak, heard on the default output
    // unless a muting tap exists.
    void setSystemTone(double frequencyHz, float amplitude);

    void injectFault(Fault fault);
    void clearFaults();
    // Runs `action` once, when `operation` is next called and before that call does anything else: a change
    // of the simulated system that lands between two calls of the code under test (an output that vanishes
    // after it was chosen and before it starts).
    void beforeNext(Operation operation, std::function<void()> action);

    // --- Inspection ---
    std::size_t tapCount() const;
    std::size_t aggregateCount() const;
    std::size_t ioProcCount() const;
    std::size_t runningOutputUnitCount() const;
    std::size_t listenerCount() const;
    std::optional<TapDescription> tap(AudioObjectID tapID) const;
    std::optional<AggregateDeviceDescription> aggregate(AudioObjectID deviceID) const;
    std::vector<AudioObjectID> aggregateIDs() const;
    bool isSystemMixMuted() const;
    // The device (aggregate devices included) with that UID now.
    std::optional<AudioObjectID> deviceByUID(const std::string& uid) const;

    // --- Audio ---
    // One I/O cycle of `frames` on every output device: the system mix goes to the taps (or, unmuted, to the
    // default output), every running I/O procedure and output unit renders, and what each device plays is
    // recorded. Called by the realtime thread or by a test; never both at once.
    void renderCycle(std::uint32_t frames);
    // Runs renderCycle on a thread of its own, one cycle of `framesPerCycle` per cycle duration at 48 kHz.
    void startRealtimeThread(std::uint32_t framesPerCycle = 512);
    void stopRealtimeThread();
    // What the device played since the last take, interleaved stereo (at most the last 10 s).
    std::vector<float> takeRecordedOutput(AudioObjectID device);
    std::uint64_t renderedCycles() const { return m_renderedCycles.load(std::memory_order_relaxed); }

    // --- AudioHardware ---
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool& settable) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& size) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             PropertyValue& value) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             const PropertyValue& value) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 PropertyListenerBlock block, PropertyListenerID& id) override;
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    PropertyListenerID id) override;
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;
    OSStatus setProcessTapDescription(AudioObjectID tapID, const TapDescription& description) override;
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                   AudioObjectID& deviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
    OSStatus createIOProcIDWithBlock(AudioObjectID device, RealtimeBlock block,
                                     std::optional<AudioDeviceIOProcID>& procID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) override;
    std::unique_ptr<AudioOutputUnit> makeOutputUnit() override;
    std::int32_t currentProcessID() override { return m_ownPID; }
    OSStatus sendProcessToTappedOutput(AudioObjectID process, AudioObjectID tapID) override;

private:
    class OutputUnit;
    struct Device {
        DeviceSetup setup;
        std::string tapUID; // for an aggregate: its tap's UID
        bool isAggregate = false;
        AggregateDeviceDescription aggregate;
    };
    struct Tap {
        TapDescription description;
        std::string uid;
    };
    struct IOProc {
        AudioObjectID device = 0;
        RealtimeBlock block;
        bool running = false;
    };
    struct Listener {
        AudioObjectID object = 0;
        AudioObjectPropertyAddress address;
        PropertyListenerBlock block;
    };
    struct Recording {
        std::vector<float> samples;
    };

    // Runs the action waiting for `operation`, if any, then finds the fault that applies.
    const Fault* fault(Operation operation, AudioObjectID object = 0,
                       const AudioObjectPropertyAddress* address = nullptr);
    std::optional<PropertyValue> propertyValue(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address) const;
    void notify(AudioObjectID object, std::uint32_t selector);
    AudioObjectID newObjectID() { return m_nextObjectID++; }
    const Device* findDevice(AudioObjectID id) const;
    void realtimeThreadMain(std::uint32_t framesPerCycle);

    MainLoop& m_loop;
    std::int32_t m_ownPID;
    AudioObjectID m_nextObjectID = 2; // 1 is the system object
    AudioObjectID m_defaultOutput = kAudioObjectUnknown;
    std::map<AudioObjectID, Device> m_devices;
    struct Process {
        std::int32_t pid = 0;
        std::string binary;
        std::string name;
        bool playing = false;
        bool jack = false;
        std::string sentToUID{}; // the output its stream was sent to; empty: it follows the default
        double frequencyHz = 0;
        float amplitude = 0;
        double phase = 0; // realtime side
    };
    // Whether a tap with `description` captures the process's stream.
    static bool captures(const TapDescription& description, const Process& process,
                         const std::map<AudioObjectID, Process>& processes);
    // Written on the main thread under m_audioMutex; the main thread also reads it without.
    std::map<AudioObjectID, Process> m_processes;
    std::map<AudioObjectID, Tap> m_taps;
    std::vector<Fault> m_faults;
    // Written on the main thread under m_audioMutex, read by renderCycle under it.
    bool m_serverRunning = true;
    const Fault m_serverDown{Operation::hasProperty, kAudioHardwareNotRunningError};
    std::vector<std::pair<Operation, std::function<void()>>> m_beforeNext;
    std::map<PropertyListenerID, Listener> m_listeners;
    PropertyListenerID m_nextListenerID = 1;
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);

    // Shared with the realtime thread, under m_audioMutex (the simulator's own lock, taken outside the
    // blocks it runs).
    mutable std::mutex m_audioMutex;
    std::map<AudioDeviceIOProcID, IOProc> m_ioProcs;
    AudioDeviceIOProcID m_nextIOProcID = 1;
    std::vector<OutputUnit*> m_runningUnits;
    std::map<AudioObjectID, Recording> m_recordings;
    double m_toneFrequencyHz = 1000;
    float m_toneAmplitude = 0;
    double m_tonePhase = 0;
    std::atomic<std::uint64_t> m_renderedCycles{0};

    std::thread m_realtimeThread;
    std::atomic<bool> m_realtimeThreadStop{false};
};

} // namespace calmora
