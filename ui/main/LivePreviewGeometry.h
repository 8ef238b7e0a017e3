#pragma once

// Where the live preview draws what it draws: pure functions of the meter values and the canvas size, so the
// drawing code only paints and the tests check the geometry directly. No Qt.

#include <vector>

namespace calmora {

// The loudness bar spans -60 LUFS (0, left end) to -5 LUFS (1, right end); no signal, anything not finite
// and anything at or below -60 sit at the left end, anything louder than -5 at the right end.
float loudnessPosition(float loudnessLUFS);
// The comfort level, -23.3 LUFS, on the same scale: about 0.6673.
float comfortReferencePosition();

// The level gauge spans -12 dB (0, "Turned down") to +6 dB (1, "Boosted"), 0 dB at two thirds; a change that
// is not finite counts as 0 dB.
float gaugePosition(float levelChangeDB);
inline constexpr double gaugeZeroPosition = 2.0 / 3.0;

struct CanvasPoint {
    double x = 0;
    double y = 0;
    bool operator==(const CanvasPoint&) const = default;
};

// How far from the midline a waveform value is drawn, as a fraction of the largest excursion (0 to 1, with
// the value's sign): on a level scale, full scale (1.0) at the edge and waveformFloorDB on the midline.
// The values are single samples, one a millisecond: on a linear scale a programme near the comfort level
// (peaks about -19 dBFS) drew within a tenth of the box and quiet speech as a flat line. Values beyond +-1
// count as full scale; NaN as silence.
float waveformExcursion(float sample);
inline constexpr float waveformFloorDB = -48.0f;

// The open polyline of one waveform on a canvas of width x height: evenly spread from x 0 to the width,
// midline at half the height, a value's excursion (above) times 44% of the height from it, positive up.
// Fewer than two values draw nothing.
std::vector<CanvasPoint> waveformPoints(const std::vector<float>& samples, double width, double height);

// The x of a marker's centre, or of the dashed comfort line, on a bar `width` wide.
inline double positionX(double position, double width) {
    return width * position;
}

} // namespace calmora
