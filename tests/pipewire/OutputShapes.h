#pragma once

// Outputs of unusual shapes and a listener that hears each of their channels apart, for the tests of the
// route on every kind of output.

#include "Hearing.h"
#include "StreamClient.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace calmora::testing {

// What an output plays on each of its channels, heard on its monitor by a capture stream with exactly the
// output's channels (`positions` as `audio.position` takes them: "FL,FR,FC", "MONO", "AUX0,AUX1"), so nothing
// is mixed or spread on the way.
class ChannelListener {
public:
    static constexpr std::uint32_t rateHz = 48000;
    static constexpr std::uint32_t blockFrames = rateHz / 100;

    ChannelListener(const std::string& nodeName, const std::string& positions);
    ~ChannelListener();
    ChannelListener(const ChannelListener&) = delete;
    ChannelListener& operator=(const ChannelListener&) = delete;

    bool connected() const { return m_stream != nullptr; }
    std::size_t channels() const { return m_channels; }
    // For each 10 ms block heard so far, the mean square of each channel.
    std::vector<std::vector<double>> blocks() const;

private:
    void process();

    StreamClient m_client;
    pw_stream* m_stream = nullptr;
    spa_hook m_listener{};
    std::size_t m_channels = 0;
    mutable std::mutex m_mutex;
    std::vector<std::vector<double>> m_blocks;
    std::vector<double> m_sums;
    std::uint32_t m_fill = 0;
};

// Waits, running `pump`, until every 100 ms of the last `windowSeconds` heard holds on each channel the RMS
// `expected` names for it within ±`toleranceDB` (an expected RMS of 0: below 0.005, silence), or the deadline
// passes. On failure the message gives the levels heard last, per channel.
::testing::AssertionResult hearsOnChannels(ChannelListener& listener, const std::vector<double>& expected,
                                           double toleranceDB, const Pump& pump, double windowSeconds = 0.8,
                                           double deadlineSeconds = 30,
                                           std::vector<double>* heardRMS = nullptr);

// Waits, running `pump`, until the last `windowSeconds` heard are steady: on every channel that is not
// silent (0.005 RMS and above), each 100 ms lies within ±`steadyDB` of the window's RMS. Then the window's
// RMS per channel; none once `deadlineSeconds` passed.
std::optional<std::vector<double>> steadyLevels(ChannelListener& listener, const Pump& pump,
                                                double windowSeconds = 1.5, double steadyDB = 0.05,
                                                double deadlineSeconds = 30);

// Gives an output (an adapter node such as a TemporaryOutput) new playback and monitor ports with the
// channels `positions` names, as the server does when it configures a node again, and waits until they are
// there. The server does it only while the output is not running. False when pw-cli failed or the ports did
// not come within the deadline.
bool switchPortLayout(const std::string& nodeName, const std::string& positions, std::uint32_t rateHz = 48000,
                      double deadlineSeconds = 15);

// An Audio/Sink node of this process's own (a pw_filter) that has no playback port at all: an output nothing
// can be played into. Its node name must start with `TemporaryOutput::prefix`.
class PortlessOutput {
public:
    explicit PortlessOutput(const std::string& name);
    ~PortlessOutput();
    PortlessOutput(const PortlessOutput&) = delete;
    PortlessOutput& operator=(const PortlessOutput&) = delete;
    bool connected() const { return m_filter != nullptr; }

private:
    StreamClient m_client;
    pw_filter* m_filter = nullptr;
};

} // namespace calmora::testing
