/*
 * Builds a before and after loudness plot from a finished report and writes it to the path in the
 * report's options. The labels carry each side's integrated loudness, the curves its short-term
 * values.
 */
#include "LevelPlot.h"

#include "LoudnessPlot.h"
#include "RealtimeDSP.h"

#include <QFileInfo>

namespace calmora {

std::string writeLevelPlot(const LevelReport& report) {
    // Both are empty after --no-measure, and the code below dereferences them unchecked.
    if (!report.input || !report.output) {
        return "nothing measured to plot";
    }
    // Kept in a named local so that it lives until the plot has been written.
    const auto gui = startOffscreenGui();
    LoudnessPlot plot;
    plot.title = QStringLiteral("Short-term loudness of %1, before and after levelling")
                     .arg(QFileInfo(QString::fromStdString(report.options.inputPath)).fileName());
    plot.stepSeconds = shortTermStepSeconds;
    plot.before = {loudnessCurveLabel(QStringLiteral("input"), report.input->integratedLUFS),
                   report.input->shortTermLUFS};
    plot.after = {loudnessCurveLabel(report.options.bypass ? QStringLiteral("output, bypassed")
                                                           : QStringLiteral("levelled"),
                                     report.output->integratedLUFS),
                  report.output->shortTermLUFS};
    // A bypassed run does not aim at the target, so none is set for it.
    if (!report.options.bypass) {
        plot.targetLUFS = loudnessTargetLUFS;
    }
    return writeLoudnessPlot(plot, QString::fromStdString(report.options.plotPath)).toStdString();
}

} // namespace calmora
