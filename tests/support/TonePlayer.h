#pragma once

#include "StreamClient.h"

#include <cstdint>
#include <string>

namespace calmora::testing {

// An application playing a steady stereo sine, as long as it lives: a playback stream on a PipeWire thread
// loop of its own, to the default output or to `target`.
class TonePlayer {
public:
    TonePlayer(double frequencyHz, double amplitude, const std::string& target = {});
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    bool connected() const { return m_stream != nullptr; }
    // The stream's node id in the graph, once the server made it (else 0xffffffff).
    std::uint32_t nodeID() const;

private:
    void process();

    double m_step = 0;
    double m_amplitude = 0;
    double m_phase = 0;
    StreamClient m_client;
    pw_stream* m_stream = nullptr;
    spa_hook m_listener{};
};

} // namespace calmora::testing
