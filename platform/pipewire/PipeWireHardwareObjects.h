#pragma once

// Internal to platform/pipewire: what PipeWireHardware keeps for the objects it makes (process taps,
// aggregate devices and their links), shared by its two source files.

#include "PipeWireConnection.h"
#include "PipeWireHardware.h"
#include "PipeWireRouteFilter.h"

#include <cassert>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace calmora::pipewire {

// A negative errno as a hardware status: refusal is the permissions error, a lost daemon "not running".
inline OSStatus statusOf(int res) {
    if (res >= 0) {
        return kAudioHardwareNoError;
    }
    if (res == -EACCES || res == -EPERM) {
        return kAudioDevicePermissionsError;
    }
    if (res == -EPIPE || res == -ECONNREFUSED || res == -ENOENT || res == -ECONNRESET || res == -EHOSTDOWN) {
        return kAudioHardwareNotRunningError;
    }
    return kAudioHardwareUnspecifiedError;
}

inline bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

inline bool isPlaybackStream(const GraphNode& node) {
    return node.mediaClass == "Stream/Output/Audio";
}

// The media class of a route's capture sink: a sink that mixers do not list (see createProcessTap).
inline constexpr const char* captureSinkClass = "Audio/Sink/Internal";

inline bool isCaptureSink(const GraphNode& node) {
    return node.mediaClass == captureSinkClass;
}

inline bool isSink(const GraphNode& node) {
    return node.mediaClass == "Audio/Sink";
}

// Follows a proxy of an object we asked the daemon to make: its registry id once bound, or the error.
struct ProxyTracker {
    std::uint32_t boundID = SPA_ID_INVALID;
    int error = 0;
    spa_hook listener{};
    bool listening = false;
    // Called (inside the dispatch, main thread) when the daemon reports an error on the object.
    std::function<void()> onError;

    void follow(pw_proxy* proxy) {
        static const pw_proxy_events events = [] {
            pw_proxy_events e{};
            e.version = PW_VERSION_PROXY_EVENTS;
            e.bound = [](void* data, std::uint32_t globalID) {
                auto* tracker = static_cast<ProxyTracker*>(data);
                assert(tracker != nullptr);
                tracker->boundID = globalID;
            };
            e.error = [](void* data, int /*seq*/, int res, const char* /*message*/) {
                auto* tracker = static_cast<ProxyTracker*>(data);
                assert(tracker != nullptr);
                tracker->error = res < 0 ? res : -EIO;
                if (tracker->onError) {
                    tracker->onError();
                }
            };
            return e;
        }();
        pw_proxy_add_listener(proxy, &listener, &events, this);
        listening = true;
    }
    void stop() {
        if (listening) {
            spa_hook_remove(&listener);
            listening = false;
        }
    }
};

// One link made through the link factory.
struct LinkProxy {
    std::uint32_t outputPort = 0;
    std::uint32_t inputPort = 0;
    bool removed = false; // the daemon removed the link (its ports went away, or someone destroyed it)
    pw_proxy* proxy = nullptr;
    ProxyTracker tracker;

    LinkProxy() = default;
    LinkProxy(const LinkProxy&) = delete;
    LinkProxy& operator=(const LinkProxy&) = delete;
    ~LinkProxy() {
        tracker.stop();
        if (proxy != nullptr) {
            pw_proxy_destroy(proxy);
        }
    }
};

} // namespace calmora::pipewire

namespace calmora {

using pipewire::LinkProxy;
using pipewire::PipeWireConnection;
using pipewire::PipeWireRouteFilter;
using pipewire::ProxyTracker;

// A capture sink of ours and the streams moved into it.
struct PipeWireHardware::Tap {
    struct Moved {
        std::uint32_t nodeID = 0;
        // Someone else's `target.object` entry under ours (the user's or the session manager's), put back
        // when the tap lets go of the stream.
        std::optional<std::string> previous;
    };

    AudioObjectID id = 0;
    TapDescription description;
    // The output whose mix the tap takes: what would play there is captured. Empty: the default output.
    std::string outputName;
    std::set<std::int32_t> listedPIDs;
    std::set<std::string> excludedBinaries;
    std::string sinkName;
    // The capture sink's channels (`audio.channel` names), the output's when the tap was made.
    std::vector<std::string> channels;
    std::shared_ptr<PipeWireConnection> connection;
    pw_proxy* proxy = nullptr;
    ProxyTracker tracker;
    std::map<std::uint64_t, Moved> moved; // by the stream node's serial
    // Streams are taken only once a started device plays the sink: moved earlier, they would be silent on
    // the output until the filter and its links are up.
    bool capturing = false;
    // The filter of the aggregate device built on this tap, with its links, once the device is destroyed: it
    // plays the captured streams through, unprocessed, until they play on their outputs again.
    std::unique_ptr<PipeWireRouteFilter> handbackFilter;
    std::vector<std::unique_ptr<LinkProxy>> handbackLinks;

    Tap() = default;
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
    // The sink goes before the handback filter (see dropSink).
    ~Tap() {
        tracker.stop();
        if (proxy != nullptr) {
            pw_proxy_destroy(proxy);
        }
    }
};

struct PipeWireHardware::Aggregate {
    AudioObjectID id = 0;
    AggregateDeviceDescription description;
    std::string deviceName;
    std::uint64_t deviceSerial = 0;
    std::string tapSinkName;
    std::string filterNodeName;
    // Its filter or its tap's capture sink left the graph (someone destroyed it): the device is no longer
    // alive.
    bool lost = false;
    std::shared_ptr<PipeWireConnection> connection;
    std::unique_ptr<PipeWireRouteFilter> filter;
    std::vector<std::unique_ptr<LinkProxy>> links;
    std::optional<AudioDeviceIOProcID> procID;
};

} // namespace calmora
