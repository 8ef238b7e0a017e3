#pragma once

#include "AudioBufferList.h"
#include "Realtime.h"
#include "RouteError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The hardware layer: the audio server as objects with properties, modelled on Core Audio's hardware
// abstraction layer so that the route session, the device monitor and the calibration player follow their
// algorithms step by step. Two implementations: PipeWireHardware (platform/pipewire) and SimulatedHardware.
// Every operation runs on the main thread; only I/O and render blocks run on the server's realtime thread.

namespace calmora {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr std::uint32_t selectorCode(const char (&code)[5]) {
    return static_cast<std::uint32_t>(fourCharacterCode(code));
}

// Selectors.
inline constexpr std::uint32_t kAudioHardwarePropertyDevices = selectorCode("dev#");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = selectorCode("dOut");
inline constexpr std::uint32_t kAudioHardwarePropertyProcessObjectList = selectorCode("prs#");
// Listened to on the system object: the sound server is back after it went away, and the devices it has now
// are known (with new object IDs). It has no value to read.
inline constexpr std::uint32_t kAudioHardwarePropertyServiceRestarted = selectorCode("srst");
// Listened to on the system object: another process's route on this sound server has ended, so this one may
// start now (see kAudioHardwareRouteBusyError). It has no value to read.
inline constexpr std::uint32_t kAudioHardwarePropertyOtherRouteEnded = selectorCode("orte");
// Listened to on the system object: someone set a volume, mute or default on a route's capture sink, which a
// server that cannot hide it from every tool lets them do, and the hardware put it back. No value to read.
inline constexpr std::uint32_t kAudioHardwarePropertyCaptureSinkSettingPutBack = selectorCode("csPB");
inline constexpr std::uint32_t kAudioProcessPropertyPID = selectorCode("ppid");
// A process's program as the sound server knows it (application.process.binary): a string, empty when the
// process gave none. Its display name (application.name) is kAudioObjectPropertyName.
inline constexpr std::uint32_t kAudioProcessPropertyBinaryName = selectorCode("pbin");
// 1 while the process has a playback stream, else 0 (a uint32). Listeners on the process object list hear
// when it changes.
inline constexpr std::uint32_t kAudioProcessPropertyIsRunningOutput = selectorCode("piro");
// 1 when the process plays through JACK, else 0 (a uint32): the program links its ports to an output
// itself, so a route never captures its sound and the exclusion list does not apply to it. Such a process
// counts as playing (kAudioProcessPropertyIsRunningOutput) while one of its outputs is linked.
inline constexpr std::uint32_t kAudioProcessPropertyIsJACKClient = selectorCode("pjck");
// The output (a device ID, a uint32) one of the process's playback streams plays on while a live tap leaves
// it there because the program, the user or the session manager sent it to another output than the tap's;
// kAudioObjectUnknown when none does. Listeners on the process object list hear when it changes.
inline constexpr std::uint32_t kAudioProcessPropertyOutputLeftAlone = selectorCode("pola");
inline constexpr std::uint32_t kAudioDevicePropertyStreams = selectorCode("stm#");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceUID = selectorCode("uid ");
inline constexpr std::uint32_t kAudioObjectPropertyName = selectorCode("lnam");
inline constexpr std::uint32_t kAudioDevicePropertyNominalSampleRate = selectorCode("nsrt");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceIsAlive = selectorCode("livn");
inline constexpr std::uint32_t kAudioTapPropertyUID = selectorCode("tuid");
inline constexpr std::uint32_t kAudioDevicePropertyVolumeScalar = selectorCode("volm");
// An aggregate device's channels as its I/O block gets them, in buffer order: a list of ChannelPosition
// values (one uint32 each). Unknown on a device that tells none; its block gets the stereo pair.
inline constexpr std::uint32_t kAudioDevicePropertyChannelPositions = selectorCode("chps");
// 1 while the output is muted, else 0 (a uint32); output scope, main element.
inline constexpr std::uint32_t kAudioDevicePropertyMute = selectorCode("mute");

// Scopes and elements.
inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = selectorCode("glob");
inline constexpr std::uint32_t kAudioObjectPropertyScopeInput = selectorCode("inpt");
inline constexpr std::uint32_t kAudioObjectPropertyScopeOutput = selectorCode("outp");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

// Statuses. Any non-zero status means the call did nothing and returned no value.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = fourCharacterCode("stop");
inline constexpr OSStatus kAudioHardwareUnspecifiedError = fourCharacterCode("what");
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = fourCharacterCode("who?");
inline constexpr OSStatus kAudioHardwareIllegalOperationError = fourCharacterCode("nope");
inline constexpr OSStatus kAudioHardwareBadObjectError = fourCharacterCode("!obj");
inline constexpr OSStatus kAudioHardwareBadDeviceError = fourCharacterCode("!dev");
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = fourCharacterCode("unop");
inline constexpr OSStatus kAudioDevicePermissionsError = permissionsErrorStatus; // '!hog'
// The device cannot carry the route: it has no channel to play into, or it is one of the route's own.
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = fourCharacterCode("!dat");
// createProcessTap: another process's route already captures on this sound server (one route per server
// session, whoever runs it); nothing was created.
inline constexpr OSStatus kAudioHardwareRouteBusyError = routeBusyStatus; // 'busy'

struct AudioObjectPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = kAudioObjectPropertyScopeGlobal;
    std::uint32_t element = kAudioObjectPropertyElementMain;

    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// A property's value. Object lists (devices, processes, streams) are ID lists; the device list's and the
// stream list's data size is 4 bytes per ID. `std::monostate` is a successful read that returned nothing.
using PropertyValue = std::variant<std::monostate, std::uint32_t, std::int32_t, float, double, std::string,
                                   std::vector<AudioObjectID>>;

// The byte size Core Audio would report for a value: 4 per ID in a list, 8 for a string reference.
std::uint32_t propertyDataSize(const PropertyValue& value);

// Called on the main loop after the property changed (the object and the addresses that changed).
using PropertyListenerBlock =
    std::function<void(AudioObjectID, const std::vector<AudioObjectPropertyAddress>&)>;
// Names one registration, for its removal.
using PropertyListenerID = std::uint64_t;

enum class TapMuteBehavior : std::int32_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

// What a process tap captures.
struct TapDescription {
    std::string name;
    std::vector<AudioObjectID> processes; // the processes captured, or with `exclusive` the ones left out
    bool exclusive = false;
    bool isPrivate = false;
    bool mixdown = false;
    bool mono = false;
    std::string deviceUID; // the output device whose mix is tapped
    TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
    // Playback of a process whose binary name (kAudioProcessPropertyBinaryName) is listed is never captured,
    // whatever `processes` says. A process without a binary name is never left out by this list.
    std::vector<std::string> excludedBinaries;
};

// An aggregate device's description; the comments give the dictionary keys.
struct AggregateSubDevice {
    std::string uid;                // "uid"
    bool driftCompensation = false; // "drift"
    std::uint32_t driftQuality = 0; // "drift quality"
};
struct AggregateTap {
    std::string uid;                // "uid"
    bool driftCompensation = false; // "drift"
};
struct AggregateDeviceDescription {
    std::string name;                           // "name"
    std::string uid;                            // "uid"
    bool isPrivate = false;                     // "private"
    std::string mainSubDeviceUID;               // "master": the clock source
    std::vector<AggregateSubDevice> subDevices; // "subdevices"
    std::vector<AggregateTap> taps;             // "taps"
    bool tapAutoStart = false;                  // "tapautostart"
};

inline constexpr std::uint32_t kAudioHighDriftQuality = 0x60; // 96

struct AudioTimeStamp {
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
};

// One I/O cycle as the device's realtime thread hands it over. The lists and buffers belong to the caller
// and are valid for the call only.
struct AudioIOCycle {
    AudioTimeStamp now;
    const AudioBufferList* input = nullptr;
    AudioTimeStamp inputTime;
    AudioBufferList* output = nullptr;
    AudioTimeStamp outputTime;
};

// A block run on a realtime thread: a plain function and the state it keeps alive. Blocks hold their state
// strongly, for as long as the hardware keeps the block.
struct RealtimeBlock {
    using Function = void (*)(void* state, const AudioIOCycle& cycle) noexcept CALMORA_NONBLOCKING;

    Function function = nullptr;
    std::shared_ptr<void> state;

    void operator()(const AudioIOCycle& cycle) const noexcept CALMORA_NONBLOCKING {
        function(state.get(), cycle);
    }
};

using AudioDeviceIOProcID = std::uint64_t;

// The format an output unit's render block is asked to fill: float samples, `channels` interleaved
// channels in one buffer, at `sampleRateHz` (the unit converts to the device's rate).
struct OutputUnitFormat {
    double sampleRateHz = 48000;
    std::uint32_t channels = 2;
};

// A playback stream to one device, the calibration player's output. Main thread only; the render block
// runs on the realtime thread and fills `cycle.output` (input is empty).
class AudioOutputUnit {
public:
    virtual ~AudioOutputUnit() = default;
    // kAudioOutputUnitProperty_CurrentDevice: status 0 means the unit now plays to that device.
    virtual OSStatus setCurrentDevice(AudioObjectID device) = 0;
    virtual OSStatus start(const OutputUnitFormat& format, RealtimeBlock render) = 0;
    // Stops rendering; once it returns the render block is no longer called.
    virtual void stop() = 0;
};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        bool& settable) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::uint32_t& size) = 0;
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     PropertyValue& value) = 0;
    // Only a device's volume scalar (a float, 0 to 1) and its mute (a uint32) can be set, where
    // isPropertySettable says so. A read right after a good status gives the new value; listeners hear of
    // it as of any other change.
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     const PropertyValue& value) = 0;

    // The block runs on the main loop, in a later turn than the change, until removed with the same object,
    // address and ID.
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         PropertyListenerBlock block, PropertyListenerID& id) = 0;
    virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            PropertyListenerID id) = 0;

    // The tapped audio is muted at its source while the tap exists (with TapMuteBehavior::muted).
    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;
    // Changes which processes a live tap captures (`processes`, `exclusive`, `excludedBinaries`; the other
    // fields must stay as created, else kAudioHardwareUnsupportedOperationError). At once, streams it no
    // longer captures play on their own outputs again and streams it now captures come in; the streams that
    // stay are not touched.
    virtual OSStatus setProcessTapDescription(AudioObjectID tapID, const TapDescription& description) = 0;

    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                           AudioObjectID& deviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

    // The block runs on the device's realtime thread for every cycle while the device runs with it. Status 0
    // with no ID is possible and means there is no procedure.
    virtual OSStatus createIOProcIDWithBlock(AudioObjectID device, RealtimeBlock block,
                                             std::optional<AudioDeviceIOProcID>& procID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    // Once stop returns the block is no longer called.
    virtual OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) = 0;

    virtual std::unique_ptr<AudioOutputUnit> makeOutputUnit() = 0;

    // Sends every playback stream of the process to the output whose mix the tap takes, as a user's move in
    // a mixer does: the session manager remembers that output for the program from then on, in place of
    // what it remembered, and the tap captures the streams as any stream sent there. Nothing else changes.
    virtual OSStatus sendProcessToTappedOutput(AudioObjectID process, AudioObjectID tapID) = 0;

    // This process's PID as the server knows it (the hardware's own view, so the simulation can choose).
    virtual std::int32_t currentProcessID() = 0;
};

// Typed reads: the value, or none when the status is not 0 or the value has another type.
struct PropertyRead {
    OSStatus status = kAudioHardwareNoError;
    PropertyValue value;
};
PropertyRead readProperty(AudioHardware& hardware, AudioObjectID object,
                          const AudioObjectPropertyAddress& address);
std::optional<std::string> readString(AudioHardware& hardware, AudioObjectID object,
                                      const AudioObjectPropertyAddress& address);
std::optional<std::uint32_t> readUInt32(AudioHardware& hardware, AudioObjectID object,
                                        const AudioObjectPropertyAddress& address);

} // namespace calmora
