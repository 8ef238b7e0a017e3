#include "LoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <ebur128.h>

namespace calmora {

struct LoudnessMeter::State {
    explicit State(ebur128_state* state) : libraryState(state) {}
    ~State() {
        if (libraryState != nullptr) {
            ebur128_destroy(&libraryState);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ebur128_state* libraryState;
};

LoudnessMeter::LoudnessMeter(std::unique_ptr<State> state, int channels)
    : m_state(std::move(state)), m_channels(channels) {}

std::unique_ptr<LoudnessMeter> LoudnessMeter::create(int channels, int sampleRateHz) {
    if (channels < 1 || sampleRateHz < 1) {
        return nullptr;
    }
    auto state = std::make_unique<State>(
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRateHz),
                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK));
    if (state->libraryState == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<LoudnessMeter>(new LoudnessMeter(std::move(state), channels));
}

LoudnessMeter::~LoudnessMeter() = default;

bool LoudnessMeter::add(const float* interleaved, std::size_t frames) {
    return ebur128_add_frames_float(m_state->libraryState, interleaved, frames) == EBUR128_SUCCESS;
}

LoudnessMeasurement LoudnessMeter::measurement() const {
    LoudnessMeasurement result;
    ebur128_loudness_global(m_state->libraryState, &result.integratedLUFS);
    ebur128_loudness_range(m_state->libraryState, &result.loudnessRangeLU);
    double peak = 0;
    for (int channel = 0; channel < m_channels; ++channel) {
        double channelPeak = 0;
        ebur128_true_peak(m_state->libraryState, static_cast<unsigned>(channel), &channelPeak);
        peak = std::max(peak, channelPeak);
    }
    result.truePeakDBTP = 20 * std::log10(peak); // −inf for 0
    return result;
}

} // namespace calmora
