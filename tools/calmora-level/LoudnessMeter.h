#pragma once

#include "ChannelLayout.h"

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace calmora {

// Values are −inf when there is nothing to measure: integrated loudness of silence, true peak of zeros.
struct LoudnessMeasurement {
    double integratedLUFS = 0;
    double loudnessRangeLU = 0;
    double truePeakDBTP = 0;
    // The largest change of short-term loudness from one 3 s window to the next, |S(t) − S(t − 3 s)|: the
    // jump a listener hears where a passage gets louder or quieter. Windows below −70 LUFS (R128's absolute
    // gate) are left out; 0 when no two full windows are measurable.
    double largestShortTermStepLU = 0;
    // Short-term loudness (the last 3 s) every shortTermStepSeconds, the first at the end of the first
    // step; −inf where the window holds only silence.
    std::vector<double> shortTermLUFS;
};

inline constexpr double shortTermStepSeconds = 0.1;
inline constexpr std::size_t shortTermStepsPerWindow = 30; // 3 s

// EBU R128 measurement (integrated loudness, loudness range, true peak) of a stream of interleaved frames.
// Its memory does not grow with the stream's length unless the short-term series is kept.
class LoudnessMeter {
public:
    enum class ShortTermSeries { dropped, kept };

    // Null when libebur128 refuses the layout or rate, or memory is exhausted. The layout's positions give
    // each channel its BS.1770 weight.
    static std::unique_ptr<LoudnessMeter> create(const ChannelLayout& layout, int sampleRateHz,
                                                 ShortTermSeries series);
    // More channels than a layout holds: libebur128's default map (the 5.1 order, the rest left out).
    static std::unique_ptr<LoudnessMeter> create(int channels, int sampleRateHz, ShortTermSeries series);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // False when memory for the loudness history is exhausted; the meter is unusable then.
    bool add(const float* interleaved, std::size_t frames);
    LoudnessMeasurement measurement() const;

private:
    // libebur128's state is an anonymous struct, which cannot be forward-declared.
    struct State;

    LoudnessMeter(std::unique_ptr<State> state, int channels, std::size_t framesPerStep,
                  bool stepsTileTheWindow, ShortTermSeries series);
    // positions: one per channel, or null for the library's default map.
    static std::unique_ptr<LoudnessMeter> create(int channels, const ChannelPosition* positions,
                                                 int sampleRateHz, ShortTermSeries series);
    // The short-term loudness at the end of the step just fed.
    bool shortTermAtStepEnd(double& shortTermLUFS);
    void noteStep(double shortTermLUFS);

    std::unique_ptr<State> m_state;
    int m_channels;
    std::size_t m_framesPerStep;
    std::size_t m_framesIntoStep = 0;
    // Whether libebur128's 100 ms and 3 s windows are exactly one step and shortTermStepsPerWindow steps.
    bool m_stepsTileTheWindow;
    ShortTermSeries m_series;
    // The mean square of each of the last window's steps (zero before the stream began, as libebur128's
    // window is), for the short-term loudness without summing the whole window again every step.
    std::array<double, shortTermStepsPerWindow> m_recentStepEnergy{};
    std::vector<double> m_shortTerm;
    // The last window's worth of short-term values, for the largest step.
    std::array<double, shortTermStepsPerWindow> m_recentShortTerm{};
    std::size_t m_steps = 0;
    double m_largestStepLU = 0;
};

} // namespace calmora
