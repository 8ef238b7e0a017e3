/*
 * Keeps a local copy of the PipeWire graph and tells its owner of changes through m_onEvent.
 * connect() opens the core and registry; each announced global goes through addGlobal into a map,
 * and sinks, streams, clients and metadata are also bound for details the registry lacks. Their
 * callbacks end in nodeInfo, nodeParam, streamInfo, clientInfo and metadataProperty, which update
 * the maps before they emit. Everything runs from iterations of m_loop, so waiting means turning
 * that loop in waitFor. Sequence numbers from pw_core_sync mark when earlier requests have been
 * answered.
 */
#include "PipeWireConnection.h"

#include "ApplicationIdentity.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <spa/param/audio/format.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>
#include <string_view>

namespace calmora::pipewire {
namespace {

// Accepts a missing dictionary as well as a missing key, both giving null, so that text() and
// unsignedOf() can take the result as it comes and supply their defaults.
const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

std::string text(const char* value) {
    return value != nullptr ? std::string(value) : std::string();
}

// Takes the number only if the whole text was consumed without overflow: "48000" gives 48000,
// while "48k", an empty text or null give the fallback. errno is cleared first because strtoull
// sets it on overflow but leaves an older error standing on success.
std::uint64_t unsignedOf(const char* value, std::uint64_t fallback) {
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    return (errno == 0 && end != nullptr && *end == '\0') ? parsed : fallback;
}

} // namespace

// Reads the string under the top-level key "name", as in {"name":"some_sink"}, which gives
// some_sink. Null, text that is not an object, a missing name and a name that is no string all
// give an empty result, so callers read empty as "no sink named".
std::string nameFromJSON(const char* json) {
    if (json == nullptr) {
        return {};
    }
    spa_json outer;
    spa_json object;
    spa_json_init(&outer, json, std::strlen(json));
    if (spa_json_enter_object(&outer, &object) <= 0) {
        return {};
    }
    char key[256];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        const char* value = nullptr;
        const int length = spa_json_next(&object, &value);
        if (length <= 0) {
            break;
        }
        if (std::strcmp(key, "name") == 0 && spa_json_is_string(value, length)) {
            // The raw token still has its quotes and escapes, so its length plus a terminator is
            // room enough for the decoded name. The resize further down cuts the string at that
            // terminator; without it the unused zero bytes would stay part of the name and
            // comparisons would fail.
            std::string name(static_cast<std::size_t>(length) + 1, '\0');
            if (spa_json_parse_stringn(value, length, name.data(), static_cast<int>(name.size())) <= 0) {
                return {};
            }
            name.resize(std::strlen(name.c_str()));
            return name;
        }
        // Walks past a nested object or array, so that the next string read is again a key of the
        // outer object. In {"a":{"name":"x"},"name":"y"} the answer is y.
        if (spa_json_is_container(value, length)) {
            spa_json_container_len(&object, value, length);
        }
    }
    return {};
}

// An Audio/Sink node bound for its parameters. Parameter results are collected as `pending` and published
// together at the reply to the round trip that follows the enumeration, so a re-read never shows a
// half-updated node.
struct PipeWireConnection::BoundNode {
    // Back pointer for the C callbacks, which receive this record as their data and must find the
    // connection from it.
    PipeWireConnection* owner = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    // Accumulated by pw_node_info_update and owned here, so it is released with pw_node_info_free
    // wherever the record is dropped. It stays null until the first info event, and for a stream,
    // whose callback does not keep the info.
    pw_node_info* info = nullptr;
    // Sequence number of the sync whose reply publishes `pending`; -1 means no read is under way.
    // A later sync overwrites it, so the reply to an earlier one no longer matches and publishes
    // nothing.
    int pendingSeq = -1;
    GraphNode pending; // only the parameter fields are used
    // What we set while a read of the volumes was under way: that read was answered from before the set,
    // so these win when it is published. Cleared once the volumes are read again after the set.
    std::optional<std::vector<float>> setVolumes;
    // Empty means no mute was set during the read, which differs from a mute set to false.
    std::optional<bool> setMuted;
    bool stream = false; // a playback stream, bound only for its properties
};

// A client bound for its properties, which name its program.
struct PipeWireConnection::BoundClient {
    PipeWireConnection* owner = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
};

// The bound "default" or "settings" metadata object. The name is kept because both share one
// property callback, which tells by it how to read a key, and because removeGlobal looks for a
// successor of the same name.
struct PipeWireConnection::BoundMetadata {
    PipeWireConnection* owner = nullptr;
    std::uint32_t id = 0;
    std::string name;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
};

// Only stores the context and loop, which the destructor leaves alone: the caller must keep both
// alive for as long as this object exists. Nothing reaches the server before connect().
PipeWireConnection::PipeWireConnection(pw_context* context, pw_loop* loop, double timeoutSeconds)
    : m_context(context), m_loop(loop), m_timeoutSeconds(timeoutSeconds) {}

// Clears the callback first, so that nothing emitted during teardown reaches an owner that may be
// going away itself. Each listener is unhooked before its proxy is destroyed, because the hook
// lives inside the record about to be freed. The bound objects and the registry go before the
// core, since disconnecting the core ends the connection their proxies belong to.
PipeWireConnection::~PipeWireConnection() {
    m_onEvent = nullptr;
    for (auto& [id, bound] : m_boundNodes) {
        spa_hook_remove(&bound->listener);
        pw_proxy_destroy(bound->proxy);
        if (bound->info != nullptr) {
            pw_node_info_free(bound->info);
        }
    }
    m_boundNodes.clear();
    for (auto& [id, bound] : m_boundClients) {
        spa_hook_remove(&bound->listener);
        pw_proxy_destroy(bound->proxy);
    }
    m_boundClients.clear();
    for (auto* metadata : {&m_defaultMetadata, &m_settingsMetadata}) {
        if (*metadata) {
            spa_hook_remove(&(*metadata)->listener);
            pw_proxy_destroy((*metadata)->proxy);
            metadata->reset();
        }
    }
    if (m_registry != nullptr) {
        spa_hook_remove(&m_registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_registry));
    }
    if (m_core != nullptr) {
        spa_hook_remove(&m_coreListener);
        pw_core_disconnect(m_core);
    }
}

// Returns 0 or a negative errno, and may be called once per object. On failure the members made so
// far stay in place and the destructor releases them. After success the maps already hold the
// graph as the two round trips found it, and events were emitted on the way if a callback was set.
int PipeWireConnection::connect() {
    assert(m_core == nullptr);
    pw_properties* props =
        pw_properties_new(PW_KEY_APP_NAME, "Calmora", PW_KEY_APP_ID, "org.calmora.Calmora", nullptr);
    m_core = pw_context_connect(m_context, props, 0);
    if (m_core == nullptr) {
        // A null core says only that connecting failed; the reason is in errno. If that is 0, a
        // refused connection is reported, since returning -0 would look like success to the
        // caller.
        return errno != 0 ? -errno : -ECONNREFUSED;
    }
    // The listener keeps a pointer to this table rather than a copy, so it has to outlive the
    // connection; one static table serves every instance. The zeroed struct leaves the callbacks
    // not named here null, which PipeWire skips.
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = &PipeWireConnection::onCoreDone;
        events.error = &PipeWireConnection::onCoreError;
        return events;
    }();
    pw_core_add_listener(m_core, &m_coreListener, &coreEvents, this);

    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = &PipeWireConnection::onGlobal;
        events.global_remove = &PipeWireConnection::onGlobalRemove;
        return events;
    }();
    m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
    if (m_registry == nullptr) {
        return -ENOMEM;
    }
    pw_registry_add_listener(m_registry, &m_registryListener, &registryEvents, this);

    // First the globals (binding sinks and metadata on the way), then what the bound objects report.
    if (const int res = roundTrip(); res < 0) {
        return res;
    }
    if (const int res = roundTrip(); res < 0) {
        return res;
    }
    // PipeWire 0.3 refuses a client it does not allow outright. From 1.0 on the session manager decides
    // instead, and a sandboxed client is let in with read and execute only: it sees the graph but can move no
    // stream. Either way the route cannot be made, and the user has to grant the same permission.
    if (m_defaultMetadataPermissions != PW_PERM_INVALID && !PW_PERM_IS_W(m_defaultMetadataPermissions)) {
        return -EACCES;
    }
    return 0;
}

// Handles the reply to every pw_core_sync made here. It records the number for roundTrip,
// announces a replaced default metadata object once its entries are in, and publishes the
// parameters of each node whose read ends with this reply.
void PipeWireConnection::onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<PipeWireConnection*>(data);
    assert(self != nullptr);
    if (id != PW_ID_CORE) {
        return;
    }
    self->m_lastDoneSeq = seq;
    // Cleared before the event goes out, so one replacement is announced once even if the handler
    // runs the loop again.
    if (self->m_replacedMetadataSeq == seq) {
        self->m_replacedMetadataSeq = -1;
        GraphEvent event;
        event.kind = GraphEvent::Kind::defaultMetadataReplaced;
        self->emit(event);
    }
    for (auto& [nodeID, bound] : self->m_boundNodes) {
        if (bound->pendingSeq != seq) {
            continue;
        }
        bound->pendingSeq = -1;
        const auto found = self->m_nodes.find(nodeID);
        if (found == self->m_nodes.end()) {
            continue;
        }
        GraphNode& node = found->second;
        // Example: a read is under way that will answer 0.5, and setNodeProps writes 0.8
        // meanwhile. The reply brings 0.5 into `pending`, but 0.8 replaces it here, so the
        // published volume does not jump back.
        if (bound->setVolumes) {
            bound->pending.channelVolumes = *bound->setVolumes;
        }
        if (bound->setMuted) {
            bound->pending.muted = bound->setMuted;
        }
        bound->setVolumes.reset();
        bound->setMuted.reset();
        // Compared before the fields are copied, or no difference would be left to find. The first
        // read counts as a change even if every value equals its default, because it turns
        // paramsKnown on.
        const bool changed = !node.paramsKnown || node.hasVolume != bound->pending.hasVolume ||
                             node.volumeWritable != bound->pending.volumeWritable ||
                             node.channelVolumes != bound->pending.channelVolumes ||
                             node.muted != bound->pending.muted ||
                             node.formatRate != bound->pending.formatRate;
        node.paramsKnown = true;
        node.hasVolume = bound->pending.hasVolume;
        node.volumeWritable = bound->pending.volumeWritable;
        node.channelVolumes = bound->pending.channelVolumes;
        node.muted = bound->pending.muted;
        node.formatRate = bound->pending.formatRate;
        if (changed) {
            GraphEvent event;
            event.kind = GraphEvent::Kind::nodeParamsChanged;
            event.id = nodeID;
            self->emit(event);
        }
    }
}

void PipeWireConnection::onCoreError(void* data, std::uint32_t id, int /*seq*/, int res,
                                     const char* /*message*/) {
    auto* self = static_cast<PipeWireConnection*>(data);
    assert(self != nullptr);
    if (id != PW_ID_CORE) {
        return; // errors of objects we made reach their own proxies
    }
    // The daemon refusing us (access denied) or the connection breaking (reported as -EPIPE) ends the
    // connection. Other errors on the core are about one request, such as a message that crossed the
    // removal of an object of ours ("unknown resource"), and leave the connection as it is.
    if (res != -EPIPE && res != -EACCES && res != -EPERM) {
        return;
    }
    // Stored before the event and before any waiter looks, so that waitFor returns the daemon's
    // own reason, such as -EACCES, rather than its general -EPIPE.
    self->m_coreError = res;
    self->markDisconnected();
}

// Emits the event once however many errors follow. The flag is set first, so a handler that gets
// here again through another error finds it set and returns.
void PipeWireConnection::markDisconnected() {
    if (m_disconnected) {
        return;
    }
    m_disconnected = true;
    GraphEvent event;
    event.kind = GraphEvent::Kind::disconnected;
    emit(event);
}

// Calls the owner directly, inside the PipeWire callback or method that noticed the change.
// Callers therefore finish updating the maps first, and a handler that looks up the event's id
// sees the new state.
void PipeWireConnection::emit(const GraphEvent& event) {
    if (m_onEvent) {
        m_onEvent(event);
    }
}

// Notes what this client may do with the "default" metadata object before passing the global on.
// The permissions come only with this announcement, and connect() needs them after its round trips
// to tell a read-only client from one that can move streams.
void PipeWireConnection::onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                                  std::uint32_t version, const spa_dict* props) {
    auto* self = static_cast<PipeWireConnection*>(data);
    assert(self != nullptr);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 &&
        text(lookup(props, PW_KEY_METADATA_NAME)) == "default") {
        self->m_defaultMetadataPermissions = permissions;
    }
    self->addGlobal(id, type, version, props);
}

void PipeWireConnection::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireConnection*>(data);
    assert(self != nullptr);
    self->removeGlobal(id);
}

// Files a new global by its interface type; types not listed here leave no entry. Each branch
// stores its entry and starts any binding before it emits, so a handler can look the object up at
// once. Details that come from a binding arrive later, with events of their own.
void PipeWireConnection::addGlobal(std::uint32_t id, const char* type, std::uint32_t /*version*/,
                                   const spa_dict* props) {
    m_lastGraphChange = std::chrono::steady_clock::now();
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        GraphNode node;
        node.id = id;
        // The serial is what tells two objects apart that had the same id one after the other.
        // Without one the id stands in, so the field always holds a number.
        node.serial = unsignedOf(lookup(props, PW_KEY_OBJECT_SERIAL), id);
        node.name = text(lookup(props, PW_KEY_NODE_NAME));
        node.description = text(lookup(props, PW_KEY_NODE_DESCRIPTION));
        node.mediaClass = text(lookup(props, PW_KEY_MEDIA_CLASS));
        node.clientID =
            static_cast<std::uint32_t>(unsignedOf(lookup(props, PW_KEY_CLIENT_ID), SPA_ID_INVALID));
        // Sinks for their parameters; our own kind of node also for its properties, which say whether it is
        // a route's capture sink (the registry does not carry them).
        const bool bind =
            node.mediaClass == "Audio/Sink" ||
            std::string_view(node.name).substr(0, aggregateUIDPrefix.size()) == aggregateUIDPrefix;
        const bool isStream = node.mediaClass == "Stream/Output/Audio";
        // The move empties `node`, so the tests on its name and media class are made before it.
        // The entry must also be in the map before any info arrives, since streamInfo and nodeInfo
        // find it there by id.
        m_nodes[id] = std::move(node);
        if (bind) {
            bindSink(id);
        } else if (isStream) {
            bindStream(id);
        }
        GraphEvent event;
        event.kind = GraphEvent::Kind::nodeAdded;
        event.id = id;
        emit(event);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        GraphPort port;
        port.id = id;
        port.nodeID = static_cast<std::uint32_t>(unsignedOf(lookup(props, PW_KEY_NODE_ID), SPA_ID_INVALID));
        const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
        port.isInput = direction != nullptr && std::strcmp(direction, "in") == 0;
        const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
        // Monitor ports carry a copy of what a sink plays. The flag lets portsOf keep them apart
        // from the ports of the same direction that are a node's own.
        port.isMonitor = monitor != nullptr && std::strcmp(monitor, "true") == 0;
        port.name = text(lookup(props, PW_KEY_PORT_NAME));
        port.channel = text(lookup(props, PW_KEY_AUDIO_CHANNEL));
        port.index = static_cast<std::uint32_t>(unsignedOf(lookup(props, PW_KEY_PORT_ID), 0));
        m_ports[id] = std::move(port);
        GraphEvent event;
        event.kind = GraphEvent::Kind::portAdded;
        event.id = id;
        emit(event);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        GraphClient client;
        client.id = id;
        client.serial = unsignedOf(lookup(props, PW_KEY_OBJECT_SERIAL), id);
        // The process id the daemon took from the socket is preferred; the one the client states
        // about itself is used only when that is absent. With neither, the pid is 0.
        const char* pid = lookup(props, PW_KEY_SEC_PID);
        if (pid == nullptr) {
            pid = lookup(props, PW_KEY_APP_PROCESS_ID);
        }
        client.pid = static_cast<std::int32_t>(unsignedOf(pid, 0));
        // Holds until the client's properties arrive; clientInfo may then name another process for
        // a client that speaks through the PulseAudio server.
        client.programPID = client.pid;
        m_clients[id] = client;
        bindClient(id);
        GraphEvent event;
        event.kind = GraphEvent::Kind::clientAdded;
        event.id = id;
        emit(event);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        GraphLink link;
        link.outputNodeID =
            static_cast<std::uint32_t>(unsignedOf(lookup(props, PW_KEY_LINK_OUTPUT_NODE), SPA_ID_INVALID));
        link.inputNodeID =
            static_cast<std::uint32_t>(unsignedOf(lookup(props, PW_KEY_LINK_INPUT_NODE), SPA_ID_INVALID));
        m_links[id] = link;
        GraphEvent event;
        event.kind = GraphEvent::Kind::linkAdded;
        event.id = id;
        emit(event);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const std::string name = text(lookup(props, PW_KEY_METADATA_NAME));
        // Every metadata object is remembered, also those not bound, so that removeGlobal can find
        // a second one of the same name when the bound one leaves.
        m_metadataGlobals[id] = name;
        if (name == "default" || name == "settings") {
            bindMetadata(id, name);
        }
    }
}

// Undoes addGlobal. The id is looked up in one map after another, since a removal names no type,
// and ids of unknown objects fall through without an event. Entries are erased before the event,
// so a handler that looks up the id no longer finds it; for nodes and clients the event carries
// the last known state instead.
void PipeWireConnection::removeGlobal(std::uint32_t id) {
    m_lastGraphChange = std::chrono::steady_clock::now();
    // The binding goes first: its listener hook sits in the record, and its callbacks look up the
    // node entry erased below. The proxy must be destroyed before the record that holds it is
    // freed.
    if (const auto bound = m_boundNodes.find(id); bound != m_boundNodes.end()) {
        spa_hook_remove(&bound->second->listener);
        pw_proxy_destroy(bound->second->proxy);
        if (bound->second->info != nullptr) {
            pw_node_info_free(bound->second->info);
        }
        m_boundNodes.erase(bound);
    }
    if (const auto found = m_nodes.find(id); found != m_nodes.end()) {
        GraphEvent event;
        event.kind = GraphEvent::Kind::nodeRemoved;
        event.id = id;
        event.node = std::move(found->second);
        m_nodes.erase(found);
        emit(event);
    } else if (const auto port = m_ports.find(id); port != m_ports.end()) {
        m_ports.erase(port);
        GraphEvent event;
        event.kind = GraphEvent::Kind::portRemoved;
        event.id = id;
        emit(event);
    } else if (const auto client = m_clients.find(id); client != m_clients.end()) {
        // Not every client has a binding, because bindClient stores none when the bind fails.
        if (const auto bound = m_boundClients.find(id); bound != m_boundClients.end()) {
            spa_hook_remove(&bound->second->listener);
            pw_proxy_destroy(bound->second->proxy);
            m_boundClients.erase(bound);
        }
        GraphEvent event;
        event.kind = GraphEvent::Kind::clientRemoved;
        event.id = id;
        event.client = client->second;
        m_clients.erase(client);
        emit(event);
    } else if (const auto link = m_links.find(id); link != m_links.end()) {
        m_links.erase(link);
        GraphEvent event;
        event.kind = GraphEvent::Kind::linkRemoved;
        event.id = id;
        emit(event);
    } else if (m_metadataGlobals.erase(id) > 0) {
        for (auto* metadata : {&m_defaultMetadata, &m_settingsMetadata}) {
            if (!*metadata || (*metadata)->id != id) {
                continue;
            }
            // Copied because reset() frees the record that owns the name, and the name is still
            // needed to choose a successor.
            const std::string name = (*metadata)->name;
            spa_hook_remove(&(*metadata)->listener);
            pw_proxy_destroy((*metadata)->proxy);
            metadata->reset();
            if (name == "default") {
                forgetDefaultMetadata();
            }
            // Another object of that name (the session manager's new one, made before the old one left)
            // takes over.
            for (const auto& [otherID, otherName] : m_metadataGlobals) {
                // The object being removed was erased from m_metadataGlobals above, so it cannot
                // be chosen again. The slot is empty by now, which bindMetadata requires, and one
                // match is enough.
                if (otherName == name) {
                    bindMetadata(otherID, name);
                    break;
                }
            }
        }
    }
    // A target entry whose subject vanished is removed by the metadata itself, with an event.
}

// Binds a node for its info and parameters, and starts the first read of Props and Format. Used
// for sinks and for nodes with the route's own name prefix. If the bind fails no record is kept;
// the node stays in m_nodes with paramsKnown unset by this path, and setNodeProps answers -ENOENT
// for it.
void PipeWireConnection::bindSink(std::uint32_t id) {
    auto bound = std::make_unique<BoundNode>();
    bound->owner = this;
    bound->id = id;
    bound->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(m_registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (bound->proxy == nullptr) {
        return;
    }
    static const pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = [](void* data, const pw_node_info* info) {
            auto* node = static_cast<BoundNode*>(data);
            assert(node != nullptr);
            node->owner->nodeInfo(*node, info);
        };
        events.param = [](void* data, int /*seq*/, std::uint32_t paramID, std::uint32_t /*index*/,
                          std::uint32_t /*next*/, const spa_pod* param) {
            auto* node = static_cast<BoundNode*>(data);
            assert(node != nullptr);
            node->owner->nodeParam(*node, paramID, param);
        };
        return events;
    }();
    // The listener is given the record's heap address. Moving the unique_ptr into the map moves
    // only the pointer, so that address stays valid until the record is erased.
    pw_proxy_add_object_listener(bound->proxy, &bound->listener, &nodeEvents, bound.get());
    BoundNode& node = *bound;
    m_boundNodes[id] = std::move(bound);
    // The first info event lists the parameters; this reads them at once as well.
    auto* proxy = reinterpret_cast<pw_node*>(node.proxy);
    pw_node_enum_params(proxy, 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
    pw_node_enum_params(proxy, 0, SPA_PARAM_Format, 0, UINT32_MAX, nullptr);
    // Must come after both requests. The server answers in order, so the done event with this
    // number arrives when all parameters of the two reads have been delivered, and onCoreDone can
    // publish them together.
    node.pendingSeq = pw_core_sync(m_core, PW_ID_CORE, 0);
}

// Binds a playback stream for its info events alone. No parameters are read and no sync is sent,
// so pendingSeq stays -1 and onCoreDone passes the record over.
void PipeWireConnection::bindStream(std::uint32_t id) {
    auto bound = std::make_unique<BoundNode>();
    bound->owner = this;
    bound->id = id;
    bound->stream = true;
    bound->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(m_registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (bound->proxy == nullptr) {
        return;
    }
    static const pw_node_events nodeEvents = [] {
        pw_node_events events{};
        events.version = PW_VERSION_NODE_EVENTS;
        events.info = [](void* data, const pw_node_info* info) {
            auto* node = static_cast<BoundNode*>(data);
            assert(node != nullptr);
            node->owner->streamInfo(*node, info);
        };
        return events;
    }();
    pw_proxy_add_object_listener(bound->proxy, &bound->listener, &nodeEvents, bound.get());
    m_boundNodes[id] = std::move(bound);
}

// Takes the targets a stream asks for in its own properties, which are separate from the entries
// the metadata holds for it in m_targets and m_nodeTargets. An update without the property bit
// keeps the old values. The first info is reported even if both targets are empty, because from
// then on the owner knows that the stream names none.
void PipeWireConnection::streamInfo(BoundNode& bound, const pw_node_info* info) {
    const auto found = m_nodes.find(bound.id);
    if (found == m_nodes.end() || info == nullptr) {
        return;
    }
    GraphNode& node = found->second;
    std::string targetObject = node.targetObject;
    std::string nodeTarget = node.nodeTarget;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
        targetObject = text(lookup(info->props, PW_KEY_TARGET_OBJECT));
        nodeTarget = text(lookup(info->props, "node.target"));
    }
    if (node.propsKnown && targetObject == node.targetObject && nodeTarget == node.nodeTarget) {
        return;
    }
    node.propsKnown = true;
    node.targetObject = std::move(targetObject);
    node.nodeTarget = std::move(nodeTarget);
    GraphEvent event;
    event.kind = GraphEvent::Kind::streamPropsChanged;
    event.id = bound.id;
    emit(event);
}

// Run when the bound "default" object disappears, before a successor is bound. The dropped targets
// cause no events one by one; the default sink causes one if a name was known. When a new object
// takes over, defaultMetadataReplaced follows after its entries.
void PipeWireConnection::forgetDefaultMetadata() {
    // What the old object held is no longer true of anything: a copy kept would name targets and a
    // default output nobody set in the new one.
    m_targets.clear();
    m_nodeTargets.clear();
    if (!m_defaultSinkName.empty()) {
        m_defaultSinkName.clear();
        GraphEvent event;
        event.kind = GraphEvent::Kind::defaultSinkChanged;
        emit(event);
    }
}

// Binds a client for its properties, which the registry announcement gives only in part. The
// callback passes on the id rather than the record, as clientInfo needs nothing from the binding
// but the map key.
void PipeWireConnection::bindClient(std::uint32_t id) {
    auto bound = std::make_unique<BoundClient>();
    bound->owner = this;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(m_registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (bound->proxy == nullptr) {
        return;
    }
    static const pw_client_events clientEvents = [] {
        pw_client_events events{};
        events.version = PW_VERSION_CLIENT_EVENTS;
        events.info = [](void* data, const pw_client_info* info) {
            auto* client = static_cast<BoundClient*>(data);
            assert(client != nullptr);
            client->owner->clientInfo(client->id, info);
        };
        return events;
    }();
    pw_proxy_add_object_listener(bound->proxy, &bound->listener, &clientEvents, bound.get());
    m_boundClients[id] = std::move(bound);
}

// Refreshes what identifies the program behind a client. New values are gathered in locals and
// compared before anything is stored, so an update that changes nothing relevant emits no event;
// the first one is always reported, since it sets infoKnown.
void PipeWireConnection::clientInfo(std::uint32_t id, const pw_client_info* info) {
    const auto found = m_clients.find(id);
    if (found == m_clients.end() || info == nullptr) {
        return;
    }
    GraphClient& client = found->second;
    std::string binary = client.binary;
    std::string applicationName = client.applicationName;
    std::int32_t programPID = client.programPID;
    bool jack = client.jack;
    if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
        binary = text(lookup(info->props, PW_KEY_APP_PROCESS_BINARY));
        applicationName = text(lookup(info->props, PW_KEY_APP_NAME));
        const std::string api = text(lookup(info->props, PW_KEY_CLIENT_API));
        // Starts again from the connection's own pid, so that an earlier declared value does not
        // linger when the properties no longer support it.
        programPID = client.pid;
        // A PulseAudio program reaches PipeWire through the pipewire-pulse server, so the pid of
        // the connection is the server's and the declared one names the program. A connection with
        // pid 900 that declares 4321 gets programPID 4321; a missing, zero or too large value
        // leaves 900.
        if (api == "pipewire-pulse") {
            const std::uint64_t declared = unsignedOf(lookup(info->props, PW_KEY_APP_PROCESS_ID), 0);
            if (declared > 0 && declared <= static_cast<std::uint64_t>(INT32_MAX)) {
                programPID = static_cast<std::int32_t>(declared);
            }
        }
        jack = api == "jack";
    }
    if (client.infoKnown && binary == client.binary && applicationName == client.applicationName &&
        programPID == client.programPID && jack == client.jack) {
        return;
    }
    client.infoKnown = true;
    client.binary = std::move(binary);
    client.applicationName = std::move(applicationName);
    client.programPID = programPID;
    client.jack = jack;
    GraphEvent event;
    event.kind = GraphEvent::Kind::clientInfoChanged;
    event.id = id;
    emit(event);
}

// Merges an info update into the kept copy and follows three parts of it: the route owner, the
// running state and the parameter list. Parameters whose flags changed are read again, and a sync
// after the requests decides when the results are published.
void PipeWireConnection::nodeInfo(BoundNode& bound, const pw_node_info* update) {
    bound.info = pw_node_info_update(bound.info, update);
    pw_node_info* info = bound.info;
    if ((update->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
        if (const auto found = m_nodes.find(bound.id); found != m_nodes.end()) {
            // A node without the key gives 0, meaning no route owns it. A value too large for a
            // signed 32-bit pid also becomes 0, as the cast could otherwise produce some other
            // process id.
            const std::uint64_t owner = unsignedOf(lookup(info->props, routeOwnerKey), 0);
            found->second.routeOwnerPID =
                owner <= static_cast<std::uint64_t>(INT32_MAX) ? static_cast<std::int32_t>(owner) : 0;
        }
    }
    if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) {
        if (const auto found = m_nodes.find(bound.id); found != m_nodes.end()) {
            const bool running = info->state == PW_NODE_STATE_RUNNING;
            // The state is published at once, without waiting for a sync, because it comes
            // complete in the info event. It shares the event kind of the parameters, so a handler
            // has to look at the node to see which of them changed.
            if (found->second.running != running) {
                found->second.running = running;
                GraphEvent event;
                event.kind = GraphEvent::Kind::nodeParamsChanged;
                event.id = bound.id;
                emit(event);
            }
        }
    }
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) == 0) {
        return;
    }
    bool refresh = false;
    // With a read already under way `pending` holds its partial results, so it is not seeded
    // again.
    if (bound.pendingSeq < 0) {
        // Start from what is published; only the parameters read again change.
        if (const GraphNode* node = this->node(bound.id)) {
            bound.pending.hasVolume = node->hasVolume;
            bound.pending.channelVolumes = node->channelVolumes;
            bound.pending.muted = node->muted;
            bound.pending.formatRate = node->formatRate;
            bound.pending.volumeWritable = node->volumeWritable;
        }
    }
    for (std::uint32_t i = 0; i < info->n_params; ++i) {
        spa_param_info& param = info->params[i];
        if (param.id == SPA_PARAM_Props) {
            bound.pending.volumeWritable = (param.flags & SPA_PARAM_INFO_WRITE) != 0;
        }
        // pw_node_info_update marks in `user` the entries whose flags differ from the copy before,
        // and servers toggle a flag bit when a value changes. Zero thus means nothing new;
        // clearing the mark below keeps the same change from being read twice.
        if (param.user == 0) {
            continue;
        }
        param.user = 0;
        if (param.id != SPA_PARAM_Props && param.id != SPA_PARAM_Format) {
            continue;
        }
        // The old values are cleared before the read because an answer may leave some of them out.
        // A volume that the node no longer reports then disappears instead of surviving from the
        // earlier read.
        if (param.id == SPA_PARAM_Props) {
            bound.pending.hasVolume = false;
            bound.pending.channelVolumes.clear();
            bound.pending.muted.reset();
            // Asked for after our last set: the answer includes it.
            bound.setVolumes.reset();
            bound.setMuted.reset();
        } else {
            bound.pending.formatRate = 0;
        }
        // A parameter that cannot be read is not asked for, and its cleared fields are published
        // as they are: no volume, or a rate of 0.
        if ((param.flags & SPA_PARAM_INFO_READ) != 0) {
            pw_node_enum_params(reinterpret_cast<pw_node*>(bound.proxy), 0, param.id, 0, UINT32_MAX, nullptr);
        }
        refresh = true;
    }
    // Without a read under way the sync is sent even if no value was asked for, since
    // volumeWritable may have changed in `pending`. If one is under way and nothing was refreshed,
    // its own reply will publish the flag.
    if (refresh || bound.pendingSeq < 0) {
        bound.pendingSeq = pw_core_sync(m_core, PW_ID_CORE, 0);
    }
}

// Collects one answer of an enumeration into `pending`; nothing is visible to the owner until
// onCoreDone copies it. Properties that are absent or of the wrong type leave the field as
// nodeInfo prepared it.
void PipeWireConnection::nodeParam(BoundNode& bound, std::uint32_t paramID, const spa_pod* param) {
    if (param == nullptr || !spa_pod_is_object(param)) {
        return;
    }
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    if (paramID == SPA_PARAM_Props) {
        SPA_POD_OBJECT_FOREACH(object, prop) {
            if (prop->key == SPA_PROP_channelVolumes) {
                float volumes[SPA_AUDIO_MAX_CHANNELS];
                // Copies at most as many floats as the array holds and returns how many were
                // copied; 0 covers an empty array and one of another element type. Only a count
                // above zero marks the node as having a volume.
                const std::uint32_t count =
                    spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, SPA_AUDIO_MAX_CHANNELS);
                if (count > 0) {
                    bound.pending.hasVolume = true;
                    bound.pending.channelVolumes.assign(volumes, volumes + count);
                }
            } else if (prop->key == SPA_PROP_mute) {
                bool muted = false;
                if (spa_pod_get_bool(&prop->value, &muted) == 0) {
                    bound.pending.muted = muted;
                }
            }
        }
    } else if (paramID == SPA_PARAM_Format) {
        SPA_POD_OBJECT_FOREACH(object, prop) {
            std::int32_t rate = 0;
            // A format may state its rate as something other than one plain integer, in which case
            // the read fails and the rate stays as it was.
            if (prop->key == SPA_FORMAT_AUDIO_rate && spa_pod_get_int(&prop->value, &rate) == 0 && rate > 0) {
                bound.pending.formatRate = static_cast<std::uint32_t>(rate);
            }
        }
    }
}

// Writes the volumes, the mute or both to a bound node; a part left empty is not put into the
// message, so the node keeps it. Returns 0 once the request is sent, -ENOENT for a node without a
// binding, -EINVAL for an unusable channel count, or the error from sending. The server's answer
// is not awaited.
int PipeWireConnection::setNodeProps(std::uint32_t nodeID,
                                     const std::optional<std::vector<float>>& channelVolumes,
                                     std::optional<bool> muted) {
    const auto bound = m_boundNodes.find(nodeID);
    const auto found = m_nodes.find(nodeID);
    if (bound == m_boundNodes.end() || found == m_nodes.end()) {
        return -ENOENT;
    }
    // An empty list would set no channel at all, and the upper limit also bounds the array built
    // into the fixed buffer below.
    if (channelVolumes && (channelVolumes->empty() || channelVolumes->size() > SPA_AUDIO_MAX_CHANNELS)) {
        return -EINVAL;
    }
    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_pod_frame frame{};
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    if (channelVolumes) {
        spa_pod_builder_prop(&builder, SPA_PROP_channelVolumes, 0);
        spa_pod_builder_array(&builder, sizeof(float), SPA_TYPE_Float,
                              static_cast<std::uint32_t>(channelVolumes->size()), channelVolumes->data());
    }
    if (muted) {
        spa_pod_builder_prop(&builder, SPA_PROP_mute, 0);
        spa_pod_builder_bool(&builder, *muted);
    }
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    const int result =
        pw_node_set_param(reinterpret_cast<pw_node*>(bound->second->proxy), SPA_PARAM_Props, 0, pod);
    if (result < 0) {
        return result;
    }
    // The local copy takes the new values at once, so a caller that reads the node right after
    // sees what it set. No event is emitted, and a later read that brings the same values finds no
    // difference either.
    GraphNode& node = found->second;
    if (channelVolumes) {
        node.channelVolumes = *channelVolumes;
    }
    if (muted) {
        node.muted = muted;
    }
    // A parameter read already under way would otherwise publish the values from before: its answers may
    // still come after this.
    if (bound->second->pendingSeq >= 0) {
        if (channelVolumes) {
            bound->second->setVolumes = *channelVolumes;
        }
        if (muted) {
            bound->second->setMuted = muted;
        }
    }
    return 0;
}

// Binds the object into its slot: "default" has one of its own, and any other name goes to the
// settings slot, which is why addGlobal lets only those two through. The slot stays empty if the
// bind fails, and setTarget then returns false.
void PipeWireConnection::bindMetadata(std::uint32_t id, const std::string& name) {
    std::unique_ptr<BoundMetadata>& slot = name == "default" ? m_defaultMetadata : m_settingsMetadata;
    if (slot) {
        return; // the first one wins
    }
    auto metadata = std::make_unique<BoundMetadata>();
    metadata->owner = this;
    metadata->id = id;
    metadata->name = name;
    metadata->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(m_registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (metadata->proxy == nullptr) {
        return;
    }
    static const pw_metadata_events metadataEvents = [] {
        pw_metadata_events events{};
        events.version = PW_VERSION_METADATA_EVENTS;
        events.property = [](void* data, std::uint32_t subject, const char* key, const char* /*type*/,
                             const char* value) -> int {
            auto* bound = static_cast<BoundMetadata*>(data);
            assert(bound != nullptr);
            bound->owner->metadataProperty(*bound, subject, key, value);
            return 0;
        };
        return events;
    }();
    pw_proxy_add_object_listener(metadata->proxy, &metadata->listener, &metadataEvents, metadata.get());
    slot = std::move(metadata);
    if (name == "default") {
        // The first default object needs no announcement, because connect() waits for its entries
        // itself. For a later one the sync follows the bind, so its reply comes after the entries
        // the server sends on binding.
        if (m_hadDefaultMetadata) {
            // Announced once the new object's entries have arrived.
            m_replacedMetadataSeq = pw_core_sync(m_core, PW_ID_CORE, 0);
        }
        m_hadDefaultMetadata = true;
    }
}

// Applies one property change of either metadata object. A null key clears everything for the
// subject, and a null value removes that key. Subject 0 holds the global settings, while target
// entries are filed under the node id they apply to. Changes made by setTarget and
// setConfiguredSink come back through here as well, and this is where the maps learn of them.
void PipeWireConnection::metadataProperty(BoundMetadata& metadata, std::uint32_t subject, const char* key,
                                          const char* value) {
    if (metadata.name == "default") {
        if (key == nullptr) {
            // Everything about `subject` was cleared.
            if (subject == 0 && (!m_defaultSinkName.empty() || m_configuredSinkValue)) {
                m_defaultSinkName.clear();
                m_configuredSinkValue.reset();
                m_userConfiguredSinkValue.reset();
                GraphEvent event;
                event.kind = GraphEvent::Kind::defaultSinkChanged;
                emit(event);
            }
            const std::pair<std::map<std::uint32_t, std::string>*, const char*> kinds[] = {
                {&m_targets, "target.object"}, {&m_nodeTargets, "target.node"}};
            for (const auto& [targets, name] : kinds) {
                // erase() returns how many entries went, so a subject that had no such target
                // causes no event. The event carries the key but no value, the same form a single
                // removed entry has.
                if (targets->erase(subject) > 0) {
                    GraphEvent event;
                    event.kind = GraphEvent::Kind::targetChanged;
                    event.id = subject;
                    event.key = name;
                    emit(event);
                }
            }
            return;
        }
        if (subject == 0 && std::strcmp(key, "default.audio.sink") == 0) {
            std::string name = nameFromJSON(value);
            // The server may repeat a value, and the JSON text may differ while the name stays the
            // same; only a new name is worth an event.
            if (name != m_defaultSinkName) {
                m_defaultSinkName = std::move(name);
                GraphEvent event;
                event.kind = GraphEvent::Kind::defaultSinkChanged;
                emit(event);
            }
        } else if (subject == 0 && std::strcmp(key, "default.configured.audio.sink") == 0) {
            std::optional<std::string> configured;
            if (value != nullptr) {
                configured = value;
            }
            if (configured != m_configuredSinkValue) {
                // The route may make its own capture sink the configured default. Such a value
                // updates m_configuredSinkValue but not the user's, so the last choice that was
                // not one of our sinks stays available. A removed entry counts as a choice too and
                // empties both.
                if (!configured ||
                    !std::string_view(nameFromJSON(configured->c_str())).starts_with(aggregateUIDPrefix)) {
                    m_userConfiguredSinkValue = configured;
                }
                m_configuredSinkValue = std::move(configured);
                GraphEvent event;
                event.kind = GraphEvent::Kind::defaultSinkChanged;
                emit(event);
            }
        } else if (std::strcmp(key, "target.object") == 0 || std::strcmp(key, "target.node") == 0) {
            auto& targets = std::strcmp(key, "target.object") == 0 ? m_targets : m_nodeTargets;
            // Stored by subject without a comparison, so a repeated value is reported again,
            // unlike the default sink. For a removal the event's value stays empty, which a
            // handler can tell apart from an entry set to an empty text.
            if (value != nullptr) {
                targets[subject] = value;
            } else {
                targets.erase(subject);
            }
            GraphEvent event;
            event.kind = GraphEvent::Kind::targetChanged;
            event.id = subject;
            event.key = key;
            if (value != nullptr) {
                event.value = std::string(value);
            }
            emit(event);
        }
        return;
    }
    // settings
    if (subject != 0) {
        return;
    }
    // Taken before the update, because a change of one setting need not change the effective rate.
    // With clock.force-rate at 44100, a new clock.rate of 96000 emits nothing.
    const std::uint32_t clockBefore = clockRate();
    if (key == nullptr) {
        m_clockRate = 0;
        m_forceRate = 0;
    } else if (std::strcmp(key, "clock.rate") == 0) {
        m_clockRate = static_cast<std::uint32_t>(unsignedOf(value, 0));
    } else if (std::strcmp(key, "clock.force-rate") == 0) {
        m_forceRate = static_cast<std::uint32_t>(unsignedOf(value, 0));
    }
    if (clockRate() != clockBefore) {
        GraphEvent event;
        event.kind = GraphEvent::Kind::clockChanged;
        emit(event);
    }
}

// A forced rate overrides the normal one, and 0 means that none is forced. With a rate of 48000
// and a force of 0 the result is 48000; with a force of 44100 it is 44100. Before the settings
// arrive, or after they are cleared, both can be 0.
std::uint32_t PipeWireConnection::clockRate() const {
    return m_forceRate != 0 ? m_forceRate : m_clockRate;
}

// Asks the metadata to move a stream, or without a value removes its entry. True means the request
// was handed over, not that it took effect: m_targets changes only when metadataProperty hears the
// entry come back. `type` goes out with a value and is ignored for a removal.
bool PipeWireConnection::setTarget(std::uint32_t subject, const std::optional<std::string>& value,
                                   const char* type) {
    if (!m_defaultMetadata || !isConnected()) {
        return false;
    }
    auto* metadata = reinterpret_cast<pw_metadata*>(m_defaultMetadata->proxy);
    if (value) {
        pw_metadata_set_property(metadata, subject, "target.object", type, value->c_str());
    } else {
        pw_metadata_set_property(metadata, subject, "target.object", nullptr, nullptr);
    }
    return true;
}

// Removes a stream's `target.node` entry, and returns false if none is known, so that no pointless
// request is sent. The local entry remains until the server reports the removal.
bool PipeWireConnection::clearNodeTarget(std::uint32_t subject) {
    if (!m_defaultMetadata || !isConnected() || m_nodeTargets.count(subject) == 0) {
        return false;
    }
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(m_defaultMetadata->proxy), subject, "target.node",
                             nullptr, nullptr);
    return true;
}

// Chooses what `target.object` should hold once ours is taken away: the previous entry if there
// was one, else the output that `target.node` names. That key holds a node id while the result is
// a serial, so "57" becomes "1203" if node 57 has serial 1203. None is returned for "-1", for a
// missing entry and for a node that is gone.
std::optional<std::string>
PipeWireConnection::targetLeftBelow(std::uint32_t subject, const std::optional<std::string>& previous) const {
    if (previous) {
        return previous;
    }
    // The session manager remembers a stream's output from the `target.object` entries it hears, and the
    // same value written twice is no change it hears: the output `target.node` names, as `target.object`.
    const auto found = m_nodeTargets.find(subject);
    if (found == m_nodeTargets.end() || found->second == "-1") {
        return std::nullopt;
    }
    const auto target =
        m_nodes.find(static_cast<std::uint32_t>(unsignedOf(found->second.c_str(), SPA_ID_INVALID)));
    if (target == m_nodes.end()) {
        return std::nullopt;
    }
    return std::to_string(target->second.serial);
}

// Sets the configured default output for the whole graph, hence subject 0, or removes it when no
// JSON is given. The value is passed on as received and must already be an object with a name,
// which is how metadataProperty reads it back. m_configuredSinkValue follows when the change is
// heard.
bool PipeWireConnection::setConfiguredSink(const std::optional<std::string>& json) {
    if (!m_defaultMetadata || !isConnected()) {
        return false;
    }
    auto* metadata = reinterpret_cast<pw_metadata*>(m_defaultMetadata->proxy);
    if (json) {
        pw_metadata_set_property(metadata, 0, "default.configured.audio.sink", "Spa:String:JSON",
                                 json->c_str());
    } else {
        pw_metadata_set_property(metadata, 0, "default.configured.audio.sink", nullptr, nullptr);
    }
    return true;
}

// Asks the server to remove an object. True means only that the request went out; the entry leaves
// the maps when removeGlobal is called for it, and a refusal would come later as an error.
bool PipeWireConnection::destroyGlobal(std::uint32_t id) {
    if (m_registry == nullptr || !isConnected()) {
        return false;
    }
    return pw_registry_destroy(m_registry, id) >= 0;
}

// The id under which other objects refer to this connection's client, for comparison with a node's
// clientID. It is SPA_ID_INVALID before connect(), and the same value comes back while the server
// has not yet bound the client.
std::uint32_t PipeWireConnection::ownClientID() const {
    if (m_core == nullptr) {
        return SPA_ID_INVALID;
    }
    pw_client* client = pw_core_get_client(m_core);
    return client != nullptr ? pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(client)) : SPA_ID_INVALID;
}

// The pointer refers to the entry in m_nodes and ends with it, so it must not be kept across a
// turn of the loop, which may remove the node.
const GraphNode* PipeWireConnection::node(std::uint32_t id) const {
    const auto found = m_nodes.find(id);
    return found != m_nodes.end() ? &found->second : nullptr;
}

const GraphNode* PipeWireConnection::nodeNamed(const std::string& name) const {
    for (const auto& [id, node] : m_nodes) {
        if (node.name == name) {
            return &node;
        }
    }
    return nullptr;
}

// Unlike nodeNamed, this also asks for the media class, since a name need not be unique and a
// stream or filter could share it with the sink.
const GraphNode* PipeWireConnection::sinkNamed(const std::string& name) const {
    for (const auto& [id, node] : m_nodes) {
        if (node.name == name && node.mediaClass == "Audio/Sink") {
            return &node;
        }
    }
    return nullptr;
}

// Matches direction and monitor flag exactly. The playback ports of a sink are asked for with
// input true and monitor false, and its monitor ports with input false and monitor true. The
// pointers last as long as the entries in m_ports.
std::vector<const GraphPort*> PipeWireConnection::portsOf(std::uint32_t nodeID, bool input,
                                                          bool monitor) const {
    std::vector<const GraphPort*> found;
    for (const auto& [id, port] : m_ports) {
        if (port.nodeID == nodeID && port.isInput == input && port.isMonitor == monitor) {
            found.push_back(&port);
        }
    }
    return found;
}

int PipeWireConnection::waitFor(const std::function<bool()>& done) {
    return waitFor(done, m_timeoutSeconds);
}

// Turns the loop until done() holds, and returns 0, -ETIMEDOUT or the error that ended the
// connection. Events are emitted while it waits, so handlers may run inside this call. The
// condition is tested first: if it already holds, the result is 0 even on a lost connection or
// with a timeout of 0.
int PipeWireConnection::waitFor(const std::function<bool()>& done, double timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds));
    while (!done()) {
        if (!isConnected()) {
            return m_coreError != 0 ? m_coreError : -EPIPE;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return -ETIMEDOUT;
        }
        // Rounded up, because 0.4 ms left would otherwise become 0 and the loop would spin without
        // sleeping until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Short turns, so that a condition that depends on time (a quiet period) is seen soon.
        pw_loop_iterate(m_loop, static_cast<int>(std::min<long long>(left, 25)));
    }
    return 0;
}

// Returns once the server has answered everything sent before this call, since it handles requests
// in order. What the answers themselves set off, such as binds made in addGlobal, needs another
// round trip, which is why connect() makes two.
int PipeWireConnection::roundTrip() {
    if (!isConnected()) {
        return -EPIPE;
    }
    const int seq = pw_core_sync(m_core, PW_ID_CORE, 0);
    // A later reply also ends the wait, as a callback may send a sync of its own during it:
    // waiting for 7, a last number of 8 gives 1 and passes. The value -1 is excluded, as it stands
    // for no reply yet.
    return waitFor([this, seq] { return m_lastDoneSeq - seq >= 0 && m_lastDoneSeq != -1; });
}

// Handles what has already arrived and returns without waiting, as the timeout is 0. Events reach
// the owner from inside this call.
void PipeWireConnection::dispatchPending() {
    pw_loop_iterate(m_loop, 0);
}

} // namespace calmora::pipewire
