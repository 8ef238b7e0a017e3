#pragma once

#include "AudioHardware.h"
#include "HandbackWatchdog.h"
#include "MainLoop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pw_loop;
struct pw_context;

namespace calmora {

namespace pipewire {
class PipeWireConnection;
struct GraphEvent;
struct GraphNode;
} // namespace pipewire

// The hardware layer on PipeWire (libpipewire-0.3), mapped as docs/ARCHITECTURE.md shows: Audio/Sink nodes
// are the devices, the programs behind the clients the process objects (a Pulse program by the PID it
// declares, every other by its socket's), a capture sink of ours plus `target.object` metadata the process
// tap, a pw_filter linked between the capture sink's monitor and the device the aggregate device.
//
// Threads: PipeWire runs on a pw_loop of its own that the application's main loop drives: watch fd() for
// input and call dispatch() on the main thread; every other operation is main thread only as well.
// Synchronous calls iterate that loop themselves until the daemon replies, for at most `timeoutSeconds`; a
// timeout, a refusal or a vanished daemon is a non-zero status, never a hang. Listener blocks are posted to
// `mainLoop`. I/O and render blocks run on PipeWire's data thread.
//
// A lost connection is retried once a second (on the main loop, and by any operation that needs the daemon);
// object IDs from before it are gone, and the system object's listeners hear about the new state: the device
// list, the default output, and last kAudioHardwarePropertyServiceRestarted, once the graph is mirrored. The
// hardware must outlive the output units it makes.
class PipeWireHardware : public AudioHardware {
public:
    struct Options {
        double timeoutSeconds = 3.0;
        // The filter's wish for the graph's quantum, as `node.latency`. Empty: none, the route follows the
        // quantum the applications and the server chose. A smaller quantum costs every client in the graph
        // more wake-ups and, on a busy machine, dropouts; the route's own latency does not depend on it.
        std::string nodeLatency;
        // Load client-rt.conf so that the data thread runs SCHED_FIFO where the system allows it.
        bool realtime = true;
        // Test hook: createProcessTap, createAggregateDevice and startDevice call it with their own name once
        // their requests are sent, just before they wait for the daemon to confirm them (a test stops the
        // daemon there).
        std::function<void(std::string_view call)> beforeConfirming;
    };

    PipeWireHardware(MainLoop& mainLoop, Options options);
    explicit PipeWireHardware(MainLoop& mainLoop) : PipeWireHardware(mainLoop, Options{}) {}
    ~PipeWireHardware() override;
    PipeWireHardware(const PipeWireHardware&) = delete;
    PipeWireHardware& operator=(const PipeWireHardware&) = delete;

    // 0 while connected; otherwise why the last connection attempt failed ('!hog' when refused).
    OSStatus connectionStatus() const { return m_connectionStatus; }
    // The fd to watch for input; stays the same for the life of the hardware.
    int fd() const;
    // Runs what PipeWire has for us, without waiting. Main thread, never from inside a hardware call.
    void dispatch();

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool& settable) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& size) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             PropertyValue& value) override;
    // The volume scalar is set as desktop mixers set it: the cube of the scalar, linear, on every channel,
    // keeping their balance (element 0), or on one channel (element N).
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
    std::int32_t currentProcessID() override;
    OSStatus sendProcessToTappedOutput(AudioObjectID process, AudioObjectID tapID) override;

    // The node.name of a device (an Audio/Sink node) by its object ID; empty if there is none. For the
    // output unit.
    std::string deviceNodeName(AudioObjectID device);

    // The Linux thread ID of the thread that runs the route's audio (this client's data loop), or -1. For
    // diagnostics: its wake-ups are what a route costs while nothing plays.
    int dataThreadID();

private:
    struct Tap;
    struct Aggregate;
    struct Listener;
    struct ObjectKey {
        enum class Kind { device, stream, process, tap, aggregate } kind = Kind::device;
        std::uint64_t value = 0; // device, stream: node serial; process: PID; tap, aggregate: the object ID
        auto operator<=>(const ObjectKey&) const = default;
    };

    OSStatus ensureConnected();
    void connect();
    void dropConnection();
    void scheduleReconnect();
    void handle(const pipewire::GraphEvent& event);
    void notify(AudioObjectID object, std::uint32_t selector);
    // A JACK program plays while its outputs are linked: a link's change may start or end its playing.
    void notifyIfJACKClients();
    void checkDefaultOutput();
    // Puts back the user's configured default when it names a route's capture sink.
    void putBackConfiguredDefault();
    // Puts back the volume and mute of this process's capture sink `nodeID`, which someone changed.
    void putBackCaptureSinkVolume(std::uint32_t nodeID);
    void checkRates();
    void clearStaleTargets();
    // The node name of a new tap's capture sink.
    std::string captureSinkName() const;
    // A capture sink of another live route is in the graph, made before the node with serial
    // `olderThanSerial`.
    bool otherRouteRuns(std::uint64_t olderThanSerial) const;
    // The aggregate device `device` with the I/O procedure `procID`, or null and the status saying why not.
    Aggregate* aggregateRunning(AudioObjectID device, AudioDeviceIOProcID procID, OSStatus& status);
    // Links every aggregate device's missing links on a later turn of the main loop.
    void scheduleRelink();
    // Relinks after a short pause, once for any number of refused links.
    void scheduleRelinkRetry();
    // A captured stream must be heard only through the route: links the session manager left from it to
    // another output (a move overtaken by the next one) are removed once the graph has settled.
    void scheduleStrayLinkCheck();
    void removeStrayLinks();
    void waitForStreamsToSettle(const Tap& tap, std::uint32_t sinkID);
    void captureStream(Tap& tap, std::uint32_t nodeID);
    // Puts the tap's streams back where they were: the requests are sent, not waited for.
    void putStreamsBack(Tap& tap);
    // Removes the tap's capture sink and the filter that played it through.
    void dropSink(Tap& tap);
    // Where a playback stream would play without us, as the tap sees it.
    enum class Destination { unknown, defaultOutput, tappedOutput, elsewhere };
    // With Destination::elsewhere, `elsewhere` (when given) is set to the node the stream is sent to.
    Destination destinationOf(const Tap& tap, std::uint32_t nodeID,
                              const pipewire::GraphNode** elsewhere = nullptr) const;
    bool captures(const Tap& tap, std::uint32_t nodeID) const;
    // Captures or lets go of one stream as the tap's rule now says.
    void reviewStream(Tap& tap, std::uint32_t nodeID);
    // A `target.object` / `target.node` entry changed: ours arriving, or someone else's choice to follow.
    void followTarget(const pipewire::GraphEvent& event);
    // The session manager's metadata was replaced: every held stream is put into the tap again.
    void recaptureAll();
    // Tells the watchdog what each captured stream's `target.object` must hold if this process dies.
    void recordHandback();
    // Writes `target.object` for `subject` (none: clears it), remembering the write until its echo.
    void writeTarget(std::uint32_t subject, const std::optional<std::string>& value);
    // Puts someone else's entry back under a stream the tap lets go of.
    void putBack(const Tap& tap, std::uint32_t nodeID, const std::optional<std::string>& previous);
    // Captures or lets go of each playback stream (of `clientID` only, unless it is SPA_ID_INVALID) as the
    // tap's description now says.
    void reviewStreams(Tap& tap, std::uint32_t clientID);
    // Sends the stream back to where it played before the tap took it, and forgets it.
    void releaseStream(Tap& tap, std::uint64_t serial);
    void relink(Aggregate& aggregate);
    // Whether another aggregate device plays the capture sink `aggregate` plays.
    bool tapPlayedElsewhere(const Aggregate& aggregate) const;
    // Stops the device's block: the filter plays the tap through unprocessed, or nothing while another device
    // plays the tap.
    void letGo(Aggregate& aggregate);
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue& value);
    void beforeConfirming(std::string_view call) const {
        if (m_options.beforeConfirming) {
            m_options.beforeConfirming(call);
        }
    }

    AudioObjectID idFor(ObjectKey key);
    std::optional<ObjectKey> keyOf(AudioObjectID id) const;
    void forget(ObjectKey key);
    std::uint32_t nodeIDOfDevice(AudioObjectID device) const;
    double nominalRateOfNode(std::uint32_t nodeID) const;

    MainLoop& m_mainLoop;
    Options m_options;
    pw_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    std::shared_ptr<pipewire::PipeWireConnection> m_connection;
    OSStatus m_connectionStatus = kAudioHardwareNotRunningError;
    double m_lastConnectAttempt = -1e9;
    CancelOperation m_reconnectTimer; // set while a reconnection attempt is scheduled

    std::map<ObjectKey, AudioObjectID> m_idsByKey;
    std::map<AudioObjectID, ObjectKey> m_keysByID;
    AudioObjectID m_nextID = 100;

    std::map<AudioObjectID, std::unique_ptr<Tap>> m_taps;
    std::map<AudioObjectID, std::unique_ptr<Aggregate>> m_aggregates;
    AudioDeviceIOProcID m_nextProcID = 1;
    bool m_relinkPosted = false;
    CancelOperation m_relinkRetry;    // set while a relink after a refused link is scheduled
    CancelOperation m_strayLinkCheck; // set while a check for a captured stream's stray links is scheduled

    // Listeners live in a shared table so that posted deliveries can tell whether they were removed.
    struct ListenerTable;
    std::shared_ptr<ListenerTable> m_listeners;
    PropertyListenerID m_nextListenerID = 1;

    AudioObjectID m_lastDefaultOutput = kAudioObjectUnknown;
    std::map<AudioObjectID, double> m_lastRates;
    std::map<AudioObjectID, std::vector<float>> m_lastVolumes;
    std::map<AudioObjectID, std::optional<bool>> m_lastMutes;
    // Our `target.object` writes whose echo has not come back yet, by subject, oldest first: an entry
    // someone else writes meanwhile is overwritten by ours when it lands.
    std::map<std::uint32_t, std::vector<std::optional<std::string>>> m_ownWrites;
    // Runs while a tap does; puts the streams back should this process die without doing so.
    pipewire::HandbackWatchdog m_handback;
};

} // namespace calmora
