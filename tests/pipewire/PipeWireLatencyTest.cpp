// The latency the route adds, in graph frames: a probe in this process plays a click every half second
// (longer at large quanta) and records an output, both stamped with the graph's position, once straight to
// the output and once through the route (tap → filter with the real RealtimeDSP → output). The difference is
// what the route adds; the clicks' peaks, with the processor's gains at 0 dB, show it plays them at their
// level.

#include "ApplicationIdentity.h"
#include "PipeWireTestSupport.h"
#include "RealtimeDSP.h"
#include "StreamClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <pipewire/pipewire.h>
#include <thread>

namespace calmora::testing {
namespace {

// A player and a recorder stream on a thread loop of their own.
class ClickProbe {
public:
    // Both streams run at `rateHz`, the graph's rate, so that nothing is resampled on the way; a click every
    // `clickPeriod` frames.
    ClickProbe(const std::string& playTarget, const std::string& recordTarget, std::uint32_t rateHz,
               std::uint64_t clickPeriod)
        : m_client("probe"), m_rateHz(rateHz), m_clickPeriod(clickPeriod) {
        m_client.lock();
        m_player.owner = this;
        m_recorder.owner = this;
        connect(m_player, playTarget, false);
        connect(m_recorder, recordTarget, true);
        m_client.unlock();
        m_client.start();
    }
    ~ClickProbe() {
        m_client.stop();
        for (Stream* stream : {&m_player, &m_recorder}) {
            spa_hook_remove(&stream->listener);
            pw_stream_destroy(stream->stream);
        }
    }
    // Frames from a click's graph position to where the recorder saw it, or -1 before one was seen.
    // The offset most clicks took (the smaller one on a tie): the path's latency. Now and then the graph
    // schedules a cycle differently (a click arriving a quantum early or late); that is not the route's.
    std::int64_t latency() const {
        const std::uint32_t count = std::min<std::uint32_t>(m_seen.load(), m_offsets.size());
        std::int64_t best = -1;
        std::uint32_t bestVotes = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t votes = 0;
            for (std::uint32_t j = 0; j < count; ++j) {
                votes += m_offsets[j].load() == m_offsets[i].load();
            }
            if (votes > bestVotes || (votes == bestVotes && m_offsets[i].load() < best)) {
                best = m_offsets[i].load();
                bestVotes = votes;
            }
        }
        return best;
    }
    std::uint32_t clicksSeen() const { return m_seen.load(); }
    // The loudest sample recorded.
    float peak() const { return m_peak.load(); }
    // The graph's rate and quantum in the recorder's last cycle.
    std::uint32_t graphRate() const { return m_graphRate.load(); }
    std::uint32_t graphQuantum() const { return m_graphQuantum.load(); }
    // The streams' states and what they have processed, for a failure message.
    std::string describe() {
        std::string text;
        m_client.lock();
        for (const Stream* stream : {&m_player, &m_recorder}) {
            const char* error = nullptr;
            text += std::string(stream->capture ? "recorder " : "player ") +
                    pw_stream_state_as_string(pw_stream_get_state(stream->stream, &error)) + " (node " +
                    std::to_string(pw_stream_get_node_id(stream->stream)) + ", " +
                    std::to_string(stream->cycles.load()) + " cycles); ";
        }
        m_client.unlock();
        return text + std::to_string(clicksSeen()) + " clicks seen, graph at " + std::to_string(graphRate()) +
               " Hz, quantum " + std::to_string(graphQuantum());
    }

private:
    struct Stream {
        ClickProbe* owner = nullptr;
        pw_stream* stream = nullptr;
        spa_hook listener{};
        std::atomic<spa_io_position*> position{nullptr};
        std::atomic<std::uint64_t> cycles{0};
        bool capture = false;
    };

    void connect(Stream& stream, const std::string& target, bool capture) {
        stream.capture = capture;
        const std::string latency = "256/" + std::to_string(m_rateHz);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback",
            PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
        if (capture) {
            pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        }
        stream.stream = pw_stream_new(m_client.core(), capture ? "click-recorder" : "click-player", props);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t) {
                if (id == SPA_IO_Position) {
                    static_cast<Stream*>(data)->position = static_cast<spa_io_position*>(area);
                }
            };
            e.process = [](void* data) {
                auto* s = static_cast<Stream*>(data);
                s->owner->process(*s);
            };
            return e;
        }();
        pw_stream_add_listener(stream.stream, &stream.listener, &events, &stream);
        connectStereoFloat(stream.stream, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, m_rateHz);
    }

    void process(Stream& stream) {
        stream.cycles.fetch_add(1, std::memory_order_relaxed);
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream.stream);
        spa_io_position* position = stream.position.load();
        if (buffer == nullptr) {
            return;
        }
        spa_data& data = buffer->buffer->datas[0];
        auto* samples = static_cast<float*>(data.data);
        if (samples == nullptr || position == nullptr) {
            pw_stream_queue_buffer(stream.stream, buffer);
            return;
        }
        const std::uint64_t start = position->clock.position;
        if (stream.capture) {
            m_graphRate = position->clock.rate.denom;
            m_graphQuantum = static_cast<std::uint32_t>(position->clock.duration);
            const std::uint32_t frames = data.chunk->size / (2 * sizeof(float));
            for (std::uint32_t i = 0; i < frames; ++i) {
                const std::uint64_t at = start + i;
                m_peak = std::max(m_peak.load(), std::fabs(samples[2 * i]));
                if (std::fabs(samples[2 * i]) > 0.05f &&
                    (m_seen.load() == 0 || at - m_lastClick > m_clickPeriod / 2)) {
                    m_lastClick = at;
                    auto offset = static_cast<std::int64_t>(at % m_clickPeriod);
                    if (offset > static_cast<std::int64_t>(m_clickPeriod / 2)) {
                        offset -= static_cast<std::int64_t>(m_clickPeriod); // seen "before" it was played
                    }
                    const std::uint32_t seen = m_seen.load();
                    if (seen < m_offsets.size()) {
                        m_offsets[seen] = offset;
                    }
                    m_seen = seen + 1;
                }
            }
        } else {
            std::uint32_t frames = data.maxsize / (2 * sizeof(float));
            if (buffer->requested > 0) {
                frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
            }
            for (std::uint32_t i = 0; i < frames; ++i) {
                const float value = (start + i) % m_clickPeriod < 4 ? 0.5f : 0.0f;
                samples[2 * i] = value;
                samples[2 * i + 1] = value;
            }
            data.chunk->offset = 0;
            data.chunk->stride = 2 * sizeof(float);
            data.chunk->size = frames * 2 * sizeof(float);
        }
        pw_stream_queue_buffer(stream.stream, buffer);
    }

    StreamClient m_client;
    std::uint32_t m_rateHz;
    std::uint64_t m_clickPeriod;
    Stream m_player;
    Stream m_recorder;
    std::uint64_t m_lastClick = 0;
    std::array<std::atomic<std::int64_t>, 16> m_offsets{};
    std::atomic<std::uint32_t> m_seen{0};
    std::atomic<float> m_peak{0};
    std::atomic<std::uint32_t> m_graphRate{0};
    std::atomic<std::uint32_t> m_graphQuantum{0};
};

struct Measured {
    std::int64_t latencyFrames = std::numeric_limits<std::int64_t>::min();
    float peak = 0;
};

struct Graph {
    std::uint32_t rateHz;
    int quantum;
    // The processor's 1.5 ms lookahead at that rate, less one frame.
    std::int64_t addedFrames;
};

void PrintTo(const Graph& graph, std::ostream* out) {
    *out << graph.rateHz << " Hz, quantum " << graph.quantum;
}

Measured measure(HardwareHarness& harness, const std::string& playTarget, const std::string& recordTarget,
                 const Graph& graph) {
    // Half a second between clicks, and at least eight quanta, so that a click is never mistaken for the
    // next one whatever the path's latency.
    const std::uint64_t clickPeriod =
        std::max<std::uint64_t>(graph.rateHz / 2, 8 * static_cast<std::uint64_t>(graph.quantum));
    ClickProbe probe(playTarget, recordTarget, graph.rateHz, clickPeriod);
    // Four clicks take two seconds on an idle machine, far longer on a loaded one.
    if (!harness.runUntil([&] { return probe.clicksSeen() >= 5; }, 60)) {
        ADD_FAILURE() << "playing to " << playTarget << ", recording " << recordTarget << ": "
                      << probe.describe();
        return {};
    }
    // The row is only what it claims while the graph really runs at its rate and quantum.
    EXPECT_EQ(probe.graphRate(), graph.rateHz) << probe.describe();
    EXPECT_EQ(probe.graphQuantum(), static_cast<std::uint32_t>(graph.quantum)) << probe.describe();
    return {probe.latency(), probe.peak()};
}

void runDSP(void* state, const AudioIOCycle& cycle) noexcept CALMORA_NONBLOCKING {
    static_cast<RealtimeDSP*>(state)->process(*cycle.input, *cycle.output);
}

// The filter runs in the output's own cycle, whatever the graph's rate and quantum: the route adds exactly
// the processor's lookahead − 1 frames at that rate, nothing for the quantum, and plays the clicks at their
// level.
class PipeWireLatency : public ::testing::TestWithParam<Graph> {};

TEST_P(PipeWireLatency, RouteAddsExactlyTheProcessorsLatencyAtEveryRateAndQuantum) {
    const Graph& graph = GetParam();
    ForcedGraphSetting rate("clock.force-rate", static_cast<int>(graph.rateHz));
    ForcedGraphSetting quantum("clock.force-quantum", graph.quantum);
    HardwareHarness harness;
    const Measured direct = measure(harness, "fake_headphones", "fake_headphones", graph);
    ASSERT_NE(direct.latencyFrames, std::numeric_limits<std::int64_t>::min());

    // The route, as the backend builds it, but capturing this process too (the probe lives here).
    TapDescription tapDescription;
    tapDescription.exclusive = true;
    tapDescription.muteBehavior = TapMuteBehavior::muted;
    AudioObjectID tap = 0;
    ASSERT_EQ(harness.hardware->createProcessTap(tapDescription, tap), kAudioHardwareNoError);
    AggregateDeviceDescription description;
    description.name = "Calmora";
    description.uid = std::string(aggregateUIDPrefix) + "LATENCY";
    description.mainSubDeviceUID = "fake_headphones";
    description.taps = {{readString(*harness.hardware, tap, {kAudioTapPropertyUID}).value_or(""), true}};
    AudioObjectID aggregate = 0;
    ASSERT_EQ(harness.hardware->createAggregateDevice(description, aggregate), kAudioHardwareNoError);
    std::shared_ptr<RealtimeDSP> dsp = RealtimeDSP::create(DSPProfile{}, graph.rateHz);
    dsp->update(DSPProfile{}, false);
    std::optional<AudioDeviceIOProcID> proc;
    ASSERT_EQ(harness.hardware->createIOProcIDWithBlock(aggregate, RealtimeBlock{&runDSP, dsp}, proc),
              kAudioHardwareNoError);
    ASSERT_EQ(harness.hardware->startDevice(aggregate, *proc), kAudioHardwareNoError);
    // Sent to the route's output, as the direct path was: the route takes what would play there.
    const Measured routed = measure(harness, "fake_headphones", "fake_headphones", graph);
    harness.hardware->stopDevice(aggregate, *proc);
    harness.hardware->destroyIOProcID(aggregate, *proc);
    harness.hardware->destroyAggregateDevice(aggregate);
    harness.hardware->destroyProcessTap(tap);

    ASSERT_NE(routed.latencyFrames, std::numeric_limits<std::int64_t>::min());
    const std::int64_t added = routed.latencyFrames - direct.latencyFrames;
    std::printf(
        "%u Hz, quantum %d: direct %lld frames, routed %lld frames, added %lld frames (processor %u); "
        "click peak direct %.4f, routed %.4f\n",
        graph.rateHz, graph.quantum, static_cast<long long>(direct.latencyFrames),
        static_cast<long long>(routed.latencyFrames), static_cast<long long>(added), dsp->latencyFrames(),
        direct.peak, routed.peak);
    RecordProperty("addedLatencyFrames", std::to_string(added));
    EXPECT_EQ(added, graph.addedFrames);
    ASSERT_GT(direct.peak, 0.0f);
    EXPECT_NEAR(20 * std::log10(routed.peak / direct.peak), 0.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Graphs, PipeWireLatency,
                         ::testing::Values(Graph{48000, 256, 71}, Graph{48000, 1024, 71},
                                           Graph{48000, 2048, 71}, Graph{48000, 8192, 71},
                                           Graph{44100, 1024, 65}, Graph{96000, 1024, 143},
                                           Graph{192000, 1024, 287}, Graph{192000, 8192, 287}),
                         [](const ::testing::TestParamInfo<Graph>& graph) {
                             return "Rate" + std::to_string(graph.param.rateHz) + "Quantum" +
                                    std::to_string(graph.param.quantum);
                         });

} // namespace
} // namespace calmora::testing
