#include "ApplicationIdentity.h"
#include "OutputLayout.h"
#include "PipeWireHardwareObjects.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string>
#include <unistd.h>

// Process taps, aggregate devices and I/O procedures of PipeWireHardware.

namespace calmora {

using pipewire::GraphEvent;
using pipewire::GraphNode;
using pipewire::GraphPort;
using pipewire::isPlaybackStream;
using pipewire::isSink;
using pipewire::OutputLayout;
using pipewire::PlaybackPort;
using pipewire::startsWith;
using pipewire::statusOf;

namespace {

std::optional<OutputLayout> layoutOfNode(const PipeWireConnection& connection, std::uint32_t nodeID) {
    std::vector<PlaybackPort> ports;
    for (const GraphPort* port : connection.portsOf(nodeID, true, false)) {
        ports.push_back({port->id, port->index, port->channel});
    }
    return pipewire::outputLayoutOf(std::move(ports));
}

// A filter built for `channels` plays into an output of `layout` only as long as the output keeps the shape
// it was built for: the same surround channels, or any stereo output, or a mono one for a mono filter.
bool filterFits(const PipeWireRouteFilter& filter, const OutputLayout& layout) {
    return filter.channels() == pipewire::routeChannelsFor(layout) &&
           filter.monoOutput() == (layout.shape == OutputLayout::Shape::mono);
}

std::string joined(const std::vector<std::string>& channels) {
    std::string text;
    for (const std::string& channel : channels) {
        text += (text.empty() ? "" : ",") + channel;
    }
    return text;
}

// The ports the filter reads the capture sink from: its monitors, or, for a sink of another class, the
// outputs the adapter gives it in their place.
std::vector<const GraphPort*> captureOutputsOf(const PipeWireConnection& connection, std::uint32_t sinkID) {
    std::vector<const GraphPort*> outputs = connection.portsOf(sinkID, false, true);
    if (outputs.empty()) {
        outputs = connection.portsOf(sinkID, false, false);
    }
    return outputs;
}

// Process taps
// ------------------------------------------------------------------------------------------------------

bool isOurs(const std::string& target) {
    return startsWith(target, aggregateUIDPrefix);
}

bool isNumber(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The capture sink drives the graph its streams, our filter and the output share, the output following
// it. A stream that leaves mid-cycle can stall a follower it played into for that cycle (PipeWire lowers the
// follower's count of inputs only after the stream is gone), and with it everything behind: a driver never
// waits for an inactive input. Above any device's priority, so the output always follows.
constexpr const char* captureSinkDriverPriority = "30000";

} // namespace

void PipeWireHardware::writeTarget(std::uint32_t subject, const std::optional<std::string>& value) {
    if (!m_connection) {
        return;
    }
    // The metadata announces only changes: a write of what our copy says is there already may have no echo,
    // and an echo awaited in vain would make every later entry of that subject look like ours in flight. It
    // is sent all the same (the copy can be wrong: a node id used again by a new stream, an entry the
    // server dropped with the old one), but not awaited; an echo of it, if one comes, names what the rule
    // wants already.
    std::optional<std::string> expected;
    if (const auto pending = m_ownWrites.find(subject);
        pending != m_ownWrites.end() && !pending->second.empty()) {
        expected = pending->second.back();
    } else if (const auto found = m_connection->targets().find(subject);
               found != m_connection->targets().end()) {
        expected = found->second;
    }
    if (m_connection->setTarget(subject, value) && expected != value) {
        m_ownWrites[subject].push_back(value);
    }
    recordHandback();
}

void PipeWireHardware::recordHandback() {
    if (!m_handback.running() || !m_connection) {
        return;
    }
    std::map<std::uint32_t, pipewire::HandbackWatchdog::Entry> entries;
    for (const auto& [id, tap] : m_taps) {
        if (tap->connection != m_connection) {
            continue;
        }
        for (const auto& [serial, moved] : tap->moved) {
            // Worked out now: once the route is gone, WirePlumber 0.5 writes `target.node = -1` over what
            // `targetLeftBelow` reads.
            entries[moved.nodeID] = {serial, tap->sinkName,
                                     m_connection->targetLeftBelow(moved.nodeID, moved.previous)};
        }
    }
    m_handback.update(entries);
}

void PipeWireHardware::clearStaleTargets() {
    if (!m_connection || !m_connection->isConnected()) {
        return;
    }
    // An entry naming a capture sink that is gone, that no live tap holds and no write of ours is still
    // changing: left by a route that ended without putting it back (a crash), it would keep the stream from
    // the output it chose. One naming a sink that is there belongs to a live route, maybe another process's.
    const auto held = [this](std::uint32_t subject, const std::string& target) {
        for (const auto& [id, tap] : m_taps) {
            if (tap->connection != m_connection || target != tap->sinkName) {
                continue;
            }
            for (const auto& [serial, moved] : tap->moved) {
                if (moved.nodeID == subject) {
                    return true;
                }
            }
        }
        return false;
    };
    std::vector<std::uint32_t> stale;
    for (const auto& [subject, target] : m_connection->targets()) {
        const auto pending = m_ownWrites.find(subject);
        if (isOurs(target) && m_connection->nodeNamed(target) == nullptr && !held(subject, target) &&
            (pending == m_ownWrites.end() || pending->second.empty())) {
            stale.push_back(subject);
        }
    }
    for (const std::uint32_t subject : stale) {
        // WirePlumber 0.5, finding our sink gone, played the stream on the default output and wrote
        // `target.node = -1` over ours ("follow the default from now on"): that was no one's choice, and it
        // would keep a stream that asked for an output of its own off it.
        if (const auto& nodeTargets = m_connection->nodeTargets();
            nodeTargets.count(subject) > 0 && nodeTargets.at(subject) == "-1") {
            m_connection->clearNodeTarget(subject);
        }
        writeTarget(subject, m_connection->targetLeftBelow(subject, std::nullopt));
    }
}

PipeWireHardware::Destination PipeWireHardware::destinationOf(const Tap& tap, std::uint32_t nodeID,
                                                              const GraphNode** elsewhere) const {
    const GraphNode* node = m_connection->node(nodeID);
    if (node == nullptr || !node->propsKnown) {
        return Destination::unknown;
    }
    // As the session manager picks a stream's output: an entry in the default metadata (`target.object`,
    // else `target.node`) before the stream's own properties (`target.object`, else `node.target`). Ours
    // are not a choice of anyone's: under them lies what was there before.
    std::optional<std::string> value;
    bool bySerial = true;
    const auto& targets = m_connection->targets();
    bool held = false;
    for (const auto& [serial, moved] : tap.moved) {
        if (moved.nodeID == nodeID) {
            held = true;
            value = moved.previous;
        }
    }
    if (!held) {
        if (const auto found = targets.find(nodeID); found != targets.end() && !isOurs(found->second)) {
            value = found->second;
        }
    }
    if (!value) {
        const auto& nodeTargets = m_connection->nodeTargets();
        if (const auto found = nodeTargets.find(nodeID); found != nodeTargets.end()) {
            value = found->second;
            bySerial = false;
        }
    }
    if (!value && !node->targetObject.empty()) {
        value = node->targetObject;
    }
    if (!value && !node->nodeTarget.empty()) {
        value = node->nodeTarget;
        bySerial = false;
    }
    if (!value || value->empty() || *value == "-1") {
        return Destination::defaultOutput;
    }
    const GraphNode* target = nullptr;
    for (const auto& [id, candidate] : m_connection->nodes()) {
        const bool matches = isNumber(*value) ? (bySerial ? std::to_string(candidate.serial) == *value
                                                          : std::to_string(candidate.id) == *value)
                                              : candidate.name == *value;
        if (matches) {
            target = &candidate;
            break;
        }
    }
    if (target == nullptr) {
        // A target that is not there: the session manager plays the stream on the default output.
        return Destination::defaultOutput;
    }
    const std::string& tapped = tap.outputName.empty() ? m_connection->defaultSinkName() : tap.outputName;
    if (target->name == tapped || isOurs(target->name)) {
        return Destination::tappedOutput;
    }
    if (elsewhere != nullptr) {
        *elsewhere = target;
    }
    return Destination::elsewhere;
}

bool PipeWireHardware::captures(const Tap& tap, std::uint32_t nodeID) const {
    const GraphNode* node = m_connection->node(nodeID);
    if (node == nullptr || !isPlaybackStream(*node) || isOurs(node->name)) {
        return false;
    }
    std::int32_t pid = 0;
    const auto& clients = m_connection->clients();
    if (const auto client = clients.find(node->clientID); client != clients.end()) {
        pid = client->second.programPID;
    }
    const bool listed = pid > 0 && tap.listedPIDs.count(pid) > 0;
    if (tap.description.exclusive == listed) {
        return false;
    }
    // Until the stream's own properties arrived, where it wants to play is not known: it waits where it
    // plays, and their arrival decides (reviewStream).
    const Destination destination = destinationOf(tap, nodeID);
    if (destination != Destination::defaultOutput && destination != Destination::tappedOutput) {
        return false;
    }
    if (tap.excludedBinaries.empty()) {
        return true;
    }
    // The program is known only once the client's info arrived; until then the stream waits where it plays,
    // and the info's arrival decides (reviewStreams), so a left-out program is never taken even briefly.
    const auto client = clients.find(node->clientID);
    if (client == clients.end() || !client->second.infoKnown) {
        return false;
    }
    return client->second.binary.empty() || tap.excludedBinaries.count(client->second.binary) == 0;
}

void PipeWireHardware::putBack(const Tap& tap, std::uint32_t nodeID,
                               const std::optional<std::string>& previous) {
    PipeWireConnection& connection = *tap.connection;
    if (!connection.isConnected()) {
        return;
    }
    // Unless someone else moved the stream since: then their entry stands. A write of ours still on its way
    // would land over anything there now.
    bool ours = false;
    if (tap.connection == m_connection) {
        const auto pending = m_ownWrites.find(nodeID);
        ours = pending != m_ownWrites.end() && !pending->second.empty();
    }
    const auto& targets = connection.targets();
    const auto target = targets.find(nodeID);
    ours = ours || (target != targets.end() && target->second == tap.sinkName);
    if (!ours) {
        return;
    }
    const std::optional<std::string> value = connection.targetLeftBelow(nodeID, previous);
    if (tap.connection == m_connection) {
        writeTarget(nodeID, value);
    } else {
        connection.setTarget(nodeID, value);
    }
}

void PipeWireHardware::releaseStream(Tap& tap, std::uint64_t serial) {
    const auto found = tap.moved.find(serial);
    if (found == tap.moved.end()) {
        return;
    }
    const Tap::Moved moved = found->second;
    tap.moved.erase(found);
    putBack(tap, moved.nodeID, moved.previous);
    recordHandback();
}

void PipeWireHardware::reviewStream(Tap& tap, std::uint32_t nodeID) {
    const GraphNode* node = m_connection->node(nodeID);
    if (node == nullptr || !isPlaybackStream(*node)) {
        return;
    }
    if (captures(tap, nodeID)) {
        captureStream(tap, nodeID);
    } else if (destinationOf(tap, nodeID) != Destination::unknown) {
        releaseStream(tap, node->serial);
    }
}

void PipeWireHardware::reviewStreams(Tap& tap, std::uint32_t clientID) {
    if (tap.connection != m_connection) {
        return;
    }
    std::vector<std::uint32_t> streams;
    for (const auto& [nodeID, node] : m_connection->nodes()) {
        if (isPlaybackStream(node) && (clientID == SPA_ID_INVALID || node.clientID == clientID)) {
            streams.push_back(nodeID);
        }
    }
    for (const std::uint32_t nodeID : streams) {
        reviewStream(tap, nodeID);
    }
}

void PipeWireHardware::followTarget(const GraphEvent& event) {
    const std::uint32_t subject = event.id;
    if (event.key == "target.object") {
        auto& pending = m_ownWrites[subject];
        if (!pending.empty() && pending.front() == event.value) {
            // Ours, landing as sent: nothing anyone chose.
            pending.erase(pending.begin());
            if (pending.empty()) {
                m_ownWrites.erase(subject);
            }
            return;
        }
    }
    const auto pendingFound = m_ownWrites.find(subject);
    const bool oursOnTheWay = pendingFound != m_ownWrites.end() && !pendingFound->second.empty();
    const GraphNode* node = m_connection->node(subject);
    if (node == nullptr || !isPlaybackStream(*node)) {
        return;
    }
    for (auto& [id, tap] : m_taps) {
        if (tap->connection != m_connection) {
            continue;
        }
        const auto held = tap->moved.find(node->serial);
        if (held == tap->moved.end()) {
            // A stream left alone that someone sends to the tapped output (or back to the default).
            if (!oursOnTheWay && !(event.value && isOurs(*event.value))) {
                reviewStream(*tap, subject);
            }
            continue;
        }
        if (event.key == "target.object") {
            // Someone else's entry, or their clearing of ours: what lies under ours from now on.
            held->second.previous =
                event.value && !isOurs(*event.value) ? event.value : std::optional<std::string>{};
        }
        if (captures(*tap, subject)) {
            // Still ours to level: ours goes over theirs again, unless a write of ours will land anyway.
            const auto& targets = m_connection->targets();
            const auto current = targets.find(subject);
            if (!oursOnTheWay && (current == targets.end() || current->second != tap->sinkName)) {
                writeTarget(subject, tap->sinkName);
            }
            continue;
        }
        // Sent elsewhere: it goes there. A write of ours still on its way would undo that when it lands.
        const std::optional<std::string> previous = held->second.previous;
        tap->moved.erase(held);
        if (oursOnTheWay) {
            writeTarget(subject, m_connection->targetLeftBelow(subject, previous));
        } else if (event.key == "target.node") {
            putBack(*tap, subject, previous);
        }
    }
}

void PipeWireHardware::recaptureAll() {
    m_ownWrites.clear();
    for (auto& [id, tap] : m_taps) {
        if (tap->connection != m_connection) {
            continue;
        }
        // What the new metadata says now decides; an entry of someone else's there is what lies under ours.
        for (auto& [serial, moved] : tap->moved) {
            const auto& targets = m_connection->targets();
            const auto found = targets.find(moved.nodeID);
            moved.previous = found != targets.end() && !isOurs(found->second) ? std::optional(found->second)
                                                                              : std::nullopt;
        }
        std::vector<std::pair<std::uint64_t, std::uint32_t>> held;
        for (const auto& [serial, moved] : tap->moved) {
            held.emplace_back(serial, moved.nodeID);
        }
        for (const auto& [serial, nodeID] : held) {
            if (captures(*tap, nodeID)) {
                const auto& targets = m_connection->targets();
                const auto found = targets.find(nodeID);
                if (found == targets.end() || found->second != tap->sinkName) {
                    writeTarget(nodeID, tap->sinkName);
                }
            } else {
                tap->moved.erase(serial);
            }
        }
        reviewStreams(*tap, SPA_ID_INVALID);
    }
    clearStaleTargets();
}

void PipeWireHardware::captureStream(Tap& tap, std::uint32_t nodeID) {
    if (!tap.capturing || tap.connection != m_connection || !captures(tap, nodeID)) {
        return;
    }
    const GraphNode* node = m_connection->node(nodeID);
    if (tap.moved.count(node->serial) > 0) {
        return;
    }
    Tap::Moved moved;
    moved.nodeID = nodeID;
    const auto& targets = m_connection->targets();
    if (const auto found = targets.find(nodeID); found != targets.end() && !isOurs(found->second)) {
        moved.previous = found->second;
    }
    tap.moved[node->serial] = moved;
    writeTarget(nodeID, tap.sinkName);
}

OSStatus PipeWireHardware::sendProcessToTappedOutput(AudioObjectID process, AudioObjectID tapID) {
    if (const OSStatus status = ensureConnected(); status != kAudioHardwareNoError) {
        return status;
    }
    const auto tap = m_taps.find(tapID);
    const std::optional<ObjectKey> key = keyOf(process);
    if (tap == m_taps.end() || tap->second->connection != m_connection || !key ||
        key->kind != ObjectKey::Kind::process) {
        return kAudioHardwareBadObjectError;
    }
    const std::string& tapped =
        tap->second->outputName.empty() ? m_connection->defaultSinkName() : tap->second->outputName;
    const GraphNode* output = m_connection->sinkNamed(tapped);
    if (output == nullptr) {
        return kAudioHardwareBadDeviceError;
    }
    const auto pid = static_cast<std::int32_t>(key->value);
    const auto& clients = m_connection->clients();
    std::vector<std::uint32_t> streams;
    for (const auto& [nodeID, node] : m_connection->nodes()) {
        const auto client = clients.find(node.clientID);
        if (isPlaybackStream(node) && client != clients.end() && client->second.programPID == pid) {
            streams.push_back(nodeID);
        }
    }
    // Written as pipewire-pulse writes a user's move: the session manager stores it as the program's output
    // in place of the one it remembered, and the echo reaches the taps as anyone's entry (followTarget), so
    // the rule captures the streams there and puts this entry back under its own at the stop.
    const std::string serial = std::to_string(output->serial);
    for (const std::uint32_t nodeID : streams) {
        m_connection->clearNodeTarget(nodeID);
        if (!m_connection->setTarget(nodeID, serial, "Spa:Id")) {
            return kAudioHardwareUnspecifiedError;
        }
    }
    return kAudioHardwareNoError;
}

std::string PipeWireHardware::captureSinkName() const {
    // One name per user, the same at every start, so whatever a mixer or the session manager keeps under it
    // is one entry, not one more per start. Two taps of one process at once (tests) get a number.
    const std::string base = std::string(aggregateUIDPrefix) + "tap." + std::to_string(getuid());
    std::string name = base;
    for (int n = 2;; ++n) {
        const bool taken = std::any_of(m_taps.begin(), m_taps.end(),
                                       [&](const auto& entry) { return entry.second->sinkName == name; });
        if (!taken) {
            return name;
        }
        name = base + "." + std::to_string(n);
    }
}

bool PipeWireHardware::otherRouteRuns(std::uint64_t olderThanSerial) const {
    const std::uint32_t own = m_connection->ownClientID();
    const auto& clients = m_connection->clients();
    for (const auto& [nodeID, node] : m_connection->nodes()) {
        // A sink whose owner was killed goes with its client, so a sink whose client is still there is a
        // live route; our own client's (this hardware's taps) never counts.
        if (node.routeOwnerPID != 0 && node.clientID != own && clients.count(node.clientID) > 0 &&
            node.serial < olderThanSerial) {
            return true;
        }
    }
    return false;
}

OSStatus PipeWireHardware::createProcessTap(const TapDescription& description, AudioObjectID& tapID) {
    if (const OSStatus status = ensureConnected(); status != kAudioHardwareNoError) {
        return status;
    }
    if (description.muteBehavior == TapMuteBehavior::unmuted) {
        // Capturing without muting would need a second copy of every stream; the route never asks for it.
        return kAudioHardwareUnsupportedOperationError;
    }
    // One route per sound server: a second would take the streams from the first, and neither would give
    // them back to the other when it ends.
    if (otherRouteRuns(UINT64_MAX)) {
        return kAudioHardwareRouteBusyError;
    }
    clearStaleTargets();

    auto tap = std::make_unique<Tap>();
    tap->description = description;
    tap->excludedBinaries.insert(description.excludedBinaries.begin(), description.excludedBinaries.end());
    for (const AudioObjectID process : description.processes) {
        if (const std::optional<ObjectKey> key = keyOf(process);
            key && key->kind == ObjectKey::Kind::process) {
            tap->listedPIDs.insert(static_cast<std::int32_t>(key->value));
        }
    }
    tap->sinkName = captureSinkName();
    tap->outputName = description.deviceUID;
    tap->connection = m_connection;
    // The sink takes the output's channels, so the server mixes each stream into it as it would into the
    // output itself; a mono or pro-audio output, or one whose ports are not known yet, gets the stereo pair
    // (an aggregate device on an output whose shape differs from its tap's is refused, and a new route
    // reads the output again).
    tap->channels = {"FL", "FR"};
    if (const GraphNode* output = m_connection->sinkNamed(description.deviceUID); output != nullptr) {
        if (const std::optional<OutputLayout> layout = layoutOfNode(*m_connection, output->id)) {
            tap->channels = pipewire::routeChannelsFor(*layout);
        }
    }
    const std::string positions = joined(tap->channels);
    const std::string channelCount = std::to_string(tap->channels.size());
    const std::string sinkDescription = description.name.empty() ? "Calmora System Audio" : description.name;
    // Kept out of the mixers and of the session manager's memory, as PipeWire's own hidden sinks are (the
    // members ALSA splits a device into, a Bluetooth set's): pipewire-pulse lists only "Audio/Sink" and
    // "Audio/Duplex", so no Pulse mixer shows it and no Pulse client can make it the default, and WirePlumber
    // takes only device nodes for the default; yet it links a stream sent to it as to any sink. WirePlumber
    // 0.4 and 0.5 remember the volume of a sink without device routes under its name; a node whose routes a
    // device keeps is left alone (WirePlumber's own Bluetooth loopback says device.routes = 1 for that),
    // and 0.4 ignores state.restore-props on a node.
    pw_properties* props = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, tap->sinkName.c_str(),
        PW_KEY_NODE_DESCRIPTION, sinkDescription.c_str(), PW_KEY_MEDIA_CLASS, pipewire::captureSinkClass,
        PW_KEY_AUDIO_CHANNELS, channelCount.c_str(), "audio.position", positions.c_str(),
        PW_KEY_OBJECT_LINGER, "false", PW_KEY_PRIORITY_DRIVER, captureSinkDriverPriority,
        PW_KEY_PRIORITY_SESSION, "0", PW_KEY_NODE_VIRTUAL, "true", "monitor.channel-volumes", "false",
        "device.routes", "1", "state.restore-props", "false", "state.restore-target", "false",
        pipewire::routeOwnerKey, std::to_string(getpid()).c_str(), nullptr);
    tap->proxy = static_cast<pw_proxy*>(pw_core_create_object(
        m_connection->core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    if (tap->proxy == nullptr) {
        return statusOf(errno != 0 ? -errno : -ENOMEM);
    }
    tap->tracker.follow(tap->proxy);
    const ProxyTracker& tracker = tap->tracker;
    const int res = m_connection->waitFor([&] {
        return tracker.error != 0 ||
               (tracker.boundID != SPA_ID_INVALID && m_connection->node(tracker.boundID) != nullptr);
    });
    if (res < 0 || tracker.error != 0) {
        return statusOf(res < 0 ? res : tracker.error);
    }
    // Two routes that start at once both found none: the one whose sink came first stays. A round trip
    // brings the other sink's properties, if there is one.
    if (const int synced = m_connection->roundTrip(); synced < 0) {
        dropSink(*tap);
        return statusOf(synced);
    }
    if (const GraphNode* own = m_connection->node(tracker.boundID);
        own != nullptr && otherRouteRuns(own->serial)) {
        dropSink(*tap);
        m_connection->roundTrip();
        return kAudioHardwareRouteBusyError;
    }
    tapID = m_nextID++;
    const ObjectKey key{ObjectKey::Kind::tap, tapID};
    m_idsByKey[key] = tapID;
    m_keysByID[tapID] = key;
    tap->id = tapID;
    m_taps[tapID] = std::move(tap);
    // Before any stream is taken: nothing is lost if this process dies from now on. Without the program
    // (a build that lacks it) the route runs as it did before there was one.
    m_handback.start();
    beforeConfirming("createProcessTap");
    if (const int synced = m_connection->roundTrip(); synced < 0) {
        // A failed call leaves nothing behind: without this the streams would stay in a sink nobody reads.
        // The daemon applies the undo whenever it answers again.
        std::unique_ptr<Tap> unconfirmed = std::move(m_taps[tapID]);
        m_taps.erase(tapID);
        forget(key);
        putStreamsBack(*unconfirmed);
        dropSink(*unconfirmed);
        if (m_taps.empty()) {
            m_handback.finish();
        }
        return statusOf(synced);
    }
    // Which streams it leaves on another output (kAudioProcessPropertyOutputLeftAlone) comes with it.
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::setProcessTapDescription(AudioObjectID tapID, const TapDescription& description) {
    const auto found = m_taps.find(tapID);
    if (found == m_taps.end()) {
        return kAudioHardwareBadObjectError;
    }
    Tap& tap = *found->second;
    const TapDescription& current = tap.description;
    if (description.name != current.name || description.deviceUID != current.deviceUID ||
        description.muteBehavior != current.muteBehavior || description.isPrivate != current.isPrivate ||
        description.mixdown != current.mixdown || description.mono != current.mono) {
        return kAudioHardwareUnsupportedOperationError;
    }
    if (const OSStatus status = ensureConnected(); status != kAudioHardwareNoError) {
        return status;
    }
    tap.description = description;
    tap.listedPIDs.clear();
    for (const AudioObjectID process : description.processes) {
        if (const std::optional<ObjectKey> key = keyOf(process);
            key && key->kind == ObjectKey::Kind::process) {
            tap.listedPIDs.insert(static_cast<std::int32_t>(key->value));
        }
    }
    tap.excludedBinaries = {description.excludedBinaries.begin(), description.excludedBinaries.end()};
    reviewStreams(tap, SPA_ID_INVALID);
    return kAudioHardwareNoError;
}

// The session manager relinks the streams a tap let go of to their outputs on its own time, and a stream
// moved again while it is still being moved can end up linked but silent. So a tap waits, briefly, until
// each of its streams plays somewhere else and the graph has been quiet for a moment. A stream with nowhere
// to go (no other output) ends the wait by the timeout.
void PipeWireHardware::waitForStreamsToSettle(const Tap& tap, std::uint32_t sinkID) {
    constexpr double settleTimeoutSeconds = 1.0;
    constexpr auto quietPeriod = std::chrono::milliseconds(100);
    PipeWireConnection& connection = *tap.connection;
    const auto settled = [&] {
        for (const auto& [serial, moved] : tap.moved) {
            const GraphNode* node = connection.node(moved.nodeID);
            if (node == nullptr || node->serial != serial) {
                continue; // gone meanwhile
            }
            bool playsElsewhere = false;
            for (const auto& [linkID, link] : connection.links()) {
                playsElsewhere =
                    playsElsewhere || (link.outputNodeID == moved.nodeID && link.inputNodeID != sinkID);
            }
            if (!playsElsewhere) {
                return false;
            }
        }
        return std::chrono::steady_clock::now() - connection.lastGraphChange() >= quietPeriod;
    };
    connection.waitFor(settled, settleTimeoutSeconds);
}

void PipeWireHardware::putStreamsBack(Tap& tap) {
    PipeWireConnection& connection = *tap.connection;
    if (!connection.isConnected()) {
        return;
    }
    for (const auto& [serial, moved] : tap.moved) {
        const GraphNode* node = connection.node(moved.nodeID);
        if (node != nullptr && node->serial == serial) {
            putBack(tap, moved.nodeID, moved.previous);
        }
    }
}

void PipeWireHardware::dropSink(Tap& tap) {
    // The output drives its own graph again once nothing links it to the sink. Unlinked while the sink still
    // exists, that costs the output one cycle of silence; with the sink removed under it, two on 0.3.65
    // (measured with bench/route-glitches --switches).
    if (!tap.handbackLinks.empty() && tap.connection->isConnected()) {
        tap.handbackLinks.clear();
        tap.connection->roundTrip();
    }
    if (tap.proxy != nullptr) {
        tap.tracker.stop();
        pw_proxy_destroy(tap.proxy);
        tap.proxy = nullptr;
    }
    tap.handbackLinks.clear();
    tap.handbackFilter.reset();
}

OSStatus PipeWireHardware::destroyProcessTap(AudioObjectID tapID) {
    const auto found = m_taps.find(tapID);
    if (found == m_taps.end()) {
        return kAudioHardwareBadObjectError;
    }
    std::unique_ptr<Tap> tap = std::move(found->second);
    m_taps.erase(found);
    forget({ObjectKey::Kind::tap, tapID});
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    PipeWireConnection& connection = *tap->connection;
    const std::uint32_t sinkID = tap->tracker.boundID;
    // The capture sink, and the filter that plays it through, stay until the streams play elsewhere: the
    // session manager unlinks a stream from the sink before it links it to its output, so what is heard
    // moves from one path to the other without a cycle of both.
    putStreamsBack(*tap);
    int res = connection.isConnected() ? connection.roundTrip() : 0;
    // An entry the put-back skipped (its echo was still in flight) would keep naming the sink.
    if (res == 0 && tap->connection == m_connection) {
        clearStaleTargets();
        waitForStreamsToSettle(*tap, sinkID);
    }
    dropSink(*tap);
    if (res == 0 && connection.isConnected()) {
        // Let the daemon remove the sink before anything else happens.
        res = connection.roundTrip();
    }
    if (m_taps.empty()) {
        m_handback.finish();
    } else {
        recordHandback();
    }
    return res < 0 ? statusOf(res) : kAudioHardwareNoError;
}

// Aggregate devices
// -------------------------------------------------------------------------------------------------

void PipeWireHardware::relink(Aggregate& aggregate) {
    if (aggregate.connection != m_connection || !m_connection || !m_connection->isConnected()) {
        return;
    }
    const GraphNode* tapSink = m_connection->nodeNamed(aggregate.tapSinkName);
    const GraphNode* device = m_connection->sinkNamed(aggregate.deviceName);
    const std::uint32_t filterID = aggregate.filter ? aggregate.filter->nodeID() : SPA_ID_INVALID;
    if (tapSink == nullptr || device == nullptr || filterID == SPA_ID_INVALID) {
        aggregate.links.clear();
        return;
    }
    // The port of a channel. A channel whose port has not appeared yet is linked once it does: linking
    // another channel's port instead would leave a side silent.
    const auto byChannel = [](const std::vector<const GraphPort*>& ports, const std::string& channel) {
        for (const GraphPort* port : ports) {
            if (port->channel == channel) {
                return port;
            }
        }
        return static_cast<const GraphPort*>(nullptr);
    };
    const auto monitors = captureOutputsOf(*m_connection, tapSink->id);
    const auto filterInputs = m_connection->portsOf(filterID, true, false);
    const auto filterOutputs = m_connection->portsOf(filterID, false, false);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted; // output port, input port
    for (const std::string& channel : aggregate.filter->channels()) {
        const GraphPort* monitor = byChannel(monitors, channel);
        const GraphPort* input = byChannel(filterInputs, channel);
        if (monitor != nullptr && input != nullptr) {
            wanted.emplace_back(monitor->id, input->id);
        }
    }
    // The output side follows the device's ports as they are now. Two ports linked to one would be summed
    // by the server (+6 dB on a mono output), so a mono output gets the filter's one mono port. No ports
    // (in the middle of a profile switch): nothing to link until they come.
    if (const std::optional<OutputLayout> layout = layoutOfNode(*m_connection, device->id)) {
        if (!filterFits(*aggregate.filter, *layout)) {
            // The filter (and the capture sink) were built for another shape: the device as it is now needs
            // a new route.
            if (!aggregate.lost && aggregate.id != 0) {
                aggregate.lost = true;
                notify(aggregate.id, kAudioDevicePropertyDeviceIsAlive);
            }
        } else if (layout->shape == OutputLayout::Shape::mono) {
            if (filterOutputs.size() == 1) {
                wanted.emplace_back(filterOutputs.front()->id, layout->left);
            }
        } else if (layout->shape == OutputLayout::Shape::surround) {
            for (std::size_t i = 0; i < layout->channels.size(); ++i) {
                if (const GraphPort* output = byChannel(filterOutputs, layout->channels[i])) {
                    wanted.emplace_back(output->id, layout->ports[i]);
                }
            }
        } else {
            if (const GraphPort* left = byChannel(filterOutputs, "FL")) {
                wanted.emplace_back(left->id, layout->left);
            }
            if (const GraphPort* right = byChannel(filterOutputs, "FR")) {
                wanted.emplace_back(right->id, layout->right);
            }
        }
    }
    // Keep the links that still join wanted ports and still exist (or are still being made); working links
    // are never broken, so a change elsewhere in the graph is not heard.
    std::erase_if(aggregate.links, [&](const std::unique_ptr<LinkProxy>& link) {
        const bool isWanted = std::find(wanted.begin(), wanted.end(),
                                        std::make_pair(link->outputPort, link->inputPort)) != wanted.end();
        const bool gone = link->tracker.error != 0 || link->removed;
        return !isWanted || gone;
    });
    for (const auto& [outputPortID, inputPortID] : wanted) {
        const bool linked =
            std::any_of(aggregate.links.begin(), aggregate.links.end(), [&](const auto& link) {
                return link->outputPort == outputPortID && link->inputPort == inputPortID;
            });
        if (linked) {
            continue;
        }
        const GraphPort& output = m_connection->ports().at(outputPortID);
        const GraphPort& input = m_connection->ports().at(inputPortID);
        auto link = std::make_unique<LinkProxy>();
        link->outputPort = output.id;
        link->inputPort = input.id;
        const std::string outputNode = std::to_string(output.nodeID);
        const std::string outputPort = std::to_string(output.id);
        const std::string inputNode = std::to_string(input.nodeID);
        const std::string inputPort = std::to_string(input.id);
        // Passive: our own links never keep the graph running. With nothing playing into the capture sink the
        // filter and the output go idle and the session manager suspends the output, as it would without us;
        // a stream that starts makes the whole path runnable again in the same graph update.
        pw_properties* props = pw_properties_new(
            PW_KEY_LINK_OUTPUT_NODE, outputNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str(),
            PW_KEY_LINK_INPUT_NODE, inputNode.c_str(), PW_KEY_LINK_INPUT_PORT, inputPort.c_str(),
            PW_KEY_OBJECT_LINGER, "false", PW_KEY_LINK_PASSIVE, "true", nullptr);
        link->proxy = static_cast<pw_proxy*>(pw_core_create_object(
            m_connection->core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (link->proxy == nullptr) {
            continue;
        }
        link->tracker.follow(link->proxy);
        // A link the daemon refused (a port still settling) leaves its channel silent until the next change
        // in the graph; try again shortly instead.
        link->tracker.onError = [this] { scheduleRelinkRetry(); };
        aggregate.links.push_back(std::move(link));
    }
}

void PipeWireHardware::scheduleRelink() {
    if (m_relinkPosted || m_aggregates.empty()) {
        return;
    }
    m_relinkPosted = true;
    // On a later turn: not from inside the registry event, and once for a burst of port changes.
    std::weak_ptr<ListenerTable> alive = m_listeners;
    m_mainLoop.post([this, alive] {
        if (alive.expired()) {
            return;
        }
        m_relinkPosted = false;
        for (auto& [id, aggregate] : m_aggregates) {
            relink(*aggregate);
        }
    });
}

void PipeWireHardware::scheduleRelinkRetry() {
    if (m_relinkRetry) {
        return;
    }
    std::weak_ptr<ListenerTable> alive = m_listeners;
    m_relinkRetry = m_mainLoop.schedule(0.2, [this, alive] {
        if (alive.expired()) {
            return;
        }
        m_relinkRetry = CancelOperation{};
        scheduleRelink();
    });
}

void PipeWireHardware::scheduleStrayLinkCheck() {
    if (m_strayLinkCheck) {
        return;
    }
    // The session manager makes the new link before it removes the old one: give a move time to finish.
    constexpr double settleSeconds = 0.5;
    std::weak_ptr<ListenerTable> alive = m_listeners;
    m_strayLinkCheck = m_mainLoop.schedule(settleSeconds, [this, alive] {
        if (alive.expired()) {
            return;
        }
        m_strayLinkCheck = CancelOperation{};
        removeStrayLinks();
    });
}

void PipeWireHardware::removeStrayLinks() {
    if (!m_connection || !m_connection->isConnected()) {
        return;
    }
    std::vector<std::uint32_t> stray;
    for (const auto& [tapID, tap] : m_taps) {
        if (tap->connection != m_connection) {
            continue;
        }
        const GraphNode* sink = m_connection->nodeNamed(tap->sinkName);
        if (sink == nullptr) {
            continue;
        }
        for (const auto& [serial, moved] : tap->moved) {
            const GraphNode* stream = m_connection->node(moved.nodeID);
            if (stream == nullptr || stream->serial != serial) {
                continue;
            }
            bool captured = false;
            std::vector<std::uint32_t> elsewhere;
            for (const auto& [linkID, link] : m_connection->links()) {
                if (link.outputNodeID != moved.nodeID) {
                    continue;
                }
                if (link.inputNodeID == sink->id) {
                    captured = true;
                } else if (const GraphNode* input = m_connection->node(link.inputNodeID);
                           input != nullptr && isSink(*input)) {
                    elsewhere.push_back(linkID);
                }
            }
            // Only once the stream plays into the tap: until then the old links are all it has.
            if (captured) {
                stray.insert(stray.end(), elsewhere.begin(), elsewhere.end());
            }
        }
    }
    for (const std::uint32_t link : stray) {
        m_connection->destroyGlobal(link);
    }
}

OSStatus PipeWireHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                 AudioObjectID& deviceID) {
    if (const OSStatus status = ensureConnected(); status != kAudioHardwareNoError) {
        return status;
    }
    if (description.taps.empty()) {
        return kAudioHardwareIllegalOperationError;
    }
    const std::string& deviceUID = description.mainSubDeviceUID.empty() && !description.subDevices.empty()
                                       ? description.subDevices[0].uid
                                       : description.mainSubDeviceUID;
    const GraphNode* device = m_connection->sinkNamed(deviceUID);
    if (device == nullptr) {
        return kAudioHardwareBadDeviceError;
    }
    if (startsWith(device->name, aggregateUIDPrefix)) {
        // A capture sink of ours (this route's or another's): the route would play into itself.
        return kAudioDeviceUnsupportedFormatError;
    }
    const Tap* tap = nullptr;
    for (const auto& [id, candidate] : m_taps) {
        if (candidate->sinkName == description.taps[0].uid) {
            tap = candidate.get();
        }
    }
    if (tap == nullptr) {
        return kAudioHardwareBadObjectError;
    }
    // An output just plugged in may announce its ports a moment after the node; one that has none for a
    // second is not an output the route can play into, and waiting longer would only delay the error.
    constexpr double portWaitSeconds = 1.0;
    const std::string deviceName = device->name;
    std::optional<OutputLayout> layout;
    if (const int res = m_connection->waitFor(
            [&] {
                const GraphNode* output = m_connection->sinkNamed(deviceName);
                layout = output != nullptr ? layoutOfNode(*m_connection, output->id) : std::nullopt;
                return layout.has_value();
            },
            portWaitSeconds);
        res < 0 && res != -ETIMEDOUT) {
        return statusOf(res);
    }
    device = m_connection->sinkNamed(deviceName);
    if (device == nullptr) {
        return kAudioHardwareBadDeviceError;
    }
    if (!layout) {
        return kAudioDeviceUnsupportedFormatError;
    }
    auto aggregate = std::make_unique<Aggregate>();
    aggregate->description = description;
    aggregate->deviceName = device->name;
    aggregate->deviceSerial = device->serial;
    aggregate->tapSinkName = tap->sinkName;
    aggregate->connection = m_connection;
    aggregate->filter = std::make_unique<PipeWireRouteFilter>(m_connection, m_context);
    std::string nodeName = description.uid;
    if (!startsWith(nodeName, aggregateUIDPrefix)) {
        nodeName = std::string(aggregateUIDPrefix) + nodeName;
    }
    aggregate->filterNodeName = nodeName;
    const bool monoOutput = layout->shape == OutputLayout::Shape::mono;
    if (pipewire::routeChannelsFor(*layout) != tap->channels) {
        // The output changed its shape since the tap was made: its capture sink would fold or drop channels.
        return kAudioDeviceUnsupportedFormatError;
    }
    const std::vector<std::string> channels = tap->channels;
    const auto inputs = static_cast<std::uint32_t>(channels.size());
    const std::uint32_t outputs = monoOutput ? 1 : inputs;
    if (const int res =
            aggregate->filter->create(nodeName, description.name.empty() ? "Calmora" : description.name,
                                      m_options.nodeLatency, channels, monoOutput);
        res < 0) {
        return statusOf(res);
    }
    // Wait for every port the links need: the filter's own, the capture sink's monitors (WirePlumber
    // configures them) and the device's playback ports.
    PipeWireRouteFilter& filter = *aggregate->filter;
    const std::string tapSinkName = tap->sinkName;
    int res = m_connection->waitFor([&] {
        if (filter.error() != 0) {
            return true;
        }
        const std::uint32_t filterID = filter.nodeID();
        const GraphNode* sink = m_connection->nodeNamed(tapSinkName);
        const GraphNode* output = m_connection->sinkNamed(deviceName);
        return filterID != SPA_ID_INVALID && sink != nullptr && output != nullptr &&
               m_connection->portsOf(filterID, true, false).size() == inputs &&
               m_connection->portsOf(filterID, false, false).size() == outputs &&
               captureOutputsOf(*m_connection, sink->id).size() >= inputs &&
               !m_connection->portsOf(output->id, true, false).empty();
    });
    if (res == 0 && filter.error() != 0) {
        res = filter.error();
    }
    if (res < 0) {
        return statusOf(res);
    }
    relink(*aggregate);
    beforeConfirming("createAggregateDevice");
    Aggregate& made = *aggregate;
    res = m_connection->waitFor([&] {
        return std::all_of(made.links.begin(), made.links.end(), [](const std::unique_ptr<LinkProxy>& link) {
            return link->tracker.error != 0 || link->tracker.boundID != SPA_ID_INVALID;
        });
    });
    if (res == 0) {
        for (const auto& link : made.links) {
            if (link->tracker.error != 0) {
                res = link->tracker.error;
            }
        }
    }
    if (res == 0 && made.links.size() != inputs + outputs) {
        res = -EIO;
    }
    if (res < 0) {
        return statusOf(res);
    }
    deviceID = m_nextID++;
    const ObjectKey key{ObjectKey::Kind::aggregate, deviceID};
    m_idsByKey[key] = deviceID;
    m_keysByID[deviceID] = key;
    aggregate->id = deviceID;
    m_aggregates[deviceID] = std::move(aggregate);
    m_lastRates[deviceID] = nominalRateOfNode(device->id);
    // The tap levels what would play on the output its newest device plays: after a move of the route, a
    // stream sent to the new output is taken, one sent to the old output goes back there.
    for (auto& [id, candidate] : m_taps) {
        if (candidate->sinkName == made.tapSinkName && candidate->connection == m_connection &&
            candidate->outputName != deviceName) {
            candidate->outputName = deviceName;
            reviewStreams(*candidate, SPA_ID_INVALID);
        }
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

bool PipeWireHardware::tapPlayedElsewhere(const Aggregate& aggregate) const {
    return std::any_of(m_aggregates.begin(), m_aggregates.end(), [&](const auto& entry) {
        const Aggregate& other = *entry.second;
        return &other != &aggregate && other.tapSinkName == aggregate.tapSinkName &&
               other.connection == aggregate.connection;
    });
}

void PipeWireHardware::letGo(Aggregate& aggregate) {
    // While another device plays the tap (the route moving to another output), this one falls silent: the
    // streams are heard there, levelled, and never unprocessed here.
    if (tapPlayedElsewhere(aggregate)) {
        aggregate.filter->stop();
    } else {
        aggregate.filter->passThrough();
    }
}

OSStatus PipeWireHardware::destroyAggregateDevice(AudioObjectID deviceID) {
    const auto found = m_aggregates.find(deviceID);
    if (found == m_aggregates.end()) {
        return kAudioHardwareBadObjectError;
    }
    std::unique_ptr<Aggregate> aggregate = std::move(found->second);
    m_aggregates.erase(found);
    forget({ObjectKey::Kind::aggregate, deviceID});
    m_lastRates.erase(deviceID);
    const bool playedElsewhere = tapPlayedElsewhere(*aggregate);
    letGo(*aggregate);
    // While its tap still holds streams, the filter plays them through until the tap hands them back.
    Tap* tap = nullptr;
    for (const auto& [id, candidate] : m_taps) {
        if (candidate->sinkName == aggregate->tapSinkName && candidate->connection == aggregate->connection) {
            tap = candidate.get();
        }
    }
    if (tap != nullptr && !playedElsewhere && aggregate->connection->isConnected()) {
        tap->handbackLinks = std::move(aggregate->links);
        tap->handbackFilter = std::move(aggregate->filter);
    }
    aggregate->links.clear();
    aggregate->filter.reset();
    const std::shared_ptr<PipeWireConnection> connection = aggregate->connection;
    aggregate.reset();
    if (connection->isConnected()) {
        connection->roundTrip();
    }
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

// I/O procedures
// ----------------------------------------------------------------------------------------------------

OSStatus PipeWireHardware::createIOProcIDWithBlock(AudioObjectID device, RealtimeBlock block,
                                                   std::optional<AudioDeviceIOProcID>& procID) {
    const auto found = m_aggregates.find(device);
    if (found == m_aggregates.end()) {
        return keyOf(device) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
    }
    Aggregate& aggregate = *found->second;
    if (aggregate.procID || block.function == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    aggregate.filter->setBlock(std::move(block));
    aggregate.procID = m_nextProcID++;
    procID = aggregate.procID;
    return kAudioHardwareNoError;
}

PipeWireHardware::Aggregate*
PipeWireHardware::aggregateRunning(AudioObjectID device, AudioDeviceIOProcID procID, OSStatus& status) {
    const auto found = m_aggregates.find(device);
    if (found == m_aggregates.end()) {
        status = kAudioHardwareBadObjectError;
        return nullptr;
    }
    if (found->second->procID != procID) {
        status = kAudioHardwareIllegalOperationError;
        return nullptr;
    }
    return found->second.get();
}

OSStatus PipeWireHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    OSStatus status = kAudioHardwareNoError;
    Aggregate* const found = aggregateRunning(device, procID, status);
    if (found == nullptr) {
        return status;
    }
    Aggregate& aggregate = *found;
    letGo(aggregate);
    aggregate.filter->setBlock(RealtimeBlock{});
    aggregate.procID.reset();
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    OSStatus status = kAudioHardwareNoError;
    Aggregate* const found = aggregateRunning(device, procID, status);
    if (found == nullptr) {
        return status;
    }
    Aggregate& aggregate = *found;
    if (!aggregate.connection->isConnected()) {
        return kAudioHardwareNotRunningError;
    }
    if (const int res = aggregate.filter->start(); res < 0) {
        return statusOf(res);
    }
    beforeConfirming("startDevice");
    int res = aggregate.connection->roundTrip();
    if (res == 0 && aggregate.filter->error() != 0) {
        res = aggregate.filter->error();
    }
    if (res < 0) {
        // Not started after all: the block must not run once the daemon answers again.
        aggregate.filter->stop();
        return statusOf(res);
    }
    // The filter plays the sink on the output now: the streams move over as they would between two outputs,
    // within the graph the sink already drives.
    for (const auto& [id, tap] : m_taps) {
        if (tap->sinkName == aggregate.tapSinkName && tap->connection == aggregate.connection &&
            !tap->capturing) {
            tap->capturing = true;
            for (const auto& [nodeID, node] : m_connection->nodes()) {
                captureStream(*tap, nodeID);
            }
        }
    }
    return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    OSStatus status = kAudioHardwareNoError;
    Aggregate* const found = aggregateRunning(device, procID, status);
    if (found == nullptr) {
        return status;
    }
    // The streams the tap holds stay heard, unprocessed, until the tap hands them back.
    letGo(*found);
    return kAudioHardwareNoError;
}

} // namespace calmora
