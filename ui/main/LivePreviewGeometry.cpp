/*
 * Turns loudness, level change and samples into clamped fractions and canvas points, keeping no
 * state between calls; waveformPoints runs each sample through waveformExcursion.
 */
#include "LivePreviewGeometry.h"

#include <algorithm>
#include <cmath>

namespace calmora {

float loudnessPosition(float loudnessLUFS) {
    if (!std::isfinite(loudnessLUFS) || loudnessLUFS <= -60.0f) {
        return 0.0f;
    }
    return (std::min(loudnessLUFS, -5.0f) + 60.0f) / 55.0f;
}

float comfortReferencePosition() {
    return loudnessPosition(-23.3f);
}

float gaugePosition(float levelChangeDB) {
    const float change = std::isfinite(levelChangeDB) ? levelChangeDB : 0.0f;
    if (change <= -12.0f) {
        return 0.0f;
    }
    return (std::min(change, 6.0f) + 12.0f) / 18.0f;
}

float waveformExcursion(float sample) {
    if (std::isnan(sample) || sample == 0.0f) {
        return 0.0f;
    }
    const float magnitude = std::min(std::fabs(sample), 1.0f);
    const float levelDB = 20.0f * std::log10(magnitude);
    // A sample of 0.1 is -20 dB, so (-20 + 48) / 48 draws it about 0.58 of the way out; a level
    // below the floor would come out negative and is held at 0.
    const float excursion = std::clamp((levelDB - waveformFloorDB) / -waveformFloorDB, 0.0f, 1.0f);
    return sample < 0 ? -excursion : excursion;
}

std::vector<CanvasPoint> waveformPoints(const std::vector<float>& samples, double width, double height) {
    std::vector<CanvasPoint> points;
    const std::size_t count = samples.size();
    if (count < 2) {
        return points;
    }
    points.reserve(count);
    const double midline = height / 2.0;
    for (std::size_t i = 0; i < count; ++i) {
        // Dividing by count - 1 puts the last point on the right edge, and is why fewer than two
        // samples return early.
        points.push_back({static_cast<double>(i) * width / static_cast<double>(count - 1),
                          midline - 0.44 * height * static_cast<double>(waveformExcursion(samples[i]))});
    }
    return points;
}

} // namespace calmora
