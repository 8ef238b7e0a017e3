/*
 * Draws two loudness curves over time into an image and writes it as a PNG. writeLoudnessPlot
 * calls drawLoudnessPlot, which fixes the plot area first and derives from it two mappings, time
 * to x and LUFS to y, that the grid, the target line and the curves share. Later drawing covers
 * earlier drawing, so the order of the steps decides what stays on top. A QGuiApplication must
 * exist before drawing; a tool without a display gets one from startOffscreenGui.
 */
#include "LoudnessPlot.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace calmora {
namespace {

const QColor textColour(40, 40, 40);
const QColor gridColour(222, 222, 222);
const QColor frameColour(120, 120, 120);
const QColor targetColour(110, 110, 110);

// A minus sign rather than a hyphen in front of negative numbers.
QString signedNumber(double value, int decimals) {
    // The sign is judged after rounding: -0.04 with one decimal gives "0.0" and gets no minus,
    // while -23 gives "−23.0".
    const QString digits = QString::number(std::abs(value), 'f', decimals);
    return value < 0 && digits.toDouble() != 0 ? QChar(0x2212) + digits : digits;
}

// The largest step that still gives at least five ticks; at most about twelve, so the labels never crowd.
double timeStep(double seconds) {
    constexpr std::array steps{0.5,  1.0,   2.0,   5.0,   10.0,  15.0,   30.0,
                               60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0};
    double chosen = steps.front();
    // The steps ascend, so the last one that passes is the largest: 60 s passes with 10 (60 / 10 =
    // 6) but not with 15 (4), giving 10. Below 2.5 s none passes and 0.5 stays.
    for (double step : steps) {
        if (seconds / step >= 5) {
            chosen = step;
        }
    }
    return chosen;
}

QString timeLabel(double seconds, bool minutes) {
    if (!minutes) {
        return QString::number(seconds, 'g', 6);
    }
    // 95 s becomes "1:35" and 125 s "2:05". Minutes are used above 180 s, where timeStep gives at
    // least 30 s, so rounding to whole seconds loses nothing.
    const auto whole = static_cast<long long>(std::llround(seconds));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QPainterPath curvePath(const std::vector<double>& values, double stepSeconds, const auto& xFor,
                       const auto& yFor) {
    QPainterPath path;
    bool drawing = false;
    for (std::size_t index = 0; index < values.size(); ++index) {
        const double value = values[index];
        // Negated because a comparison with NaN is false; `value < floor` would let NaN through.
        // The next value on the axis starts a new line with moveTo.
        if (!(value >= loudnessPlotFloorLUFS)) { // also −inf and NaN
            drawing = false;
            continue;
        }
        // With steps of 0.1 s, index 9 lands at 1.0 s.
        const QPointF point(xFor(static_cast<double>(index + 1) * stepSeconds), yFor(value));
        if (drawing) {
            path.lineTo(point);
        } else {
            path.moveTo(point);
            drawing = true;
        }
    }
    return path;
}

} // namespace

QImage drawLoudnessPlot(const LoudnessPlot& plot, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    // A new QImage has undefined pixels until it is filled.
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QFont labelFont = QGuiApplication::font();
    // Sized in pixels because the layout below is in pixels too; point sizes would vary with the
    // resolution.
    labelFont.setPixelSize(15);
    QFont titleFont = labelFont;
    titleFont.setPixelSize(20);
    titleFont.setBold(true);
    const QFontMetricsF labelMetrics(labelFont);

    const double left = 88, right = 28, top = 84, bottom = 66;
    // At 1200 x 600 the area is 1084 x 450 pixels, so 1 LU is 7.5 pixels high and -20 LUFS lies at
    // y = 84 + 150 = 234.
    const QRectF area(left, top, size.width() - left - right, size.height() - top - bottom);
    const std::size_t points = std::max(plot.before.shortTermLUFS.size(), plot.after.shortTermLUFS.size());
    // At least one step long, so that two empty curves do not make xFor divide by zero. 600 values
    // at 0.1 s give 60 s.
    const double seconds = std::max(static_cast<double>(points) * plot.stepSeconds, plot.stepSeconds);
    const double range = loudnessPlotTopLUFS - loudnessPlotFloorLUFS;
    const auto xFor = [&](double time) { return area.left() + time / seconds * area.width(); };
    const auto yFor = [&](double lufs) {
        return area.top() + (loudnessPlotTopLUFS - lufs) / range * area.height();
    };

    // Title, then the legend on the right of the row below it.
    painter.setPen(textColour);
    painter.setFont(titleFont);
    painter.drawText(QRectF(left, 14, area.width(), 30), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(titleFont).elidedText(plot.title, Qt::ElideRight, area.width()));
    painter.setFont(labelFont);
    // A target on or outside the limits of the axis gets neither a line nor a legend entry.
    const bool showTarget =
        plot.targetLUFS && *plot.targetLUFS > loudnessPlotFloorLUFS && *plot.targetLUFS < loudnessPlotTopLUFS;
    const QPen targetPen(targetColour, 1.5, Qt::DashLine);
    struct LegendEntry {
        QString label;
        QPen pen;
    };
    std::vector<LegendEntry> legend; // right to left
    if (showTarget) {
        legend.push_back(
            {QStringLiteral("target ") + signedNumber(*plot.targetLUFS, 1) + QStringLiteral(" LUFS"),
             targetPen});
    }
    legend.push_back(
        {plot.after.label, QPen(QColor(loudnessPlotAfterColour), 3, Qt::SolidLine, Qt::FlatCap)});
    legend.push_back(
        {plot.before.label, QPen(QColor(loudnessPlotBeforeColour), 3, Qt::SolidLine, Qt::FlatCap)});
    // Each entry's text ends at legendRight, with a 30 pixel sample line to its left. Moving on by
    // 64 leaves 26 pixels between that line and the next entry's text.
    double legendRight = area.right();
    for (const LegendEntry& entry : legend) {
        const double textWidth = labelMetrics.horizontalAdvance(entry.label);
        const QRectF textRect(legendRight - textWidth, 48, textWidth, 24);
        painter.setPen(textColour);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, entry.label);
        painter.setPen(entry.pen);
        const double lineY = std::round(textRect.center().y());
        painter.drawLine(QPointF(textRect.left() - 38, lineY), QPointF(textRect.left() - 8, lineY));
        legendRight = textRect.left() - 64;
    }

    // Grid lines and the frame are drawn crisp, one pixel wide.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Grid and labels of the loudness axis, every 10 LU.
    for (double lufs = loudnessPlotFloorLUFS; lufs <= loudnessPlotTopLUFS; lufs += 10) {
        const double y = yFor(lufs);
        painter.setPen(QPen(gridColour, 1));
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        // Without this the label would be drawn in the pale grid colour.
        painter.setPen(textColour);
        painter.drawText(QRectF(0, y - 12, left - 10, 24), Qt::AlignRight | Qt::AlignVCenter,
                         signedNumber(lufs, 0));
    }
    painter.save();
    // The origin moves to the middle of the axis before the rotation, so the text turns about its
    // own centre and reads upwards. Its rectangle is as wide as the area is high.
    painter.translate(20, area.center().y());
    painter.rotate(-90);
    painter.drawText(QRectF(-area.height() / 2, -12, area.height(), 24), Qt::AlignCenter,
                     QStringLiteral("Short-term loudness (LUFS)"));
    painter.restore();

    // Grid and labels of the time axis.
    const bool minutes = seconds > 180;
    const double step = timeStep(seconds);
    // The tolerance keeps the last tick when rounding puts it just past the end.
    for (double time = 0; time <= seconds + 1e-9; time += step) {
        const double x = xFor(time);
        painter.setPen(QPen(gridColour, 1));
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        painter.setPen(textColour);
        painter.drawText(QRectF(x - 40, area.bottom() + 6, 80, 22), Qt::AlignHCenter | Qt::AlignTop,
                         timeLabel(time, minutes));
    }
    painter.drawText(QRectF(area.left(), size.height() - 30, area.width(), 24), Qt::AlignCenter,
                     minutes ? QStringLiteral("Time (min:s)") : QStringLiteral("Time (s)"));

    if (showTarget) {
        const double y = yFor(*plot.targetLUFS);
        painter.setPen(targetPen);
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }

    painter.save();
    // Smooth lines are wanted for the curves only, and the clip cuts off values above the top of
    // the axis. restore() undoes both before the frame is drawn.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(area);
    painter.setBrush(Qt::NoBrush);
    const std::array<std::tuple<const LoudnessCurve*, QRgb, double>, 2> curves{
        std::tuple{&plot.before, loudnessPlotBeforeColour, 2.0},
        std::tuple{&plot.after, loudnessPlotAfterColour, 2.5}};
    for (const auto& [curve, colour, width] : curves) {
        painter.setPen(QPen(QColor(colour), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(curvePath(curve->shortTermLUFS, plot.stepSeconds, xFor, yFor));
    }
    painter.restore();

    // Drawn last, so that curves reaching the edge do not cover the frame.
    painter.setPen(QPen(frameColour, 1));
    painter.drawRect(area);
    return image;
}

QString loudnessCurveLabel(const QString& name, double integratedLUFS) {
    if (!std::isfinite(integratedLUFS)) {
        return name;
    }
    // One arg() call fills both places at once, so a "%2" inside the name stays as it is.
    return QStringLiteral("%1 (%2 LUFS)").arg(name, signedNumber(integratedLUFS, 1));
}

// The static initialiser installs the handler only once. Installing it again on a second call
// would make the handler its own `previous`, and it would call itself without end.
std::unique_ptr<QGuiApplication> startOffscreenGui() {
    // Drawing into an image needs no runtime folder; Qt's note that there is none would only puzzle a user.
    static const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR"))) {
                return;
            }
            if (previous != nullptr) {
                previous(type, context, message);
            } else {
                std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
            }
        });
    // QGuiApplication keeps the references for its lifetime.
    static int argc = 3;
    // Arrays rather than literals, because argv needs writable strings. argc counts these three
    // and not the closing null.
    static char program[] = "calmora", option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {program, option, platform, nullptr};
    return std::make_unique<QGuiApplication>(argc, argv);
}

QString writeLoudnessPlot(const LoudnessPlot& plot, const QString& path) {
    const QImage image = drawLoudnessPlot(plot);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    }
    // The data goes to QSaveFile's temporary file; cancelling drops that file and leaves an older
    // picture at `path` untouched.
    if (!image.save(&file, "PNG")) {
        file.cancelWriting();
        return QStringLiteral("cannot encode the picture as PNG");
    }
    // A write error held back by buffering, such as a full disk, may show up only here.
    if (!file.commit()) {
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    }
    return {};
}

} // namespace calmora
