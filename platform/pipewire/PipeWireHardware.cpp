/*
 * Maps a PipeWire graph onto objects, properties and listeners in the style of Core Audio. Graph
 * changes reach handle(), which updates taps and aggregates and posts notifications to the
 * registered blocks; property queries go through read(), which calls ensureConnected() first and
 * then answers from the connection's mirror of the graph. Object IDs are handed out by idFor() and
 * resolved by keyOf(), so callers hold numbers that outlast the nodes behind them. The connection
 * is shared state that can be lost and replaced: dropConnection() discards what was derived from
 * the old graph, connect() builds the new one, and a one-second timer retries while the daemon is
 * away.
 */
#include "PipeWireHardware.h"

#include "ApplicationIdentity.h"
#include "ClientConfig.h"
#include "OutputLayout.h"
#include "PipeWireHardwareObjects.h"
#include "PipeWireOutputUnit.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <set>
#include <unistd.h>

namespace calmora {

using pipewire::clientConfigName;
using pipewire::GraphEvent;
using pipewire::GraphNode;
using pipewire::isPlaybackStream;
using pipewire::isSink;
using pipewire::startsWith;
using pipewire::statusOf;

namespace {

constexpr std::uint32_t wildcard = 0x2a2a2a2a; // '****', Core Audio's wildcard selector, scope and element

// Uses the steady clock because the result is only compared with earlier results to space out
// connection attempts; a change of the wall clock must not shorten or stretch that gap.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// One registration. notify() matches on the object and the address's selector only, and hands the
// stored address back to the block when it runs.
struct PipeWireHardware::Listener {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address;
    PropertyListenerBlock block;
};

// Held by a shared_ptr that doubles as a sign of life: posted blocks, the reconnect timer and the
// output unit's callbacks keep a weak_ptr to it and do nothing once it has expired. This is why it
// is a separate object and not a plain map member.
struct PipeWireHardware::ListenerTable {
    std::map<PropertyListenerID, Listener> listeners;
};

// A daemon that is not running does not make construction fail: connect() records the status and
// schedules a retry. Without a loop or context there is nothing to retry with, so m_context stays
// null and ensureConnected() keeps returning the status stored here.
PipeWireHardware::PipeWireHardware(MainLoop& mainLoop, Options options)
    : m_mainLoop(mainLoop), m_options(std::move(options)), m_listeners(std::make_shared<ListenerTable>()) {
    pw_init(nullptr, nullptr);
    m_loop = pw_loop_new(nullptr);
    if (m_loop == nullptr) {
        m_connectionStatus = kAudioHardwareUnspecifiedError;
        return;
    }
    // Iterating a PipeWire loop requires that the iterating thread has entered it, so dispatch()
    // belongs on the thread that constructs this object; the destructor leaves the loop again
    // before destroying it.
    pw_loop_enter(m_loop);
    pw_properties* props =
        pw_properties_new(PW_KEY_CONFIG_NAME, clientConfigName(m_options.realtime), nullptr);
    // pw_context_new() takes ownership of the properties, also when it fails, so they are not
    // freed here.
    m_context = pw_context_new(m_loop, props, 0);
    if (m_context == nullptr) {
        m_connectionStatus = kAudioHardwareUnspecifiedError;
        return;
    }
    connect();
}

// The order matters. Listeners go first, so that notifications raised during the teardown find
// nobody to post to, and the timers are cancelled before the state they use goes. Aggregates and
// taps are then destroyed while the connection still exists, because handing streams back needs
// the daemon.
PipeWireHardware::~PipeWireHardware() {
    m_listeners->listeners.clear();
    m_reconnectTimer();
    m_relinkRetry();
    // Each filter plays its tap's streams through until the tap hands them back; streams go back where they
    // were before we let go of the daemon.
    std::vector<AudioObjectID> aggregates;
    // The IDs are copied so that the loop that destroys does not walk m_aggregates while entries
    // may be erased from it. The taps below are handled the same way.
    for (const auto& [id, aggregate] : m_aggregates) {
        aggregates.push_back(id);
    }
    for (const AudioObjectID id : aggregates) {
        destroyAggregateDevice(id);
    }
    std::vector<AudioObjectID> taps;
    for (const auto& [id, tap] : m_taps) {
        taps.push_back(id);
    }
    for (const AudioObjectID id : taps) {
        destroyProcessTap(id);
    }
    // Dependents go before what they were built on: the connection was made from the context and
    // the loop, and the context from the loop.
    dropConnection();
    if (m_context != nullptr) {
        pw_context_destroy(m_context);
    }
    if (m_loop != nullptr) {
        pw_loop_leave(m_loop);
        pw_loop_destroy(m_loop);
    }
}

// The descriptor becomes readable when the PipeWire loop has work; the owner polls it and then
// calls dispatch(). It is -1 when the loop could not be created.
int PipeWireHardware::fd() const {
    return m_loop != nullptr ? pw_loop_get_fd(m_loop) : -1;
}

void PipeWireHardware::dispatch() {
    if (m_loop != nullptr) {
        // The timeout of 0 handles what is ready and returns at once, so the caller's own loop is
        // not held up waiting for the daemon.
        pw_loop_iterate(m_loop, 0);
    }
}

// Connection
// --------------------------------------------------------------------------------------------------------

void PipeWireHardware::connect() {
    // Taken before the attempt, so failed attempts count too. The gap in ensureConnected() runs
    // from the start of an attempt: one that begins at 5.0 s and fails at 5.3 s allows the next
    // from 6.0 s.
    m_lastConnectAttempt = monotonicSeconds();
    auto connection = std::make_shared<PipeWireConnection>(m_context, m_loop, m_options.timeoutSeconds);
    // Events during the first round trips only fill the mirror; listeners hear about the result below.
    const int res = connection->connect();
    if (res < 0) {
        m_connectionStatus = statusOf(res);
        // A failed attempt must not leave a success status behind: ensureConnected() returns this
        // value, and its callers use m_connection without a further check when they see
        // kAudioHardwareNoError.
        if (m_connectionStatus == kAudioHardwareNoError) {
            m_connectionStatus = kAudioHardwareNotRunningError;
        }
        scheduleReconnect();
        return;
    }
    // Stored before the handler is installed, because handle() reads the graph through
    // m_connection. The local pointer is simply dropped on failure, so a half-made connection is
    // not seen by other methods.
    m_connection = connection;
    m_connection->setEventHandler([this](const GraphEvent& event) {
        handle(event);
        recordHandback();
    });
    m_connectionStatus = kAudioHardwareNoError;
    clearStaleTargets();
    // The handler is already in place, so changes that arrive during this round trip go through
    // handle() like later ones, before the default output and the rates are compared below.
    m_connection->roundTrip();
    // Whatever was known before this connection is gone; announce the new state.
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    checkDefaultOutput();
    checkRates();
    // Last, with the graph mirrored: a route that went down with the server may start again now. (At
    // construction nobody listens yet.)
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
}

// Taps and aggregates keep their IDs, since those objects are not found in the graph, while
// devices, streams and processes get new ones when next seen. idFor() counts on from m_nextID, so
// an ID from before the loss resolves to nothing instead of to a different device.
void PipeWireHardware::dropConnection() {
    if (m_connection) {
        // The handler captures this object, and makeOutputUnit() hands out the same shared_ptr, so
        // the connection may outlive the reset below. Clearing the handler first keeps it from
        // calling back into state that is being discarded.
        m_connection->setEventHandler(nullptr);
    }
    m_connection.reset();
    // Serials start again with a new daemon: forget every ID derived from the graph.
    for (auto it = m_idsByKey.begin(); it != m_idsByKey.end();) {
        if (it->first.kind == ObjectKey::Kind::device || it->first.kind == ObjectKey::Kind::stream ||
            it->first.kind == ObjectKey::Kind::process) {
            m_keysByID.erase(it->second);
            it = m_idsByKey.erase(it);
        } else {
            ++it;
        }
    }
    // The remembered rates, volumes and mutes are keyed by the device IDs just forgotten. With
    // them gone, checkRates() records the new daemon's values as a fresh starting point.
    m_lastRates.clear();
    m_lastVolumes.clear();
    m_lastMutes.clear();
    m_ownWrites.clear();
}

// On kAudioHardwareNoError, m_connection is set and connected, which callers rely on. A call can
// run graph events or replace the connection, so node pointers and node IDs fetched before it must
// not be used after it.
OSStatus PipeWireHardware::ensureConnected() {
    if (m_context == nullptr) {
        return m_connectionStatus;
    }
    if (m_connection && m_connection->isConnected()) {
        m_connection->dispatchPending();
        // Checked a second time because dispatching the pending events may be what reveals that
        // the daemon has gone.
        if (m_connection && m_connection->isConnected()) {
            return kAudioHardwareNoError;
        }
    }
    // At most one attempt a second, so a burst of property reads without a daemon does not wait
    // for the timeout each time. A success status left from a connection that has since gone is
    // turned into an error: connected at 10.0 s and lost at 10.4 s, a call at 10.6 s gets
    // kAudioHardwareNotRunningError.
    if (monotonicSeconds() - m_lastConnectAttempt < 1.0) {
        return m_connectionStatus != kAudioHardwareNoError ? m_connectionStatus
                                                           : kAudioHardwareNotRunningError;
    }
    // The disconnected event leaves the dead connection and its IDs in place; they are cleared
    // here, just before a new attempt, so listeners told of the loss can still refer to their
    // devices until then.
    if (m_connection) {
        dropConnection();
    }
    connect();
    return m_connectionStatus;
}

// Graph events
// ------------------------------------------------------------------------------------------------------

void PipeWireHardware::handle(const GraphEvent& event) {
    using Kind = GraphEvent::Kind;
    switch (event.kind) {
    case Kind::nodeAdded: {
        const GraphNode* node = m_connection->node(event.id);
        if (node == nullptr) {
            break;
        }
        if (isSink(*node)) {
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
            // The session manager can name a default sink before its node is in the mirror. The
            // default then counts as unknown until the node appears here.
            checkDefaultOutput();
            // A stream's chosen output that was missing is there again: it plays there now.
            for (auto& [id, tap] : m_taps) {
                reviewStreams(*tap, SPA_ID_INVALID);
            }
        } else if (isPlaybackStream(*node)) {
            for (auto& [id, tap] : m_taps) {
                captureStream(*tap, event.id);
            }
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        }
        break;
    }
    case Kind::nodeRemoved: {
        // A removed node is taken from the event itself, where the added case looks it up in the
        // mirror by its ID.
        const GraphNode& node = event.node;
        if (isSink(node)) {
            const ObjectKey key{ObjectKey::Kind::device, node.serial};
            // Looked up with find() and not idFor(): a sink that was never given an ID has no
            // listeners, and there is no reason to create an ID for one that has just gone.
            if (const auto found = m_idsByKey.find(key); found != m_idsByKey.end()) {
                const AudioObjectID device = found->second;
                notify(device, kAudioDevicePropertyDeviceIsAlive);
                m_lastRates.erase(device);
                m_lastVolumes.erase(device);
                m_lastMutes.erase(device);
                // Listeners on the device keep their registration; the ID is never given out again.
            }
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
            checkDefaultOutput();
        }
        for (auto& [id, tap] : m_taps) {
            // The moved entries are keyed by serial, m_ownWrites by node ID. PipeWire gives a
            // freed node ID to later nodes, so an entry left behind could be taken for a write to
            // an unrelated one. Erasing a key that is not there does nothing, so the kind of node
            // need not be checked.
            tap->moved.erase(node.serial);
        }
        m_ownWrites.erase(event.id);
        if (isSink(node)) {
            for (auto& [id, tap] : m_taps) {
                reviewStreams(*tap, SPA_ID_INVALID);
            }
        }
        if (isPlaybackStream(node)) {
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        }
        // A node of a route's own, destroyed by someone else (a tool, the server): the route hears nothing
        // any more, as if its output had gone.
        for (auto& [id, aggregate] : m_aggregates) {
            // The lost flag limits this to one notification per aggregate: if the filter node goes
            // first and the tap sink follows, the second removal is skipped. Comparing connections
            // leaves out aggregates that were built on an earlier daemon connection.
            if (!aggregate->lost && aggregate->connection == m_connection &&
                (node.name == aggregate->filterNodeName || node.name == aggregate->tapSinkName)) {
                aggregate->lost = true;
                notify(id, kAudioDevicePropertyDeviceIsAlive);
            }
        }
        if (startsWith(node.name, aggregateUIDPrefix)) {
            clearStaleTargets();
        }
        if (node.routeOwnerPID != 0 && node.clientID != m_connection->ownClientID()) {
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyOtherRouteEnded);
        }
        break;
    }
    case Kind::nodeParamsChanged:
        // The name is narrower than the work: checkRates() compares volumes and mutes as well, for
        // the sinks in the mirror and not just the node that changed.
        checkRates();
        putBackCaptureSinkVolume(event.id);
        break;
    case Kind::clientAdded:
    case Kind::clientRemoved:
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        break;
    case Kind::streamPropsChanged:
        for (auto& [id, tap] : m_taps) {
            if (tap->connection == m_connection) {
                reviewStream(*tap, event.id);
            }
        }
        if (!m_taps.empty()) {
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        }
        break;
    case Kind::defaultMetadataReplaced:
        recaptureAll();
        break;
    case Kind::clientInfoChanged:
        for (auto& [id, tap] : m_taps) {
            reviewStreams(*tap, event.id);
        }
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        break;
    case Kind::portAdded:
    case Kind::portRemoved:
        // A node's ports come and go when its format is renegotiated (a new graph rate, for one).
        scheduleRelink();
        break;
    case Kind::linkAdded:
        if (!m_taps.empty()) {
            scheduleStrayLinkCheck();
        }
        notifyIfJACKClients();
        break;
    case Kind::linkRemoved:
        notifyIfJACKClients();
        for (auto& [id, aggregate] : m_aggregates) {
            for (const auto& link : aggregate->links) {
                // Link IDs are unique in the graph, so an aggregate has at most one match and the
                // inner loop can stop. The link is only marked here; the scheduled relink deals
                // with it later, outside the event.
                if (link->tracker.boundID == event.id) {
                    link->removed = true;
                    scheduleRelink();
                    break;
                }
            }
        }
        break;
    case Kind::defaultSinkChanged:
        putBackConfiguredDefault();
        checkDefaultOutput();
        break;
    case Kind::clockChanged:
        // The clock and forced rates are fallbacks in nominalRateOfNode(), so a change of clock
        // can alter the rate of a sink whose own format did not change.
        checkRates();
        break;
    case Kind::targetChanged:
        followTarget(event);
        // Where a stream left alone plays (kAudioProcessPropertyOutputLeftAlone) may have changed.
        if (!m_taps.empty()) {
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        }
        // The metadata is kept by the session manager, so the echo of an entry a tap wrote can arrive after
        // the tap was released and its put-back skipped, naming a sink that is gone: the stream would stay
        // unlinked, heard nowhere, until the next route.
        clearStaleTargets();
        break;
    case Kind::disconnected: {
        std::vector<AudioObjectID> devices;
        // nodeRemoved leaves a sink's ID in the map, so devices that went earlier are included and
        // may hear of their end a second time.
        for (const auto& [key, id] : m_idsByKey) {
            if (key.kind == ObjectKey::Kind::device) {
                devices.push_back(id);
            }
        }
        for (const auto& [id, aggregate] : m_aggregates) {
            devices.push_back(id);
        }
        for (const AudioObjectID device : devices) {
            notify(device, kAudioDevicePropertyDeviceIsAlive);
        }
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
        if (m_lastDefaultOutput != kAudioObjectUnknown) {
            // Reset so that the first default after a reconnect differs from the remembered one
            // and is announced, even when it is the same sink, which then has a new ID.
            m_lastDefaultOutput = kAudioObjectUnknown;
            notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
        }
        m_connectionStatus = kAudioHardwareNotRunningError;
        scheduleReconnect();
        break;
    }
    }
}

void PipeWireHardware::scheduleReconnect() {
    // A non-empty m_reconnectTimer means that a retry is pending, which keeps it to one timer
    // however many failures ask for one.
    if (m_reconnectTimer) {
        return;
    }
    // Without a caller asking, a daemon that comes back would go unnoticed: try once a second.
    const std::weak_ptr<ListenerTable> alive = m_listeners;
    m_reconnectTimer = m_mainLoop.schedule(1.0, [this, alive] {
        if (alive.expired()) {
            return;
        }
        // Cleared before the attempt, because connect() calls scheduleReconnect() on failure and
        // would otherwise find the old timer and give up.
        m_reconnectTimer = CancelOperation{};
        if (!m_connection || !m_connection->isConnected()) {
            if (ensureConnected() != kAudioHardwareNoError) {
                // Needed when ensureConnected() declined to try: if a caller's attempt failed at
                // 5.0 s and the timer fires at 5.6 s, the one-second gap is not over, and this
                // sets the next try for 6.6 s. If connect() has already scheduled one, the call
                // does nothing.
                scheduleReconnect();
            }
        }
    });
}

// Blocks are posted to the main loop, not called here, so they may freely call back into this
// object. Scope and element are not compared, and repeated changes are not merged: two volume
// changes before the loop runs give two calls.
void PipeWireHardware::notify(AudioObjectID object, std::uint32_t selector) {
    std::weak_ptr<ListenerTable> weakTable = m_listeners;
    for (const auto& [id, listener] : m_listeners->listeners) {
        if (listener.object != object ||
            (listener.address.selector != selector && listener.address.selector != wildcard)) {
            continue;
        }
        const PropertyListenerID listenerID = id;
        // Captures the listener's ID and not its block, so a listener removed between posting and
        // running is not called. The weak pointer covers the destruction of the whole object in
        // that time.
        m_mainLoop.post([weakTable, listenerID, object] {
            const std::shared_ptr<ListenerTable> table = weakTable.lock();
            if (!table) {
                return;
            }
            const auto found = table->listeners.find(listenerID);
            if (found == table->listeners.end()) {
                return; // removed since
            }
            // Copied because the block may remove its own listener, which would destroy the stored
            // function while it is running. The locked table likewise stays alive until the call
            // returns.
            const PropertyListenerBlock block = found->second.block;
            // The block gets the address it registered with, so a wildcard listener sees the
            // wildcard selector and has to find out for itself what changed.
            block(object, {found->second.address});
        });
    }
}

void PipeWireHardware::putBackConfiguredDefault() {
    if (!m_connection || !m_connection->isConnected()) {
        return;
    }
    // The stored value is JSON, so the sink's name is extracted before its prefix is compared. An
    // unset value or an ordinary sink's name ends the method without a write, which matters
    // because this runs on each default-sink event.
    const std::optional<std::string>& configured = m_connection->configuredSinkValue();
    if (!configured || !startsWith(pipewire::nameFromJSON(configured->c_str()), aggregateUIDPrefix)) {
        return;
    }
    // A capture sink chosen as the default (by a tool that lists every node): the session manager never
    // plays on it, but would remember it, naming a sink that goes with the route. The user's choice before
    // stays the default.
    m_connection->setConfiguredSink(m_connection->userConfiguredSinkValue());
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyCaptureSinkSettingPutBack);
}

// Limited to capture sinks created by this connection's own client; those of other processes are
// left to their owners. The write itself causes another nodeParamsChanged event, and the chain
// ends there because the volumes are then 1.0 and the mute is off.
void PipeWireHardware::putBackCaptureSinkVolume(std::uint32_t nodeID) {
    const GraphNode* node = m_connection ? m_connection->node(nodeID) : nullptr;
    if (node == nullptr || !node->paramsKnown || node->clientID != m_connection->ownClientID() ||
        !startsWith(node->name, aggregateUIDPrefix) || !isCaptureSink(*node)) {
        return;
    }
    // The capture sink's volume and mute change nothing (its monitor carries the streams as they are), so
    // a user's change there would only mislead: it is put back.
    const bool turned = std::any_of(node->channelVolumes.begin(), node->channelVolumes.end(),
                                    [](float volume) { return volume != 1.0f; });
    const bool muted = node->muted.value_or(false);
    if (turned || muted) {
        // Only the setting that was changed is written. With volumes {1.0, 0.5} and no mute, {1.0,
        // 1.0} is sent and the mute is passed as nullopt.
        m_connection->setNodeProps(
            nodeID,
            turned ? std::optional(std::vector<float>(node->channelVolumes.size(), 1.0f)) : std::nullopt,
            muted ? std::optional(false) : std::nullopt);
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyCaptureSinkSettingPutBack);
    }
}

// Several events can affect the default, so they all call this, and comparing with the last
// announced ID keeps repeats silent. No connection, no default name or a name without a sink in
// the mirror give kAudioObjectUnknown.
void PipeWireHardware::checkDefaultOutput() {
    AudioObjectID current = kAudioObjectUnknown;
    if (m_connection && m_connection->isConnected()) {
        if (const GraphNode* node = m_connection->sinkNamed(m_connection->defaultSinkName())) {
            current = idFor({ObjectKey::Kind::device, node->serial});
        }
    }
    if (current != m_lastDefaultOutput) {
        m_lastDefaultOutput = current;
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    }
}

// Compares each sink with the values last seen and notifies on a difference. A device seen for the
// first time is only recorded, so its arrival does not look like a change of rate, volume or mute.
void PipeWireHardware::checkRates() {
    if (!m_connection) {
        return;
    }
    for (const auto& [nodeID, node] : m_connection->nodes()) {
        if (!isSink(node)) {
            continue;
        }
        const AudioObjectID device = idFor({ObjectKey::Kind::device, node.serial});
        const double rate = nominalRateOfNode(nodeID);
        const auto rateBefore = m_lastRates.find(device);
        if (rateBefore == m_lastRates.end()) {
            m_lastRates[device] = rate;
        } else if (rateBefore->second != rate) {
            rateBefore->second = rate;
            notify(device, kAudioDevicePropertyNominalSampleRate);
            // An aggregate reports the rate of the sink it plays on, so its own listeners have to
            // hear of that sink's change too.
            for (const auto& [id, aggregate] : m_aggregates) {
                if (aggregate->deviceSerial == node.serial) {
                    notify(id, kAudioDevicePropertyNominalSampleRate);
                }
            }
        }
        const auto volumesBefore = m_lastVolumes.find(device);
        if (volumesBefore == m_lastVolumes.end()) {
            m_lastVolumes[device] = node.channelVolumes;
        } else if (volumesBefore->second != node.channelVolumes) {
            volumesBefore->second = node.channelVolumes;
            notify(device, kAudioDevicePropertyVolumeScalar);
        }
        const auto muteBefore = m_lastMutes.find(device);
        if (muteBefore == m_lastMutes.end()) {
            // The optional is stored as it is, so a mute state that becomes known later also
            // counts as a change.
            m_lastMutes[device] = node.muted;
        } else if (muteBefore->second != node.muted) {
            muteBefore->second = node.muted;
            notify(device, kAudioDevicePropertyMute);
        }
    }
}

// Object IDs
// --------------------------------------------------------------------------------------------------------

AudioObjectID PipeWireHardware::idFor(ObjectKey key) {
    if (const auto found = m_idsByKey.find(key); found != m_idsByKey.end()) {
        return found->second;
    }
    const AudioObjectID id = m_nextID++;
    m_idsByKey[key] = id;
    m_keysByID[id] = key;
    return id;
}

// A result only shows that the ID was given out. The mapping of a removed sink stays, so callers
// must still check that the object exists.
std::optional<PipeWireHardware::ObjectKey> PipeWireHardware::keyOf(AudioObjectID id) const {
    const auto found = m_keysByID.find(id);
    if (found == m_keysByID.end()) {
        return std::nullopt;
    }
    return found->second;
}

void PipeWireHardware::forget(ObjectKey key) {
    if (const auto found = m_idsByKey.find(key); found != m_idsByKey.end()) {
        m_keysByID.erase(found->second);
        m_idsByKey.erase(found);
    }
}

// Goes from object ID to serial to the node's present ID. The scan is needed because the mirror is
// keyed by node ID, while the mapping holds the serial, which is not used again for another node.
// Aggregates, taps and removed sinks give SPA_ID_INVALID.
std::uint32_t PipeWireHardware::nodeIDOfDevice(AudioObjectID device) const {
    const std::optional<ObjectKey> key = keyOf(device);
    if (!key || key->kind != ObjectKey::Kind::device || !m_connection) {
        return SPA_ID_INVALID;
    }
    for (const auto& [nodeID, node] : m_connection->nodes()) {
        if (node.serial == key->value && isSink(node)) {
            return nodeID;
        }
    }
    return SPA_ID_INVALID;
}

// Tries the sources in order, with 0 or less meaning unknown. For a sink last run at 44100 under a
// forced rate of 96000, the answer is 96000 while it is idle and 44100 while it runs with that
// format. A node with no format falls back to the graph's clock, then to 48000.
double PipeWireHardware::nominalRateOfNode(std::uint32_t nodeID) const {
    const GraphNode* node = m_connection ? m_connection->node(nodeID) : nullptr;
    // An output that is not running keeps the format it last ran with, but starts at a forced rate.
    if (node != nullptr && !node->running && m_connection->forcedRate() > 0) {
        return m_connection->forcedRate();
    }
    if (node != nullptr && node->formatRate > 0) {
        return node->formatRate;
    }
    if (m_connection && m_connection->clockRate() > 0) {
        return m_connection->clockRate();
    }
    return 48000;
}

// Empty when there is no connection, when the sink is gone and when the ID is not a sink's, an
// aggregate's included.
std::string PipeWireHardware::deviceNodeName(AudioObjectID device) {
    if (ensureConnected() != kAudioHardwareNoError) {
        return {};
    }
    const std::uint32_t nodeID = nodeIDOfDevice(device);
    const GraphNode* node = nodeID != SPA_ID_INVALID ? m_connection->node(nodeID) : nullptr;
    return node != nullptr ? node->name : std::string();
}

// For JACK programs read() works out whether they are playing from their links, so a link that
// comes or goes can change the answer. Without such a client, link changes say nothing new about
// processes.
void PipeWireHardware::notifyIfJACKClients() {
    const auto& clients = m_connection->clients();
    if (std::any_of(clients.begin(), clients.end(), [](const auto& entry) { return entry.second.jack; })) {
        notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    }
}

std::int32_t PipeWireHardware::currentProcessID() {
    if (m_connection && m_connection->isConnected()) {
        const auto& clients = m_connection->clients();
        // The PID recorded for this program's own client is preferred, because inside a PID
        // namespace, such as a container's, getpid() can give a number that differs from the one
        // seen outside.
        if (const auto own = clients.find(m_connection->ownClientID());
            own != clients.end() && own->second.pid > 0) {
            return own->second.pid;
        }
    }
    return static_cast<std::int32_t>(::getpid());
}

// Properties
// --------------------------------------------------------------------------------------------------------

OSStatus PipeWireHardware::read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                PropertyValue& value) {
    if (const OSStatus status = ensureConnected(); status != kAudioHardwareNoError) {
        return status;
    }
    const std::uint32_t selector = address.selector;
    if (object == kAudioObjectSystemObject) {
        if (selector == kAudioHardwarePropertyDevices) {
            std::vector<AudioObjectID> devices;
            for (const auto& [nodeID, node] : m_connection->nodes()) {
                if (isSink(node)) {
                    devices.push_back(idFor({ObjectKey::Kind::device, node.serial}));
                }
            }
            for (const auto& [id, aggregate] : m_aggregates) {
                devices.push_back(id);
            }
            value = std::move(devices);
            return kAudioHardwareNoError;
        }
        if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
            const GraphNode* node = m_connection->sinkNamed(m_connection->defaultSinkName());
            value = node != nullptr ? idFor({ObjectKey::Kind::device, node->serial}) : kAudioObjectUnknown;
            return kAudioHardwareNoError;
        }
        if (selector == kAudioHardwarePropertyProcessObjectList) {
            std::vector<AudioObjectID> processes;
            std::set<std::int32_t> seen;
            for (const auto& [clientID, client] : m_connection->clients()) {
                // Programs may hold several clients, and the list has one entry per program:
                // clients with the PIDs 900, 900, 0 and 912 give two objects, as 0 stands for an
                // unknown program.
                if (client.programPID > 0 && seen.insert(client.programPID).second) {
                    processes.push_back(
                        idFor({ObjectKey::Kind::process, static_cast<std::uint64_t>(client.programPID)}));
                }
            }
            value = std::move(processes);
            return kAudioHardwareNoError;
        }
        return kAudioHardwareUnknownPropertyError;
    }

    const std::optional<ObjectKey> key = keyOf(object);
    if (!key) {
        return kAudioHardwareBadObjectError;
    }
    // Having a key does not prove that the object is still there, so the cases with properties
    // look it up again before they answer.
    switch (key->kind) {
    case ObjectKey::Kind::process: {
        const auto pid = static_cast<std::int32_t>(key->value);
        const auto& clients = m_connection->clients();
        bool present = false;
        bool jack = false;
        // A process exists for as long as at least one client carries its PID; after the last has
        // gone, its ID gives kAudioHardwareBadObjectError.
        for (const auto& [clientID, client] : clients) {
            present = present || client.programPID == pid;
            jack = jack || (client.programPID == pid && client.jack);
        }
        if (!present) {
            return kAudioHardwareBadObjectError;
        }
        if (selector == kAudioProcessPropertyPID) {
            value = pid;
            return kAudioHardwareNoError;
        }
        if (selector == kAudioProcessPropertyBinaryName || selector == kAudioObjectPropertyName) {
            // A process may hold several clients; the first that names its program speaks for it.
            std::string found;
            for (const auto& [clientID, client] : clients) {
                if (client.programPID == pid && found.empty()) {
                    found =
                        selector == kAudioProcessPropertyBinaryName ? client.binary : client.applicationName;
                }
            }
            value = std::move(found);
            return kAudioHardwareNoError;
        }
        if (selector == kAudioProcessPropertyIsJACKClient) {
            value = static_cast<std::uint32_t>(jack ? 1 : 0);
            return kAudioHardwareNoError;
        }
        const auto clientOf = [&](const GraphNode& node) -> const pipewire::GraphClient* {
            const auto client = clients.find(node.clientID);
            return client != clients.end() && client->second.programPID == pid ? &client->second : nullptr;
        };
        if (selector == kAudioProcessPropertyOutputLeftAlone) {
            AudioObjectID output = kAudioObjectUnknown;
            for (const auto& [nodeID, node] : m_connection->nodes()) {
                // The first of the program's streams found playing elsewhere decides, and later
                // ones are skipped. A stream counts when a tap of this connection has not moved it
                // and its destination is a sink. Without taps nothing is being left alone, and the
                // answer is kAudioObjectUnknown.
                if (output != kAudioObjectUnknown || !isPlaybackStream(node) || clientOf(node) == nullptr) {
                    continue;
                }
                for (const auto& [tapID, tap] : m_taps) {
                    const GraphNode* target = nullptr;
                    if (tap->connection == m_connection && tap->moved.count(node.serial) == 0 &&
                        destinationOf(*tap, nodeID, &target) == Destination::elsewhere && target != nullptr &&
                        isSink(*target)) {
                        output = idFor({ObjectKey::Kind::device, target->serial});
                    }
                }
            }
            value = output;
            return kAudioHardwareNoError;
        }
        if (selector == kAudioProcessPropertyIsRunningOutput) {
            std::uint32_t playing = 0;
            for (const auto& [nodeID, node] : m_connection->nodes()) {
                if (isPlaybackStream(node) && clientOf(node) != nullptr) {
                    playing = 1;
                }
            }
            // A JACK program's node is no stream: it plays while it has linked one of its outputs.
            for (const auto& [linkID, link] : m_connection->links()) {
                const GraphNode* node = jack ? m_connection->node(link.outputNodeID) : nullptr;
                // One process can hold JACK and ordinary clients together, so the owner of the
                // linked node must itself be a JACK client; ordinary streams were already judged
                // by the loop above.
                if (const pipewire::GraphClient* client = node != nullptr ? clientOf(*node) : nullptr;
                    client != nullptr && client->jack) {
                    playing = 1;
                }
            }
            value = playing;
            return kAudioHardwareNoError;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    case ObjectKey::Kind::tap: {
        const auto found = m_taps.find(object);
        if (found == m_taps.end()) {
            return kAudioHardwareBadObjectError;
        }
        if (selector == kAudioTapPropertyUID) {
            value = found->second->sinkName;
            return kAudioHardwareNoError;
        }
        if (selector == kAudioObjectPropertyName) {
            value = found->second->description.name;
            return kAudioHardwareNoError;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    case ObjectKey::Kind::aggregate: {
        const auto found = m_aggregates.find(object);
        if (found == m_aggregates.end()) {
            return kAudioHardwareBadObjectError;
        }
        const Aggregate& aggregate = *found->second;
        if (selector == kAudioDevicePropertyDeviceUID) {
            value = aggregate.description.uid;
        } else if (selector == kAudioObjectPropertyName) {
            value = aggregate.description.name;
        } else if (selector == kAudioDevicePropertyStreams) {
            std::vector<AudioObjectID> streams;
            // The input scope gets an empty list and not an error, so a caller asking for input
            // streams learns that there are none. Sinks below answer the same way.
            if (address.scope != kAudioObjectPropertyScopeInput) {
                streams.push_back(idFor({ObjectKey::Kind::stream, object}));
            }
            value = std::move(streams);
        } else if (selector == kAudioDevicePropertyNominalSampleRate) {
            // Found by name, because a sink that disappears and returns has a new serial but can
            // keep its name. While it is missing, 48000 is reported.
            const GraphNode* device = m_connection->sinkNamed(aggregate.deviceName);
            value = device != nullptr ? nominalRateOfNode(device->id) : 48000.0;
        } else if (selector == kAudioDevicePropertyDeviceIsAlive) {
            value = std::uint32_t{aggregate.lost ? 0u : 1u};
        } else if (selector == kAudioDevicePropertyChannelPositions && aggregate.filter) {
            const ChannelLayout layout = pipewire::channelLayoutOf(aggregate.filter->channels());
            // The positions travel in the vector type that PropertyValue has for object IDs; these
            // numbers are channel positions and must not be looked up as objects.
            std::vector<AudioObjectID> positions;
            for (std::uint32_t i = 0; i < layout.count; ++i) {
                positions.push_back(static_cast<std::uint32_t>(layout.positions[i]));
            }
            value = std::move(positions);
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        return kAudioHardwareNoError;
    }
    case ObjectKey::Kind::device: {
        const std::uint32_t nodeID = nodeIDOfDevice(object);
        const GraphNode* node = nodeID != SPA_ID_INVALID ? m_connection->node(nodeID) : nullptr;
        if (node == nullptr) {
            return kAudioHardwareBadObjectError;
        }
        if (selector == kAudioDevicePropertyDeviceUID) {
            value = node->name;
        } else if (selector == kAudioObjectPropertyName) {
            value = node->description.empty() ? node->name : node->description;
        } else if (selector == kAudioDevicePropertyStreams) {
            std::vector<AudioObjectID> streams;
            if (address.scope != kAudioObjectPropertyScopeInput) {
                streams.push_back(idFor({ObjectKey::Kind::stream, node->serial}));
            }
            value = std::move(streams);
        } else if (selector == kAudioDevicePropertyNominalSampleRate) {
            value = nominalRateOfNode(nodeID);
        } else if (selector == kAudioDevicePropertyDeviceIsAlive) {
            value = std::uint32_t{1};
        } else if (selector == kAudioDevicePropertyVolumeScalar) {
            // A node can be announced before its parameters arrive, so a round trip gives them
            // time to come. It also runs events that may remove the node, so the pointer is
            // fetched again and may now be null.
            if (!node->paramsKnown) {
                m_connection->roundTrip();
                node = m_connection->node(nodeID);
                if (node == nullptr) {
                    return kAudioHardwareBadObjectError;
                }
            }
            const std::vector<float>& volumes = node->channelVolumes;
            // Element 0 is the whole device and 1 upwards are its channels. For a stereo sink 0, 1
            // and 2 are valid and 3 is refused here, which keeps the index below in range.
            if (!node->hasVolume || volumes.empty() || address.scope == kAudioObjectPropertyScopeInput ||
                address.element > volumes.size()) {
                return kAudioHardwareUnknownPropertyError;
            }
            // Desktop mixers show the cube root of the linear volume; the main element is the loudest
            // channel.
            const float linear = address.element == kAudioObjectPropertyElementMain
                                     ? *std::max_element(volumes.begin(), volumes.end())
                                     : volumes[address.element - 1];
            if (!std::isfinite(linear)) {
                return kAudioHardwareUnspecifiedError;
            }
            // The scalar is 0 to 1; the server allows volumes above 100 %.
            value = std::min(std::cbrt(std::max(linear, 0.0f)), 1.0f);
        } else if (selector == kAudioDevicePropertyMute) {
            // Mute exists for the device as a whole, so single channels do not have it, nor does a
            // sink whose mute state is not known.
            if (!node->muted || address.scope == kAudioObjectPropertyScopeInput ||
                address.element != kAudioObjectPropertyElementMain) {
                return kAudioHardwareUnknownPropertyError;
            }
            value = std::uint32_t{*node->muted ? 1u : 0u};
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        return kAudioHardwareNoError;
    }
    case ObjectKey::Kind::stream:
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareUnknownPropertyError;
}

// Performs a complete read, which may try to reconnect. With no daemon the answer is therefore
// false, even for properties that are there once it runs.
bool PipeWireHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    PropertyValue value;
    return read(object, address, value) == kAudioHardwareNoError;
}

OSStatus PipeWireHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              bool& settable) {
    PropertyValue value;
    // Reading first gives an unknown object or property its own error, so that "not settable" is
    // only reported for something that exists.
    if (const OSStatus status = read(object, address, value); status != kAudioHardwareNoError) {
        return status;
    }
    settable = false;
    if (address.selector == kAudioDevicePropertyVolumeScalar ||
        address.selector == kAudioDevicePropertyMute) {
        // Only sinks resolve to a node here, so volume and mute can be set just where the node
        // allows writing.
        const std::uint32_t nodeID = nodeIDOfDevice(object);
        const GraphNode* node = nodeID != SPA_ID_INVALID ? m_connection->node(nodeID) : nullptr;
        settable = node != nullptr && node->volumeWritable;
    }
    return kAudioHardwareNoError;
}

// Relies on the read made inside isPropertySettable(): once that succeeds, the node exists, and
// for a volume the channel list is not empty and the element is within it. No events are
// dispatched between that check and the write, so the node and the index below remain valid.
OSStatus PipeWireHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           const PropertyValue& value) {
    bool settable = false;
    if (const OSStatus status = isPropertySettable(object, address, settable);
        status != kAudioHardwareNoError) {
        return status;
    }
    if (!settable) {
        return kAudioHardwareIllegalOperationError;
    }
    const std::uint32_t nodeID = nodeIDOfDevice(object);
    const GraphNode* node = m_connection->node(nodeID);
    int result = 0;
    if (address.selector == kAudioDevicePropertyMute) {
        const std::uint32_t* muted = std::get_if<std::uint32_t>(&value);
        if (muted == nullptr) {
            return kAudioHardwareIllegalOperationError;
        }
        result = m_connection->setNodeProps(nodeID, std::nullopt, *muted != 0);
    } else {
        const float* scalar = std::get_if<float>(&value);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused along with values outside 0 to 1.
        if (scalar == nullptr || !(*scalar >= 0.0f && *scalar <= 1.0f)) {
            return kAudioHardwareIllegalOperationError;
        }
        // The inverse of the cube root in read(): a scalar of 0.5 is written as a linear 0.125 and
        // reads back as 0.5.
        const float linear = *scalar * *scalar * *scalar;
        std::vector<float> volumes = node->channelVolumes;
        if (address.element != kAudioObjectPropertyElementMain) {
            volumes[address.element - 1] = linear;
        } else {
            // The loudest channel gets the new level, the others keep their share of it.
            const float loudest = *std::max_element(volumes.begin(), volumes.end());
            for (float& volume : volumes) {
                // With channels {0.5, 0.25} and a new linear level of 0.125, the result is {0.125,
                // 0.0625}, which keeps the balance. If the loudest is 0 there are no proportions
                // to keep, and dividing would give NaN, so the channels all get the new level; an
                // infinite level is treated the same way.
                volume = loudest > 0.0f && std::isfinite(loudest) ? volume / loudest * linear : linear;
            }
        }
        result = m_connection->setNodeProps(nodeID, volumes, std::nullopt);
    }
    if (result < 0) {
        return result == -ENOENT ? kAudioHardwareBadObjectError : kAudioHardwareUnspecifiedError;
    }
    // The mirror has the new values already; the daemon's confirmation will find nothing changed.
    checkRates();
    return kAudioHardwareNoError;
}

// Builds the whole value to measure it. A list such as the devices can change before the caller
// fetches the data, so the size holds only for this moment.
OSStatus PipeWireHardware::getPropertyDataSize(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               std::uint32_t& size) {
    PropertyValue value;
    if (const OSStatus status = read(object, address, value); status != kAudioHardwareNoError) {
        return status;
    }
    size = propertyDataSize(value);
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           PropertyValue& value) {
    // Reads into a local so that the caller's value is untouched on failure. The local hides the
    // method of the same name, hence the explicit this.
    PropertyValue read;
    if (const OSStatus status = this->read(object, address, read); status != kAudioHardwareNoError) {
        return status;
    }
    value = std::move(read);
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::addPropertyListener(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               PropertyListenerBlock block, PropertyListenerID& id) {
    if (!block) {
        return kAudioHardwareIllegalOperationError;
    }
    if (object != kAudioObjectSystemObject) {
        if (const OSStatus status = ensureConnected(); status != kAudioHardwareNoError) {
            return status;
        }
        const std::optional<ObjectKey> key = keyOf(object);
        // Sinks, aggregates and taps must exist now. For a process, an ID that was given out is
        // enough, even if its last client has left. Stream IDs are refused, as they have no
        // properties to listen to.
        const bool exists =
            key && ((key->kind == ObjectKey::Kind::device && nodeIDOfDevice(object) != SPA_ID_INVALID) ||
                    (key->kind == ObjectKey::Kind::aggregate && m_aggregates.count(object) > 0) ||
                    (key->kind == ObjectKey::Kind::tap && m_taps.count(object) > 0) ||
                    key->kind == ObjectKey::Kind::process);
        if (!exists) {
            return kAudioHardwareBadObjectError;
        }
    }
    // The system object accepts listeners even without a daemon: they hear about the next connection.
    id = m_nextListenerID++;
    m_listeners->listeners[id] = Listener{object, address, std::move(block)};
    return kAudioHardwareNoError;
}

// The ID must belong to the same object and selector, so a mistaken ID does not remove someone
// else's listener; scope and element are not compared. Calls already posted are dropped, because
// notify()'s task no longer finds the ID.
OSStatus PipeWireHardware::removePropertyListener(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  PropertyListenerID id) {
    const auto found = m_listeners->listeners.find(id);
    if (found == m_listeners->listeners.end() || found->second.object != object ||
        found->second.address.selector != address.selector) {
        return kAudioHardwareBadObjectError;
    }
    m_listeners->listeners.erase(found);
    return kAudioHardwareNoError;
}

// Output units
// ------------------------------------------------------------------------------------------------------

int PipeWireHardware::dataThreadID() {
    pw_data_loop* dataLoop = m_context != nullptr ? pw_context_get_data_loop(m_context) : nullptr;
    if (dataLoop == nullptr) {
        return -1;
    }
    int threadID = -1;
    // The function runs on the data thread, so gettid() gives that thread's ID and not the
    // caller's. The blocking flag is essential: the result is written to a local variable here,
    // which must still exist when the function runs.
    const int res = pw_data_loop_invoke(
        dataLoop,
        [](spa_loop*, bool, std::uint32_t, const void*, size_t, void* user) -> int {
            *static_cast<int*>(user) = static_cast<int>(gettid());
            return 0;
        },
        0, nullptr, 0, true, &threadID);
    return res < 0 ? -1 : threadID;
}

// The unit gets two callbacks in place of fixed values, so it asks for the node name and
// connection when it needs them and gets the current ones after a reconnect. Both test the weak
// pointer before touching this object, as they may be called after it has gone.
std::unique_ptr<AudioOutputUnit> PipeWireHardware::makeOutputUnit() {
    std::weak_ptr<ListenerTable> alive = m_listeners;
    auto resolve = [this, alive](AudioObjectID device) -> std::string {
        return alive.expired() ? std::string() : deviceNodeName(device);
    };
    auto connection = [this, alive](std::shared_ptr<PipeWireConnection>& out) -> OSStatus {
        if (alive.expired()) {
            return kAudioHardwareNotRunningError;
        }
        const OSStatus status = ensureConnected();
        if (status == kAudioHardwareNoError) {
            out = m_connection;
        }
        return status;
    };
    return std::make_unique<pipewire::PipeWireOutputUnit>(m_context, std::move(resolve),
                                                          std::move(connection), m_options.timeoutSeconds);
}

} // namespace calmora
