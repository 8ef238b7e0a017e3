#pragma once

#include <cstddef>
#include <memory>

namespace calmora {

// Values are −inf when there is nothing to measure: integrated loudness of silence, true peak of zeros.
struct LoudnessMeasurement {
    double integratedLUFS = 0;
    double loudnessRangeLU = 0;
    double truePeakDBTP = 0;
};

// EBU R128 measurement (integrated loudness, loudness range, true peak) of a stream of interleaved frames.
class LoudnessMeter {
public:
    // Null when libebur128 refuses the layout or rate, or memory is exhausted.
    static std::unique_ptr<LoudnessMeter> create(int channels, int sampleRateHz);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // False when memory for the loudness history is exhausted; the meter is unusable then.
    bool add(const float* interleaved, std::size_t frames);
    LoudnessMeasurement measurement() const;

private:
    // libebur128's state is an anonymous struct, which cannot be forward-declared.
    struct State;

    LoudnessMeter(std::unique_ptr<State> state, int channels);

    std::unique_ptr<State> m_state;
    int m_channels;
};

} // namespace calmora
