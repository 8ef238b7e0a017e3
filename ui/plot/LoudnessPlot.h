#pragma once

#include <QGuiApplication>
#include <QImage>
#include <QRgb>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace calmora {

struct LoudnessCurve {
    QString label;
    // One value per step of the plot, the first at the end of the first step; values below the plot's floor
    // (silence, −inf) leave a gap.
    std::vector<double> shortTermLUFS;
};

struct LoudnessPlot {
    QString title;
    double stepSeconds = 0.1;
    LoudnessCurve before; // what was played, or the input: drawn first
    LoudnessCurve after;  // what was heard, or the output: drawn over it
    std::optional<double> targetLUFS;
};

// Colours that stay apart for colour-blind readers and in greyscale.
inline constexpr QRgb loudnessPlotBeforeColour = qRgb(0, 114, 178);
inline constexpr QRgb loudnessPlotAfterColour = qRgb(213, 94, 0);
inline constexpr QSize loudnessPlotSize{1200, 600};
// The loudness axis: fixed, so pictures of different runs compare.
inline constexpr double loudnessPlotTopLUFS = 0;
inline constexpr double loudnessPlotFloorLUFS = -60;

// Needs a QGuiApplication (for the fonts); any platform does, offscreen included.
QImage drawLoudnessPlot(const LoudnessPlot& plot, QSize size = loudnessPlotSize);

// "NAME (−23.0 LUFS)", or NAME alone for silence: a legend entry with the integrated loudness.
QString loudnessCurveLabel(const QString& name, double integratedLUFS);

// For command-line tools: an application on the offscreen platform, so drawing needs no display.
std::unique_ptr<QGuiApplication> startOffscreenGui();

// Writes the picture as PNG; `path` is replaced only once the whole file is written. Returns an error text,
// empty on success.
QString writeLoudnessPlot(const LoudnessPlot& plot, const QString& path);

} // namespace calmora
