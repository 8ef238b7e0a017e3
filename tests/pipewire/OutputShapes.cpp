/*
 * Gives tests outputs of unusual shapes and hears outputs channel by channel. ChannelListener
 * captures a sink's monitor and turns it into 10 ms mean squares per channel; hearsOnChannels and
 * steadyLevels poll copies of those blocks and judge the newest window in steps of 100 ms.
 * switchPortLayout gives a node other ports through pw-cli and waits until they are listed, while
 * PortlessOutput puts up a sink without any. Both classes create their PipeWire objects under the
 * client's lock, and stop the client before destroying them.
 */
#include "OutputShapes.h"

#include "PipeWireTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <pipewire/filter.h>
#include <spa/param/audio/format-utils.h>
#include <sstream>
#include <string_view>
#include <thread>

namespace calmora::testing {
namespace {

spa_audio_channel channelNamed(std::string_view name) {
    static const std::pair<std::string_view, spa_audio_channel> names[] = {
        {"MONO", SPA_AUDIO_CHANNEL_MONO}, {"FL", SPA_AUDIO_CHANNEL_FL},     {"FR", SPA_AUDIO_CHANNEL_FR},
        {"FC", SPA_AUDIO_CHANNEL_FC},     {"LFE", SPA_AUDIO_CHANNEL_LFE},   {"RL", SPA_AUDIO_CHANNEL_RL},
        {"RR", SPA_AUDIO_CHANNEL_RR},     {"SL", SPA_AUDIO_CHANNEL_SL},     {"SR", SPA_AUDIO_CHANNEL_SR},
        {"AUX0", SPA_AUDIO_CHANNEL_AUX0}, {"AUX1", SPA_AUDIO_CHANNEL_AUX1},
    };
    for (const auto& [text, channel] : names) {
        if (text == name) {
            return channel;
        }
    }
    // A non-fatal failure: the test is marked failed but carries on, and the unknown channel keeps
    // its place so that the count stays right.
    ADD_FAILURE() << "no channel named " << name;
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// Splits at commas without trimming: "FL,FR" gives two channels, while in "FL, FR" the second name
// would start with a space and not be found. An empty string gives an empty list.
std::vector<spa_audio_channel> channelsOf(const std::string& positions) {
    std::vector<spa_audio_channel> channels;
    std::stringstream list(positions);
    std::string name;
    while (std::getline(list, name, ',')) {
        channels.push_back(channelNamed(name));
    }
    return channels;
}

double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

} // namespace

ChannelListener::ChannelListener(const std::string& nodeName, const std::string& positions)
    : m_client("channel-listener") {
    const std::vector<spa_audio_channel> channels = channelsOf(positions);
    m_channels = channels.size();
    m_sums.assign(m_channels, 0.0);
    // `info.position` below has SPA_AUDIO_MAX_CHANNELS entries, so a longer list would be written
    // past its end.
    if (m_client.core() == nullptr || m_channels == 0 || m_channels > SPA_AUDIO_MAX_CHANNELS) {
        return;
    }
    m_client.lock();
    // Capturing the sink makes the stream link to the monitor of the target output and not to a
    // source.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT, nodeName.c_str(),
        PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_NAME, "calmora-test-channel-listener", nullptr);
    m_stream = pw_stream_new(m_client.core(), "calmora-test-channel-listener", props);
    // Static because PipeWire keeps the pointer to this table for as long as the listener is
    // hooked up.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = [](void* data) { static_cast<ChannelListener*>(data)->process(); };
        return e;
    }();
    pw_stream_add_listener(m_stream, &m_listener, &events, this);
    spa_audio_info_raw info{};
    // Interleaved floats in one data plane, which is the layout process() indexes. The positions
    // follow the caller's list, so channel c of a block is the c-th name given.
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rateHz;
    info.channels = static_cast<std::uint32_t>(m_channels);
    for (std::size_t i = 0; i < m_channels; ++i) {
        info.position[i] = channels[i];
    }
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof storage);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // With RT_PROCESS the process callback runs on PipeWire's data thread, not in the loop that
    // the client's lock guards; hence the separate mutex around the blocks.
    pw_stream_connect(m_stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    m_client.unlock();
    m_client.start();
}

// The client stops first, and the hook goes before the stream, so that destroying the stream sends
// no events to an object that is being torn down.
ChannelListener::~ChannelListener() {
    m_client.stop();
    if (m_stream != nullptr) {
        spa_hook_remove(&m_listener);
        pw_stream_destroy(m_stream);
    }
}

// Adds one buffer to the running sums. Whatever is dequeued has to be queued again, even when it
// carries no data, or the stream would run out of buffers.
void ChannelListener::process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream);
    if (buffer == nullptr) {
        return;
    }
    const spa_data& data = buffer->buffer->datas[0];
    if (data.data != nullptr && data.chunk != nullptr) {
        const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) +
                                                             data.chunk->offset % data.maxsize);
        // Whole frames only: with 6 channels a frame is 24 bytes, so a chunk of 6144 bytes holds
        // 256.
        const std::uint32_t frames =
            data.chunk->size / static_cast<std::uint32_t>(m_channels * sizeof(float));
        const std::lock_guard lock(m_mutex);
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (std::size_t c = 0; c < m_channels; ++c) {
                const double sample = samples[i * m_channels + c];
                m_sums[c] += sample * sample;
            }
            // Blocks do not follow buffer borders: a block begun here is carried in m_sums and
            // m_fill and finished by a later call.
            if (++m_fill == blockFrames) {
                std::vector<double> block(m_channels);
                for (std::size_t c = 0; c < m_channels; ++c) {
                    block[c] = m_sums[c] / blockFrames;
                    m_sums[c] = 0;
                }
                m_blocks.push_back(std::move(block));
                m_fill = 0;
            }
        }
    }
    pw_stream_queue_buffer(m_stream, buffer);
}

// Returns a copy, so callers can evaluate it without holding up the audio thread.
std::vector<std::vector<double>> ChannelListener::blocks() const {
    const std::lock_guard lock(m_mutex);
    return m_blocks;
}

::testing::AssertionResult hearsOnChannels(ChannelListener& listener, const std::vector<double>& expected,
                                           double toleranceDB, const Pump& pump, double windowSeconds,
                                           double deadlineSeconds, std::vector<double>* heardRMS) {
    if (!listener.connected()) {
        return ::testing::AssertionFailure() << "the listener could not connect";
    }
    if (expected.size() != listener.channels()) {
        return ::testing::AssertionFailure()
               << expected.size() << " levels expected for " << listener.channels() << " channels";
    }
    constexpr double silenceRMS = 0.005;
    constexpr std::size_t stepBlocks = 10; // 100 ms
    const auto windowBlocks = static_cast<std::size_t>(std::lround(windowSeconds * 100));
    // A wanted level of exactly 0 means silence, because a ratio to it would divide by zero.
    // Otherwise the difference is taken in dB: 0.09 heard for 0.1 wanted is −0.92 dB.
    const auto holds = [&](double rms, double wanted) {
        return wanted == 0 ? rms < silenceRMS : std::fabs(decibels(rms / wanted)) <= toleranceDB;
    };
    std::vector<double> lastWindow;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
    while (true) {
        const std::vector<std::vector<double>> blocks = listener.blocks();
        if (blocks.size() >= windowBlocks) {
            // Just the newest window is judged at each look, and blocks from before the call count
            // too. A test that wants to hear what follows a change should therefore start its
            // listener after it.
            const std::size_t from = blocks.size() - windowBlocks;
            bool met = true;
            lastWindow.assign(expected.size(), 0.0);
            for (std::size_t c = 0; c < expected.size(); ++c) {
                double windowSum = 0;
                // The window should be a whole number of 100 ms steps, since the mean below
                // divides by all its blocks: 0.8 s makes 80 blocks and 8 steps.
                for (std::size_t step = from; step + stepBlocks <= blocks.size(); step += stepBlocks) {
                    double sum = 0;
                    for (std::size_t b = step; b < step + stepBlocks; ++b) {
                        sum += blocks[b][c];
                    }
                    windowSum += sum;
                    // Every step of every channel must hold, so a short dropout fails the window
                    // even if its overall level fits. The loops run on after a miss to complete
                    // lastWindow for the failure text.
                    met = met && holds(std::sqrt(sum / stepBlocks), expected[c]);
                }
                lastWindow[c] = std::sqrt(windowSum / double(windowBlocks));
            }
            if (met) {
                if (heardRMS != nullptr) {
                    *heardRMS = lastWindow;
                }
                return ::testing::AssertionSuccess();
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        if (pump) {
            pump();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "after " << deadlineSeconds << " s, " << listener.blocks().size()
            << " blocks heard; the last window per channel (heard / wanted RMS):";
    for (std::size_t c = 0; c < expected.size(); ++c) {
        // A −1 means that no full window was heard before the deadline.
        failure << " " << std::fixed << std::setprecision(4) << (c < lastWindow.size() ? lastWindow[c] : -1.0)
                << "/" << expected[c];
    }
    return failure;
}

// Measures levels instead of comparing them with wanted ones: returns each channel's RMS over the
// newest window once no sounding channel strays from its own level by more than steadyDB. The
// result is empty when the deadline passes or the listener is not connected.
std::optional<std::vector<double>> steadyLevels(ChannelListener& listener, const Pump& pump,
                                                double windowSeconds, double steadyDB,
                                                double deadlineSeconds) {
    constexpr double silenceRMS = 0.005;
    constexpr std::size_t stepBlocks = 10; // 100 ms
    const auto windowBlocks = static_cast<std::size_t>(std::lround(windowSeconds * 100));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
    while (listener.connected()) {
        const std::vector<std::vector<double>> blocks = listener.blocks();
        if (blocks.size() >= windowBlocks) {
            const std::size_t from = blocks.size() - windowBlocks;
            std::vector<double> window(listener.channels(), 0.0);
            bool steady = true;
            for (std::size_t c = 0; c < window.size(); ++c) {
                for (std::size_t b = from; b < blocks.size(); ++b) {
                    window[c] += blocks[b][c];
                }
                window[c] = std::sqrt(window[c] / double(windowBlocks));
                // A channel below the silence limit skips the steps: its faint remains may vary,
                // and a level of 0 would be a divisor.
                for (std::size_t step = from; window[c] >= silenceRMS && step + stepBlocks <= blocks.size();
                     step += stepBlocks) {
                    double sum = 0;
                    for (std::size_t b = step; b < step + stepBlocks; ++b) {
                        sum += blocks[b][c];
                    }
                    steady =
                        steady && std::fabs(decibels(std::sqrt(sum / stepBlocks) / window[c])) <= steadyDB;
                }
            }
            if (steady) {
                return window;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        if (pump) {
            pump();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return std::nullopt;
}

bool switchPortLayout(const std::string& nodeName, const std::string& positions, std::uint32_t rateHz,
                      double deadlineSeconds) {
    const std::vector<spa_audio_channel> channels = channelsOf(positions);
    std::string list;
    std::vector<std::string> wanted;
    std::stringstream names(positions);
    std::string name;
    while (std::getline(names, name, ',')) {
        // For a node `sink` and "FL,FR" this makes the list " FL FR" for the command and the port
        // names `sink:playback_FL` and `sink:playback_FR` to wait for.
        list += " " + name;
        wanted.push_back(nodeName + ":playback_" + name);
    }
    // The command's success does not tell that the new ports exist yet, so the loop below watches
    // for them.
    if (runCommand("pw-cli set-param " + nodeName +
                   " PortConfig '{ direction: Input, mode: dsp, monitor: true, format: { mediaType: audio, "
                   "mediaSubtype: raw, format: F32P, rate: " +
                   std::to_string(rateHz) + ", channels: " + std::to_string(channels.size()) +
                   ", position: [" + list + " ] } }'") != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
    while (true) {
        std::string ports;
        runCommand("pw-link -i", &ports);
        std::stringstream lines(ports);
        std::string line;
        std::size_t found = 0;
        while (std::getline(lines, line)) {
            // A line must match a wanted name in full. Ports beyond the wanted ones are not
            // counted, so the wait ends once the new ones are there, whatever else is listed.
            found += static_cast<std::size_t>(std::count(wanted.begin(), wanted.end(), line));
        }
        if (found == wanted.size()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A filter that announces itself as an audio sink but never gets a port, so it shows up as an
// output with nothing to link to.
PortlessOutput::PortlessOutput(const std::string& name) : m_client("portless-output") {
    if (m_client.core() == nullptr) {
        return;
    }
    m_client.lock();
    // No suspend timer, as for TemporaryOutput: WirePlumber 0.4.13 crashes when it fires after the node left.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Sink",
                                             PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                             "Portless", "session.suspend-timeout-seconds", "0", nullptr);
    m_filter = pw_filter_new(m_client.core(), name.c_str(), props);
    // A filter that could not connect is dropped at once, and the null pointer keeps the
    // destructor from destroying it a second time.
    if (m_filter != nullptr && pw_filter_connect(m_filter, PW_FILTER_FLAG_NONE, nullptr, 0) < 0) {
        pw_filter_destroy(m_filter);
        m_filter = nullptr;
    }
    m_client.unlock();
    m_client.start();
}

PortlessOutput::~PortlessOutput() {
    m_client.stop();
    if (m_filter != nullptr) {
        pw_filter_destroy(m_filter);
    }
}

} // namespace calmora::testing
