/*
 * Draws the loudness curves of a measured run and puts them in place as a PNG in two steps.
 * prepare() draws the picture and encodes it into a QSaveFile, which leaves the destination alone;
 * commit() then moves it there. commit() dereferences the file that prepare() made, so it may
 * follow only a successful prepare(). Both return an empty string on success and an error text
 * otherwise.
 */
#include "LevelPlot.h"

#include "LoudnessPlot.h"
#include "RealtimeDSP.h"

#include <QFileInfo>
#include <QSaveFile>

namespace calmora {

// Defined here because the header only forward-declares QSaveFile, and the unique_ptr member needs
// the complete type to delete it.
LevelPlotFile::LevelPlotFile() = default;
// Destroyed uncommitted, QSaveFile removes its temporary file.
LevelPlotFile::~LevelPlotFile() = default;

std::string LevelPlotFile::prepare(const LevelReport& report) {
    if (!report.input || !report.output) {
        return "nothing measured to plot";
    }
    // Declared outside the block so that the picture outlives the plot and the offscreen GUI,
    // which end before encoding starts.
    QImage image;
    {
        const auto gui = startOffscreenGui();
        LoudnessPlot plot;
        const QString channels = report.channels == 1 ? QStringLiteral("1 channel")
                                                      : QStringLiteral("%1 channels").arg(report.channels);
        plot.title =
            QStringLiteral("Short-term loudness of %1 (%2), before and after levelling")
                .arg(QFileInfo(QString::fromStdString(report.options.inputPath)).fileName(), channels);
        plot.stepSeconds = shortTermStepSeconds;
        plot.before = {loudnessCurveLabel(QStringLiteral("input"), report.input->integratedLUFS),
                       report.input->shortTermLUFS};
        plot.after = {loudnessCurveLabel(report.options.bypass ? QStringLiteral("output, bypassed")
                                                               : QStringLiteral("levelled"),
                                         report.output->integratedLUFS),
                      report.output->shortTermLUFS};
        // A bypassed run does not aim at the target, so its plot gets no target line.
        if (!report.options.bypass) {
            plot.targetLUFS = loudnessTargetLUFS;
        }
        image = drawLoudnessPlot(plot);
    }
    const QString path = QString::fromStdString(report.options.plotPath);
    m_file = std::make_unique<QSaveFile>(path);
    if (!m_file->open(QIODevice::WriteOnly)) {
        return QStringLiteral("cannot write %1: %2").arg(path, m_file->errorString()).toStdString();
    }
    if (!image.save(m_file.get(), "PNG")) {
        return "cannot encode the picture as PNG";
    }
    return {};
}

std::string LevelPlotFile::commit() {
    if (!m_file->commit()) {
        return QStringLiteral("cannot write %1: %2")
            .arg(m_file->fileName(), m_file->errorString())
            .toStdString();
    }
    return {};
}

} // namespace calmora
