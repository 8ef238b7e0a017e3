#pragma once

// Internal to platform/pipewire: one connection to the PipeWire daemon and a mirror of the part of its graph
// the hardware layer needs. Main thread only (the thread that iterates the loop).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <string>
#include <vector>

namespace calmora::pipewire {

struct GraphNode {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    std::string name;
    std::string description;
    std::string mediaClass;
    std::uint32_t clientID = SPA_ID_INVALID;
    // Audio/Sink nodes only, once their parameters arrived (`paramsKnown`).
    bool paramsKnown = false;
    bool hasVolume = false;
    bool volumeWritable = false;
    std::vector<float> channelVolumes; // linear
    std::optional<bool> muted;         // none: its Props carry no mute
    std::uint32_t formatRate = 0;      // 0 while the node has no format; kept while it is suspended
    bool running = false;              // its state is "running"
    // Playback streams only, from the node's own properties (the registry does not carry them): the output
    // its program asked for, as `target.object` (a node name or serial) or the older `node.target`. Until
    // `propsKnown`, where the stream wants to play is not known yet.
    bool propsKnown = false;
    std::string targetObject;
    std::string nodeTarget;
    // A capture sink of a Calmora route (any process's): the PID its owner put in `routeOwnerKey`, from the
    // node's info; 0 for every other node.
    std::int32_t routeOwnerPID = 0;
};

// The node property a route's capture sink carries, with its owner's PID: what tells another route's sink
// from an ordinary output, whatever its name.
inline constexpr const char* routeOwnerKey = "calmora.route.pid";

struct GraphPort {
    std::uint32_t id = 0;
    std::uint32_t nodeID = 0;
    bool isInput = false;
    bool isMonitor = false;
    std::string name;
    std::string channel;     // audio.channel: FL, FR, MONO, AUX0, …
    std::uint32_t index = 0; // port.id: its place among the node's ports of its direction
};

struct GraphClient {
    std::uint32_t id = 0;
    std::uint64_t serial = 0;
    // The process at the other end of the client's socket, as the server saw it: the one to trust (a
    // client may declare any PID). 0 when the server does not know it.
    std::int32_t pid = 0;
    // From the client's own properties, which come only with its info (the registry does not carry them):
    // until `infoKnown`, a client's program is not known yet.
    bool infoKnown = false;
    std::string binary;          // application.process.binary; empty when the client gives none
    std::string applicationName; // application.name
    // The process whose program the client is. pipewire-pulse opens a client for each Pulse program, with
    // pipewire-pulse at its socket's end and the program's own application.process.id among its
    // properties; every other client is its socket's process. `pid` until the info says otherwise.
    std::int32_t programPID = 0;
    // A client of pipewire-jack (client.api "jack"): its ports are linked by the program itself, never
    // through the session manager or a target.
    bool jack = false;
};

// What changed in the mirror; delivered from inside the loop's dispatch.
// A link between two nodes' ports, as the registry announced it.
struct GraphLink {
    std::uint32_t outputNodeID = SPA_ID_INVALID;
    std::uint32_t inputNodeID = SPA_ID_INVALID;
};

struct GraphEvent {
    enum class Kind {
        nodeAdded,
        nodeRemoved,       // `node` holds the node as it was
        nodeParamsChanged, // volume or format of an Audio/Sink node
        clientAdded,
        clientRemoved,      // `client` holds the client as it was
        clientInfoChanged,  // its program (binary, name) became known or changed
        streamPropsChanged, // a playback stream's own target became known or changed
        portAdded,
        portRemoved,
        linkAdded,
        linkRemoved,
        defaultSinkChanged,
        clockChanged,
        // A `target.object` or `target.node` entry of the default metadata; `id` is its subject, `key` the
        // key and `value` what it holds now (none: cleared).
        targetChanged,
        // The default metadata the mirror follows was replaced (the session manager started again): every
        // entry of the old one is gone, the new one's are mirrored.
        defaultMetadataReplaced,
        disconnected,
    };
    Kind kind = Kind::nodeAdded;
    std::uint32_t id = 0;
    GraphNode node;
    GraphClient client;
    std::string key;
    std::optional<std::string> value;
};

class PipeWireConnection {
public:
    // Does not connect yet. `loop` must outlive the connection.
    PipeWireConnection(pw_context* context, pw_loop* loop, double timeoutSeconds);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // Connects, then waits (bounded) until the registry, the metadata and every sink's parameters have been
    // received. 0, or a negative errno (-EACCES / -EPERM: refused; -ETIMEDOUT; others: no daemon).
    int connect();
    bool isConnected() const { return m_core != nullptr && !m_disconnected; }
    // Called for every mirror change. Cleared by the owner before it lets go of the connection.
    void setEventHandler(std::function<void(const GraphEvent&)> handler) { m_onEvent = std::move(handler); }

    // One round trip to the daemon, iterating the loop until its reply: 0, -ETIMEDOUT or -EPIPE.
    int roundTrip();
    // Iterates the loop until `done()` or the timeout: 0, -ETIMEDOUT or -EPIPE.
    int waitFor(const std::function<bool()>& done);
    // The same with a timeout of its own, shorter than the connection's.
    int waitFor(const std::function<bool()>& done, double timeoutSeconds);
    // Runs what the daemon already sent, without waiting.
    void dispatchPending();

    pw_core* core() const { return m_core; }
    pw_loop* loop() const { return m_loop; }

    const std::map<std::uint32_t, GraphNode>& nodes() const { return m_nodes; }
    const std::map<std::uint32_t, GraphPort>& ports() const { return m_ports; }
    const std::map<std::uint32_t, GraphClient>& clients() const { return m_clients; }
    const std::map<std::uint32_t, GraphLink>& links() const { return m_links; }
    // When an object last appeared in or left the graph.
    std::chrono::steady_clock::time_point lastGraphChange() const { return m_lastGraphChange; }
    const GraphNode* node(std::uint32_t id) const;
    const GraphNode* nodeNamed(const std::string& name) const;
    const GraphNode* sinkNamed(const std::string& name) const;
    std::vector<const GraphPort*> portsOf(std::uint32_t nodeID, bool input, bool monitor) const;
    // Sends an Audio/Sink node new Props (the linear channel volumes, or the mute, or both) and mirrors them
    // at once, so a read before the daemon's answer already sees them. 0, or a negative errno.
    int setNodeProps(std::uint32_t nodeID, const std::optional<std::vector<float>>& channelVolumes,
                     std::optional<bool> muted);

    // `default.audio.sink` of the default metadata; empty when unset.
    const std::string& defaultSinkName() const { return m_defaultSinkName; }
    // `default.configured.audio.sink`, the default a user chose, which the session manager stores: its JSON
    // value as written, none when unset. Its changes come as defaultSinkChanged too.
    const std::optional<std::string>& configuredSinkValue() const { return m_configuredSinkValue; }
    // The last configuredSinkValue() that named no capture sink of a route (none: unset then).
    const std::optional<std::string>& userConfiguredSinkValue() const { return m_userConfiguredSinkValue; }
    // Sets (or with no value clears) `default.configured.audio.sink` to a JSON value; false without the
    // default metadata.
    bool setConfiguredSink(const std::optional<std::string>& json);
    // The graph's rate when the node runs with no format of its own: force-rate, else clock.rate, else 0.
    std::uint32_t clockRate() const;
    // The rate the settings metadata forces (clock.force-rate), or 0.
    std::uint32_t forcedRate() const { return m_forceRate; }
    // `target.object` entries of the default metadata, by subject.
    const std::map<std::uint32_t, std::string>& targets() const { return m_targets; }
    // `target.node` entries of the default metadata (a node id, or -1 for the default output), by subject.
    const std::map<std::uint32_t, std::string>& nodeTargets() const { return m_nodeTargets; }
    // Asks the server to destroy a global object (a link, say) of any client.
    bool destroyGlobal(std::uint32_t id);
    // Sets (or with no value clears) `target.object` for `subject`; false without the default metadata. A
    // user's move (pactl move-sink-input) writes the output's serial typed "Spa:Id".
    bool setTarget(std::uint32_t subject, const std::optional<std::string>& value,
                   const char* type = "Spa:String");
    // Clears the `target.node` entry of `subject`; false without the default metadata or such an entry.
    bool clearNodeTarget(std::uint32_t subject);
    // What `target.object` must hold for `subject` once ours is gone: `previous` (someone else's entry that
    // was there before ours), else the output its `target.node` entry names, else nothing.
    std::optional<std::string> targetLeftBelow(std::uint32_t subject,
                                               const std::optional<std::string>& previous) const;

    // Our own client's registry id once known, else SPA_ID_INVALID.
    std::uint32_t ownClientID() const;

private:
    struct BoundNode;
    struct BoundClient;
    struct BoundMetadata;

    static void onCoreDone(void* data, std::uint32_t id, int seq);
    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);

    void addGlobal(std::uint32_t id, const char* type, std::uint32_t version, const spa_dict* props);
    void removeGlobal(std::uint32_t id);
    void bindSink(std::uint32_t id);
    void bindStream(std::uint32_t id);
    void streamInfo(BoundNode& bound, const pw_node_info* info);
    void forgetDefaultMetadata();
    void bindClient(std::uint32_t id);
    void clientInfo(std::uint32_t id, const pw_client_info* info);
    void bindMetadata(std::uint32_t id, const std::string& name);
    void metadataProperty(BoundMetadata& metadata, std::uint32_t subject, const char* key, const char* value);
    void nodeInfo(BoundNode& bound, const pw_node_info* info);
    void nodeParam(BoundNode& bound, std::uint32_t paramID, const spa_pod* param);
    void markDisconnected();
    void emit(const GraphEvent& event);

    pw_context* m_context;
    pw_loop* m_loop;
    double m_timeoutSeconds;
    pw_core* m_core = nullptr;
    pw_registry* m_registry = nullptr;
    spa_hook m_coreListener{};
    spa_hook m_registryListener{};
    bool m_disconnected = false;
    int m_coreError = 0; // why the daemon ended the connection
    // What the server lets us do with the `default` metadata (PW_PERM_*); PW_PERM_INVALID until it appears.
    std::uint32_t m_defaultMetadataPermissions = PW_PERM_INVALID;
    int m_lastDoneSeq = -1;
    std::function<void(const GraphEvent&)> m_onEvent;

    std::map<std::uint32_t, GraphNode> m_nodes;
    std::map<std::uint32_t, GraphPort> m_ports;
    std::map<std::uint32_t, GraphClient> m_clients;
    std::map<std::uint32_t, GraphLink> m_links;
    std::chrono::steady_clock::time_point m_lastGraphChange{};
    std::map<std::uint32_t, std::unique_ptr<BoundNode>> m_boundNodes;
    std::map<std::uint32_t, std::unique_ptr<BoundClient>> m_boundClients;
    std::unique_ptr<BoundMetadata> m_defaultMetadata;
    std::map<std::uint32_t, std::string> m_metadataGlobals; // every metadata object, by id: its name
    bool m_hadDefaultMetadata = false;
    int m_replacedMetadataSeq = -1;
    std::unique_ptr<BoundMetadata> m_settingsMetadata;

    std::string m_defaultSinkName;
    std::optional<std::string> m_configuredSinkValue;
    std::optional<std::string> m_userConfiguredSinkValue;
    std::uint32_t m_clockRate = 0;
    std::uint32_t m_forceRate = 0;
    std::map<std::uint32_t, std::string> m_targets;
    std::map<std::uint32_t, std::string> m_nodeTargets;
};

// The name in a metadata JSON value like {"name":"fake_speakers"}; empty if there is none.
std::string nameFromJSON(const char* json);

} // namespace calmora::pipewire
