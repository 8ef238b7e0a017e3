// calmora-handback: started by a route with one end of a socket as fd 3. The route says, as it changes, what
// each captured stream's `target.object` entry in the default metadata must hold once the route is gone
// ("hold") or that it put the stream back itself ("drop"); a clean stop says "done", and this exits at once.
// The end of the input without "done" means the route died (SIGKILL, a crash): its capture sink is gone, and
// the entries naming it would keep each stream from the output it chose. Then this connects to the same
// sound server, puts back what it was told for the streams that are still there and still hold the route's
// entry, and exits, within a few seconds in every case.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Held {
    std::uint64_t serial = 0;
    std::string sinkName;
    std::optional<std::string> put;
};

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

std::uint64_t numberOf(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0' ? value : UINT64_MAX;
}

// Reads the route's records until "done" (true) or the end of the input (false).
bool readRecords(int fd, std::map<std::uint32_t, Held>& held) {
    std::string buffered;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffered.append(chunk, static_cast<std::size_t>(got));
        std::string::size_type newline;
        while ((newline = buffered.find('\n')) != std::string::npos) {
            const std::vector<std::string> fields = fieldsOf(buffered.substr(0, newline));
            buffered.erase(0, newline + 1);
            if (fields[0] == "done") {
                return true;
            }
            const std::uint64_t subject = fields.size() >= 2 ? numberOf(fields[1]) : UINT64_MAX;
            if (subject >= UINT32_MAX) {
                continue;
            }
            if (fields[0] == "drop") {
                held.erase(static_cast<std::uint32_t>(subject));
            } else if (fields[0] == "hold" && fields.size() == 5 && !fields[4].empty()) {
                Held entry;
                entry.serial = numberOf(fields[2]);
                entry.sinkName = fields[3];
                if (fields[4][0] == '=') {
                    entry.put = fields[4].substr(1);
                }
                held[static_cast<std::uint32_t>(subject)] = std::move(entry);
            }
        }
    }
}

// The connection that puts the entries back.
struct Handback {
    std::map<std::uint32_t, Held> held;
    pw_main_loop* loop = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook metadataListener{};
    pw_metadata* metadata = nullptr;
    std::map<std::uint32_t, std::uint64_t> serials; // node ID → serial
    std::map<std::uint32_t, std::string> targetObjects;
    std::map<std::uint32_t, std::string> targetNodes;
    std::set<std::uint32_t> putBack;
    bool synced = false; // the graph and the metadata's entries are known
    bool written = true; // the server has had every write of ours
    int pendingSync = -1;
    int changesSeen = 0;
    int quietTicks = 0;

    void check();
};

void Handback::check() {
    if (!synced || metadata == nullptr) {
        return;
    }
    bool wrote = false;
    for (const auto& [subject, entry] : held) {
        const auto serial = serials.find(subject);
        if (serial == serials.end() || serial->second != entry.serial) {
            continue; // the stream is gone; its ID may be another's now
        }
        const auto object = targetObjects.find(subject);
        const bool ours = object != targetObjects.end() && object->second == entry.sinkName;
        const auto node = targetNodes.find(subject);
        // WirePlumber 0.5, finding the sink gone, plays the stream on the default output and writes
        // `target.node = -1` ("follow the default"): no one's choice, and it would outlast ours.
        if ((ours || putBack.count(subject) > 0) && node != targetNodes.end() && node->second == "-1") {
            pw_metadata_set_property(metadata, subject, "target.node", nullptr, nullptr);
            targetNodes.erase(node);
            wrote = true;
        }
        if (ours) {
            if (entry.put) {
                pw_metadata_set_property(metadata, subject, "target.object", "Spa:String",
                                         entry.put->c_str());
            } else {
                pw_metadata_set_property(metadata, subject, "target.object", nullptr, nullptr);
            }
            targetObjects.erase(subject);
            putBack.insert(subject);
            wrote = true;
        }
    }
    if (wrote) {
        quietTicks = 0;
        written = false;
        pendingSync = pw_core_sync(core, PW_ID_CORE, 0);
    }
}

int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* handback = static_cast<Handback*>(data);
    if (key == nullptr) {
        handback->targetObjects.erase(subject);
        handback->targetNodes.erase(subject);
    } else if (std::string(key) == "target.object" || std::string(key) == "target.node") {
        auto& entries = std::string(key) == "target.object" ? handback->targetObjects : handback->targetNodes;
        if (value != nullptr) {
            entries[subject] = value;
        } else {
            entries.erase(subject);
        }
        handback->quietTicks = 0;
        handback->check();
    }
    return 0;
}

void onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* handback = static_cast<Handback*>(data);
    if (id == PW_ID_CORE && seq == handback->pendingSync) {
        handback->synced = true;
        handback->written = true;
        handback->check();
    }
}

void onCoreError(void* data, std::uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) {
        pw_main_loop_quit(static_cast<Handback*>(data)->loop);
    }
}

// Done once every entry is put back and the session manager has been quiet for a moment (it may still
// write its `target.node = -1` after ours); never later than the deadline.
constexpr int tickMilliseconds = 50;
constexpr int quietTicksNeeded = 10;
constexpr int deadlineTicks = 60;

struct Clock {
    Handback* handback = nullptr;
    int ticks = 0;
};

void onTick(void* data, std::uint64_t) {
    auto* clock = static_cast<Clock*>(data);
    Handback& handback = *clock->handback;
    ++clock->ticks;
    ++handback.quietTicks;
    if (clock->ticks >= deadlineTicks ||
        (handback.synced && handback.written && handback.quietTicks >= quietTicksNeeded)) {
        pw_main_loop_quit(handback.loop);
    }
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* props) {
    auto* handback = static_cast<Handback*>(data);
    if (std::string(type) == PW_TYPE_INTERFACE_Node && props != nullptr) {
        const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
        handback->serials[id] = serial != nullptr ? numberOf(serial) : UINT64_MAX;
    } else if (std::string(type) == PW_TYPE_INTERFACE_Metadata && props != nullptr &&
               handback->metadata == nullptr) {
        const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
        if (name == nullptr || std::string(name) != "default") {
            return;
        }
        handback->metadata = static_cast<pw_metadata*>(
            pw_registry_bind(handback->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (handback->metadata == nullptr) {
            return;
        }
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events events{};
            events.version = PW_VERSION_METADATA_EVENTS;
            events.property = onMetadataProperty;
            return events;
        }();
        pw_metadata_add_listener(handback->metadata, &handback->metadataListener, &metadataEvents, handback);
        // Its entries arrive before the answer to this.
        handback->pendingSync = pw_core_sync(handback->core, PW_ID_CORE, 0);
    }
}

void onGlobalRemove(void* data, std::uint32_t id) {
    static_cast<Handback*>(data)->serials.erase(id);
}

int putBackEntries(std::map<std::uint32_t, Held> held) {
    pw_init(nullptr, nullptr);
    Handback handback;
    handback.held = std::move(held);
    handback.loop = pw_main_loop_new(nullptr);
    if (handback.loop == nullptr) {
        return 1;
    }
    pw_loop* loop = pw_main_loop_get_loop(handback.loop);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    if (context == nullptr) {
        return 1;
    }
    // The environment is the route's: the same sound server.
    handback.core =
        pw_context_connect(context, pw_properties_new(PW_KEY_APP_NAME, "Calmora hand-back", nullptr), 0);
    if (handback.core == nullptr) {
        return 1;
    }
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = onCoreDone;
        events.error = onCoreError;
        return events;
    }();
    pw_core_add_listener(handback.core, &handback.coreListener, &coreEvents, &handback);
    handback.registry = pw_core_get_registry(handback.core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = onGlobal;
        events.global_remove = onGlobalRemove;
        return events;
    }();
    pw_registry_add_listener(handback.registry, &handback.registryListener, &registryEvents, &handback);
    handback.pendingSync = pw_core_sync(handback.core, PW_ID_CORE, 0);

    Clock clock{&handback};
    spa_source* timer = pw_loop_add_timer(loop, onTick, &clock);
    timespec interval{0, tickMilliseconds * 1000000L};
    pw_loop_update_timer(loop, timer, &interval, &interval, false);
    pw_main_loop_run(handback.loop);

    if (handback.metadata != nullptr) {
        spa_hook_remove(&handback.metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(handback.metadata));
    }
    spa_hook_remove(&handback.registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(handback.registry));
    spa_hook_remove(&handback.coreListener);
    pw_core_disconnect(handback.core);
    pw_context_destroy(context);
    pw_main_loop_destroy(handback.loop);
    pw_deinit();
    return 0;
}

} // namespace

int main() {
    // The route's process group gets Ctrl-C and hangups too: the route then stops cleanly and says "done".
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(signal, SIG_IGN);
    }
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);

    // Reads block: an end of input is the route's end, never a read that came too early.
    fcntl(3, F_SETFL, fcntl(3, F_GETFL) & ~O_NONBLOCK);
    std::map<std::uint32_t, Held> held;
    const bool doneSaid = readRecords(3, held);
    if (doneSaid || held.empty()) {
        return 0;
    }
    return putBackEntries(std::move(held));
}
