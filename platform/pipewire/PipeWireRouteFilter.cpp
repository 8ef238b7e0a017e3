#include "PipeWireRouteFilter.h"

#include "CycleGap.h"
#include "PipeWireConnection.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <pipewire/data-loop.h>
#include <spa/param/audio/format-utils.h>

namespace calmora::pipewire {
namespace {

// Documented as callable from the process callback ("RT safe"); the declarations just lack the attribute.
void* dspBuffer(void* port, std::uint32_t frames) noexcept CALMORA_NONBLOCKING {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"
#endif
    return pw_filter_get_dsp_buffer(port, frames);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}

} // namespace

// The `()` zeroes both arrays. m_silence has to stay zero, because it stands in for a missing
// input, so the block must not write to its input buffers.
PipeWireRouteFilter::PipeWireRouteFilter(std::shared_ptr<PipeWireConnection> connection, pw_context* context)
    : m_connection(std::move(connection)), m_context(context), m_silence(new float[maxFrames]()),
      m_scratch(new float[maxFrames]()) {}

// stop() comes first so that no cycle is inside the block while members go away. m_connection is
// released only after this body, when the filter is gone.
PipeWireRouteFilter::~PipeWireRouteFilter() {
    stop();
    if (m_filter != nullptr) {
        spa_hook_remove(&m_listener);
        pw_filter_destroy(m_filter);
    }
}

int PipeWireRouteFilter::create(const std::string& nodeName, const std::string& description,
                                const std::string& latency, const std::vector<std::string>& channels,
                                bool monoOutput) {
    assert(m_filter == nullptr);
    assert(!channels.empty() && channels.size() <= maxChannels);
    assert(!monoOutput || channels.size() == 2);
    m_channels = channels;
    m_inputCount = static_cast<std::uint32_t>(channels.size());
    m_outputCount = monoOutput ? 1 : m_inputCount;
    // Passive ports: the filter never keeps the capture sink or the output running by itself, so with nothing
    // playing the output suspends as it would without us. PipeWire 0.3 takes this from our links
    // (link.passive); from 1.0 on the link factory ignores that and the ports' own passivity decides.
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE,
                          "DSP", PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
                          description.c_str(), "node.passive", "true", nullptr);
    if (!latency.empty()) {
        pw_properties_set(props, PW_KEY_NODE_LATENCY, latency.c_str());
    }
    m_filter = pw_filter_new(m_connection->core(), nodeName.c_str(), props);
    if (m_filter == nullptr) {
        return errno != 0 ? -errno : -ENOMEM;
    }
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.process = &PipeWireRouteFilter::onProcess;
        e.state_changed = &PipeWireRouteFilter::onStateChanged;
        return e;
    }();
    pw_filter_add_listener(m_filter, &m_listener, &events, this);

    for (std::uint32_t i = 0; i < m_inputCount; ++i) {
        for (const bool input : {true, false}) {
            if (!input && i >= m_outputCount) {
                continue;
            }
            const std::string channel = !input && monoOutput ? std::string("MONO") : channels[i];
            const std::string name = (input ? "input_" : "output_") + channel;
            pw_properties* portProps =
                pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                  name.c_str(), PW_KEY_AUDIO_CHANNEL, channel.c_str(), nullptr);
            void* port = pw_filter_add_port(m_filter, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, portProps, nullptr, 0);
            if (port == nullptr) {
                return errno != 0 ? -errno : -ENOMEM;
            }
            (input ? m_inputs : m_outputs)[i] = port;
        }
    }
    const int res = pw_filter_connect(
        m_filter, static_cast<pw_filter_flags>(PW_FILTER_FLAG_RT_PROCESS | PW_FILTER_FLAG_INACTIVE), nullptr,
        0);
    return res < 0 ? res : 0;
}

std::uint32_t PipeWireRouteFilter::nodeID() const {
    return m_filter != nullptr ? pw_filter_get_node_id(m_filter) : SPA_ID_INVALID;
}

void PipeWireRouteFilter::onStateChanged(void* data, pw_filter_state /*old*/, pw_filter_state state,
                                         const char* /*error*/) {
    auto* self = static_cast<PipeWireRouteFilter*>(data);
    assert(self != nullptr);
    // m_error is never reset, so after one error state start() keeps returning -EIO and a new
    // object is needed.
    if (state == PW_FILTER_STATE_ERROR && self->m_error == 0) {
        self->m_error = -EIO;
    }
}

void PipeWireRouteFilter::setBlock(RealtimeBlock block) {
    assert(!m_running.load());
    m_block = std::move(block);
}

int PipeWireRouteFilter::start() {
    if (m_filter == nullptr) {
        return -EINVAL;
    }
    if (m_error != 0) {
        return m_error;
    }
    // Makes the first cycle count as no pause, so nothing is flushed. The release store to
    // m_running below publishes this to the data thread along with the block.
    m_nextPosition = noPosition;
    m_passThrough.store(false, std::memory_order_release);
    // The block is in place before the callback may see `running`.
    m_running.store(true, std::memory_order_release);
    const int res = pw_filter_set_active(m_filter, true);
    // After passThrough() the filter is still active and may already be in the block, so a failure
    // waits too. m_active keeps its value, so that stop() still deactivates such a filter.
    if (res < 0) {
        m_running.store(false, std::memory_order_release);
        waitForDataThread();
        return res;
    }
    m_active = true;
    return 0;
}

void PipeWireRouteFilter::stop() {
    if (m_filter == nullptr) {
        return;
    }
    // m_passThrough falls first: a cycle that sees m_running go false then also sees no
    // pass-through and plays silence, not raw input.
    m_passThrough.store(false, std::memory_order_release);
    m_running.store(false, std::memory_order_release);
    waitForDataThread();
    if (m_active) {
        pw_filter_set_active(m_filter, false);
        m_active = false;
    }
}

void PipeWireRouteFilter::passThrough() {
    if (m_filter == nullptr) {
        return;
    }
    // The reverse of stop(): raised before m_running falls, so the first cycle that skips the
    // block already copies its input, with no silent cycle between.
    m_passThrough.store(true, std::memory_order_release);
    m_running.store(false, std::memory_order_release);
    waitForDataThread();
}

// Callers lower m_running first: the wait covers only cycles that began before the no-op runs, and
// later ones must find the flag down.
void PipeWireRouteFilter::waitForDataThread() {
    // A blocking no-op on the data loop returns once any process call that started before it has returned.
    pw_data_loop* dataLoop = pw_context_get_data_loop(m_context);
    if (dataLoop == nullptr) {
        return;
    }
    pw_data_loop_invoke(
        dataLoop, [](spa_loop*, bool, std::uint32_t, const void*, size_t, void*) -> int { return 0; }, 0,
        nullptr, 0, true, nullptr);
}

void PipeWireRouteFilter::onProcess(void* data, spa_io_position* position) noexcept {
    static_cast<PipeWireRouteFilter*>(data)->process(position);
}

void PipeWireRouteFilter::process(spa_io_position* position) noexcept {
    const std::uint32_t frames =
        position != nullptr ? static_cast<std::uint32_t>(position->clock.duration) : 0;
    if (frames == 0) {
        return;
    }
    const std::uint32_t bytes = frames * static_cast<std::uint32_t>(sizeof(float));
    float* outputs[maxChannels] = {};
    for (std::size_t i = 0; i < m_outputCount; ++i) {
        outputs[i] = static_cast<float*>(dspBuffer(m_outputs[i], frames));
    }
    const bool running = m_running.load(std::memory_order_acquire);
    if (!running || frames > maxFrames || m_block.function == nullptr) {
        // Stopped, silence; handing back, what comes in goes out unchanged (averaged for a mono output, as
        // the processor mixes it).
        const bool through = m_passThrough.load(std::memory_order_acquire);
        if (monoOutput()) {
            const auto* left = through ? static_cast<const float*>(dspBuffer(m_inputs[0], frames)) : nullptr;
            const auto* right = through ? static_cast<const float*>(dspBuffer(m_inputs[1], frames)) : nullptr;
            if (outputs[0] != nullptr) {
                for (std::uint32_t j = 0; j < frames; ++j) {
                    outputs[0][j] =
                        0.5f * ((left != nullptr ? left[j] : 0.0f) + (right != nullptr ? right[j] : 0.0f));
                }
            }
            return;
        }
        for (std::size_t i = 0; i < m_outputCount; ++i) {
            if (outputs[i] == nullptr) {
                continue;
            }
            const void* input = through ? dspBuffer(m_inputs[i], frames) : nullptr;
            if (input != nullptr) {
                std::memcpy(outputs[i], input, bytes);
            } else {
                std::memset(outputs[i], 0, bytes);
            }
        }
        return;
    }
    for (std::size_t i = 0; i < m_inputCount; ++i) {
        auto* input = static_cast<float*>(dspBuffer(m_inputs[i], frames));
        m_inputBuffers[i] = AudioBuffer{1, bytes, input != nullptr ? input : m_silence.get()};
        // Missing outputs share the scratch buffer: what lands there is dropped anyway.
        m_outputBuffers[i] = AudioBuffer{1, bytes, outputs[i] != nullptr ? outputs[i] : m_scratch.get()};
    }
    const AudioBufferList inputList{m_inputCount, m_inputBuffers.data()};
    // One buffer of one channel is the processor's mono output.
    AudioBufferList outputList{m_outputCount, m_outputBuffers.data()};
    AudioIOCycle cycle;
    const double sampleTime = static_cast<double>(position->clock.position);
    const std::uint64_t hostTime = position->clock.nsec;
    cycle.now = AudioTimeStamp{sampleTime, hostTime};
    cycle.inputTime = cycle.now;
    cycle.outputTime = cycle.now;
    // Our links are passive, so the filter is not scheduled while nothing plays; after such a pause the
    // lookahead's old tail is flushed. After a cycle or two the graph skipped, the tail is what came just
    // before and plays on.
    const std::uint32_t rateHz = position->clock.rate.denom != 0 ? position->clock.rate.denom : 48000;
    const std::uint64_t cycleNanos = std::uint64_t{frames} * 1000000000u / rateHz;
    const bool resumed =
        m_nextPosition != noPosition && followsPause(m_nextPosition, m_nextNanos, position->clock.position,
                                                     position->clock.nsec, frames, cycleNanos);
    m_nextPosition = position->clock.position + frames;
    m_nextNanos = position->clock.nsec + cycleNanos;
    if (resumed) {
        flushAfterPause(cycle, frames, rateHz);
    }
    cycle.input = &inputList;
    cycle.output = &outputList;
    m_block(cycle);
}

void PipeWireRouteFilter::flushAfterPause(const AudioIOCycle& timing, std::uint32_t frames,
                                          std::uint32_t rateHz) noexcept {
    // The processor's lookahead still holds the last milliseconds of the sound before the pause; played now
    // they would click ahead of the new sound. 10 ms of silence push them out (the lookahead is shorter at
    // every rate), into the scratch buffer, unheard. The leveller's state is otherwise kept.
    const std::uint32_t wanted = std::min(maxFrames, rateHz / 100);
    for (std::uint32_t flushed = 0; flushed < wanted;) {
        const std::uint32_t chunk = std::min(frames, wanted - flushed);
        const auto bytes = static_cast<std::uint32_t>(chunk * sizeof(float));
        std::array<AudioBuffer, maxChannels> silent;
        std::array<AudioBuffer, maxChannels> dropped;
        silent.fill(AudioBuffer{1, bytes, m_silence.get()});
        dropped.fill(AudioBuffer{1, bytes, m_scratch.get()});
        const AudioBufferList inputList{m_inputCount, silent.data()};
        AudioBufferList outputList{m_outputCount, dropped.data()};
        AudioIOCycle cycle = timing;
        cycle.input = &inputList;
        cycle.output = &outputList;
        m_block(cycle);
        flushed += chunk;
    }
}

} // namespace calmora::pipewire
