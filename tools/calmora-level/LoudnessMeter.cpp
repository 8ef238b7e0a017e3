#include "LoudnessMeter.h"

#include "FileChannelLayout.h"

#include <algorithm>
#include <cmath>
#include <ebur128.h>
#include <new>

namespace calmora {

struct LoudnessMeter::State {
    explicit State(ebur128_state* state) : libraryState(state) {}
    // The pointer can be null here, because create() wraps the result of ebur128_init() before
    // checking it.
    ~State() {
        if (libraryState != nullptr) {
            ebur128_destroy(&libraryState);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ebur128_state* libraryState;
};

LoudnessMeter::LoudnessMeter(std::unique_ptr<State> state, int channels, std::size_t framesPerStep,
                             bool stepsTileTheWindow, ShortTermSeries series)
    : m_state(std::move(state)), m_channels(channels), m_framesPerStep(framesPerStep),
      m_stepsTileTheWindow(stepsTileTheWindow), m_series(series) {}

std::unique_ptr<LoudnessMeter> LoudnessMeter::create(const ChannelLayout& layout, int sampleRateHz,
                                                     ShortTermSeries series) {
    return create(static_cast<int>(layout.count), layout.positions.data(), sampleRateHz, series);
}

std::unique_ptr<LoudnessMeter> LoudnessMeter::create(int channels, int sampleRateHz, ShortTermSeries series) {
    return create(channels, nullptr, sampleRateHz, series);
}

std::unique_ptr<LoudnessMeter> LoudnessMeter::create(int channels, const ChannelPosition* positions,
                                                     int sampleRateHz, ShortTermSeries series) {
    if (channels < 1 || sampleRateHz < 1) {
        return nullptr;
    }
    // The histogram keeps libebur128's memory fixed; without it every 100 ms block of a long file stays in a
    // list (6 MB for two hours). Its 0.1 LU bins are finer than any figure we print.
    auto state = std::make_unique<State>(
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRateHz),
                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM));
    if (state->libraryState == nullptr) {
        return nullptr;
    }
    // libebur128's own default map knows only the 5.1 order; a quad or 7.1 file would lose its surrounds.
    for (int c = 0; positions != nullptr && c < channels; ++c) {
        if (ebur128_set_channel(state->libraryState, static_cast<unsigned>(c),
                                loudnessMeterChannel(positions[c])) != EBUR128_SUCCESS) {
            return nullptr;
        }
    }
    const auto framesPerStep =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(sampleRateHz * shortTermStepSeconds)));
    // libebur128 counts a window of `ms` milliseconds as rate · ms / 1000 frames, rounded down.
    const auto rate = static_cast<std::size_t>(sampleRateHz);
    const bool stepsTileTheWindow = rate % 10 == 0 && rate / 10 == framesPerStep;
    return std::unique_ptr<LoudnessMeter>(
        new LoudnessMeter(std::move(state), channels, framesPerStep, stepsTileTheWindow, series));
}

// Defined where State is complete, which unique_ptr needs in order to delete it.
LoudnessMeter::~LoudnessMeter() = default;

bool LoudnessMeter::add(const float* interleaved, std::size_t frames) {
    // Fed up to each step's end, so the short-term value is read exactly there whatever the chunk sizes.
    while (frames > 0) {
        const std::size_t taken = std::min(frames, m_framesPerStep - m_framesIntoStep);
        if (ebur128_add_frames_float(m_state->libraryState, interleaved, taken) != EBUR128_SUCCESS) {
            return false;
        }
        interleaved += taken * static_cast<std::size_t>(m_channels);
        frames -= taken;
        m_framesIntoStep += taken;
        if (m_framesIntoStep == m_framesPerStep) {
            m_framesIntoStep = 0;
            double shortTerm = 0;
            if (!shortTermAtStepEnd(shortTerm)) {
                return false;
            }
            noteStep(shortTerm);
            if (m_series == ShortTermSeries::dropped) {
                continue;
            }
            try {
                m_shortTerm.push_back(shortTerm);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
    }
    return true;
}

bool LoudnessMeter::shortTermAtStepEnd(double& shortTermLUFS) {
    if (!m_stepsTileTheWindow) {
        return ebur128_loudness_shortterm(m_state->libraryState, &shortTermLUFS) == EBUR128_SUCCESS;
    }
    // libebur128 sums its whole 3 s window for each short-term value: every 100 ms, that is thirty times
    // the sound, and it made a measured run 1.4 times as slow. The window is the step just fed and the
    // shortTermStepsPerWindow − 1 before it, so its mean square is the mean of theirs; it differs from the
    // library's only by the rounding of the sums (a few 1e-13 LU).
    double stepLUFS = 0;
    if (ebur128_loudness_window(m_state->libraryState, 100, &stepLUFS) != EBUR128_SUCCESS) {
        return false;
    }
    // The library gives loudness, 10 · log10(mean square) − 0.691, and −inf for silence.
    m_recentStepEnergy[m_steps % shortTermStepsPerWindow] =
        std::isfinite(stepLUFS) ? std::pow(10.0, (stepLUFS + 0.691) / 10.0) : 0.0;
    double sum = 0;
    for (const double energy : m_recentStepEnergy) {
        sum += energy;
    }
    const double meanSquare = sum / static_cast<double>(shortTermStepsPerWindow);
    shortTermLUFS = meanSquare > 0 ? 10.0 * std::log10(meanSquare) - 0.691 : -HUGE_VAL;
    return true;
}

void LoudnessMeter::noteStep(double shortTermLUFS) {
    constexpr double absoluteGateLUFS = -70;
    double& windowAgo = m_recentShortTerm[m_steps % shortTermStepsPerWindow];
    // The first window holds less than 3 s of sound, so steps count from the end of the second.
    if (m_steps >= 2 * shortTermStepsPerWindow - 1 && shortTermLUFS >= absoluteGateLUFS &&
        windowAgo >= absoluteGateLUFS) {
        m_largestStepLU = std::max(m_largestStepLU, std::abs(shortTermLUFS - windowAgo));
    }
    windowAgo = shortTermLUFS;
    ++m_steps;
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
    result.largestShortTermStepLU = m_largestStepLU;
    result.shortTermLUFS = m_shortTerm;
    return result;
}

} // namespace calmora
