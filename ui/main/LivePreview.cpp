/*
 * Shows the state of the audio processing as a column of waveforms, loudness bars, a level gauge
 * and a limiter chip. The constructor builds the widgets once and lays them out; after that, data
 * flows one way, from a meter snapshot through show() into the setters of the custom widgets.
 * Those setters keep the last value and ask for a repaint only when it changes. Painting happens
 * later, from the kept values and the widget's current size, so a resize needs no new snapshot.
 */
#include "LivePreview.h"

#include "LivePreviewGeometry.h"
#include "MeterFormats.h"
#include "Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace calmora {

namespace {

QLabel* sectionTitle(const QString& word, QWidget* parent) {
    auto* label = new QLabel(word.toUpper(), parent);
    style::apply(label, style::TextStyle::caption, true);
    style::setTextColor(label, style::secondary(label->palette()));
    return label;
}

// The returned layout has no owner yet: the caller must add it to another layout. The title gets
// `parent` directly, and `view` is expected to have been created under the same parent.
QVBoxLayout* section(const QString& word, QWidget* view, QWidget* parent) {
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    column->addWidget(sectionTitle(word, parent));
    column->addWidget(view);
    return column;
}

// The label can't grow with its text, so `width` must suit the longest value it will show. Right
// alignment keeps the ends of changing values in one place.
QLabel* valueLabel(int width, QWidget* parent) {
    auto* label = new QLabel(parent);
    // A fixed size, so a new value repaints the label alone instead of laying out the whole window again.
    label->setFixedSize(width, label->fontMetrics().height());
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    style::setTextColor(label, style::secondary(label->palette()));
    return label;
}

// Leaves the painter without a pen, which LevelGauge::paintEvent() relies on for its unoutlined
// mark and knob. In a widget 16 px high the track runs from y = 5 to y = 11, with fully rounded
// ends.
void drawTrack(QPainter& painter, const QWidget& widget) {
    const double trackHeight = 6;
    const QRectF track(0, (widget.height() - trackHeight) / 2, widget.width(), trackHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(style::quaternary(widget.palette()));
    painter.drawRoundedRect(track, trackHeight / 2, trackHeight / 2);
}

// The rounded background behind the waveform and its legend.
class WaveformPanel : public QWidget {
public:
    explicit WaveformPanel(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(style::withAlpha(style::quaternary(palette()), 0.5));
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

} // namespace

LivePreview::LivePreview(QWidget* parent) : QWidget(parent) {
    auto* heading = new QLabel(tr("Live preview"), this);
    style::apply(heading, style::TextStyle::headline);
    m_sentence = new QLabel(this);
    // It may name an output: never read as markup.
    m_sentence->setTextFormat(Qt::PlainText);
    m_sentence->setWordWrap(true);
    // Has to come before the height limit, which is measured from the label's font.
    style::apply(m_sentence, style::TextStyle::callout);
    // At most two lines; a longer sentence is cut.
    m_sentence->setMaximumHeight(m_sentence->fontMetrics().lineSpacing() * 2);
    m_sentence->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* headingColumn = new QVBoxLayout;
    headingColumn->setSpacing(4);
    headingColumn->addWidget(heading);
    headingColumn->addWidget(m_sentence);

    // Waves
    auto* wavePanel = new WaveformPanel(this);
    // A child of the panel, so it is painted over the panel's rounded background.
    m_canvas = new WaveformCanvas(wavePanel);
    // The leading dash takes the label's text colour and so acts as the legend's line sample. The
    // colours set below must match those that WaveformCanvas::paintEvent() uses for the two waves.
    auto* original = new QLabel(QStringLiteral("\u2014 ") + tr("Original"), wavePanel);
    auto* heard = new QLabel(QStringLiteral("\u2014 ") + tr("What you hear"), wavePanel);
    for (QLabel* label : {original, heard}) {
        style::apply(label, style::TextStyle::caption);
    }
    style::setTextColor(original, style::secondary(original->palette()));
    style::setTextColor(heard, style::blue());
    auto* legend = new QHBoxLayout;
    legend->setSpacing(18);
    legend->addWidget(original);
    legend->addWidget(heard);
    legend->addStretch();
    auto* waveColumn = new QVBoxLayout(wavePanel);
    waveColumn->setContentsMargins(14, 14, 14, 14);
    waveColumn->setSpacing(10);
    waveColumn->addWidget(m_canvas);
    waveColumn->addLayout(legend);

    // Loudness
    auto* loudness = new QWidget(this);
    auto* loudnessColumn = new QVBoxLayout(loudness);
    loudnessColumn->setContentsMargins(0, 0, 0, 0);
    loudnessColumn->setSpacing(14);
    // `bar` and `value` are references to the member pointers, so each call fills in the members
    // that show() updates later. The fixed widths of title and value give both bars the same
    // length and left edge, which lets their markers be compared by eye.
    auto addRow = [&](const QString& title, QColor marker, LoudnessBar*& bar, QLabel*& value) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* titleLabel = new QLabel(title, loudness);
        titleLabel->setFixedWidth(110);
        bar = new LoudnessBar(marker, loudness);
        bar->setAccessibleName(title);
        value = valueLabel(96, loudness);
        row->addWidget(titleLabel);
        row->addWidget(bar, 1);
        row->addWidget(value);
        loudnessColumn->addLayout(row);
    };
    addRow(tr("Original"), style::secondary(palette()), m_inputBar, m_inputValue);
    addRow(tr("What you hear"), style::blue(), m_outputBar, m_outputValue);
    auto* estimated = new QLabel(tr("Estimated: original plus level change, before volume."), loudness);
    // The figure is part of the translated text, while the line itself is placed by
    // comfortReferencePosition(); changing the comfort level means changing both.
    auto* dashed = new QLabel(tr("Dashed green line: your comfort level (\u221223.3)"), loudness);
    for (QLabel* note : {estimated, dashed}) {
        note->setWordWrap(true);
        style::apply(note, style::TextStyle::caption);
    }
    style::setTextColor(estimated, style::secondary(estimated->palette()));
    style::setTextColor(dashed, style::green());
    auto* notes = new QVBoxLayout;
    notes->setSpacing(2);
    notes->addWidget(estimated);
    notes->addWidget(dashed);
    loudnessColumn->addLayout(notes);

    // Level change
    auto* level = new QWidget(this);
    level->setAccessibleName(tr("Level change"));
    m_gauge = new LevelGauge(level);
    m_levelChange = valueLabel(70, level);
    auto* gaugeRow = new QHBoxLayout;
    gaugeRow->setSpacing(12);
    gaugeRow->addWidget(m_gauge, 1);
    gaugeRow->addWidget(m_levelChange);
    auto* scaleRow = new QHBoxLayout;
    scaleRow->setSpacing(12);
    scaleRow->addWidget(new GaugeScale(level), 1);
    scaleRow->addSpacing(70); // so the labels line up with the gauge above
    auto* levelColumn = new QVBoxLayout(level);
    levelColumn->setContentsMargins(0, 0, 0, 0);
    levelColumn->setSpacing(8);
    levelColumn->addLayout(gaugeRow);
    levelColumn->addLayout(scaleRow);

    // Peak protection
    m_chip = new PeakProtectionChip(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    column->addLayout(headingColumn);
    column->addLayout(section(tr("Waves"), wavePanel, this));
    column->addLayout(section(tr("Loudness"), loudness, this));
    column->addLayout(section(tr("Level change"), level, this));
    auto* chipSection = section(tr("Peak protection"), m_chip, this);
    // Without this the layout would centre the chip, whose fixed size policy stops it from filling
    // the column.
    chipSection->setAlignment(m_chip, Qt::AlignLeft);
    column->addLayout(chipSection);

    // Gives every label and meter a defined state before the first real snapshot arrives.
    show(DSPMeterSnapshot{}, QString(), NumberSymbols{});
}

// Labels are compared by their formatted text, so a change too small to alter the text leaves them
// alone, while the bars and the gauge still receive the exact position. Each accessible
// description is updated together with its label. New number symbols take effect here as well,
// because they change the text.
void LivePreview::show(const DSPMeterSnapshot& meter, const QString& sentence, const NumberSymbols& symbols) {
    if (m_sentence->text() != sentence) {
        m_sentence->setText(sentence);
    }
    m_canvas->setWaves(meter.originalWaveform, meter.processedWaveform);
    m_inputBar->setPosition(loudnessPosition(meter.inputLoudnessLUFS));
    m_outputBar->setPosition(loudnessPosition(meter.outputLoudnessLUFS));
    const QString input = QString::fromStdString(formatLoudness(meter.inputLoudnessLUFS, symbols));
    const QString output = QString::fromStdString(formatLoudness(meter.outputLoudnessLUFS, symbols));
    const QString change = QString::fromStdString(formatLevelChange(meter.levelChangeDB, symbols));
    if (m_inputValue->text() != input) {
        m_inputValue->setText(input);
        m_inputBar->setAccessibleDescription(input);
    }
    if (m_outputValue->text() != output) {
        m_outputValue->setText(output);
        m_outputBar->setAccessibleDescription(output);
    }
    m_gauge->setPosition(gaugePosition(meter.levelChangeDB));
    if (m_levelChange->text() != change) {
        m_levelChange->setText(change);
        m_gauge->setAccessibleDescription(change);
    }
    m_chip->setReduction(meter.limiterReductionDB, symbols);
}

WaveformCanvas::WaveformCanvas(QWidget* parent) : QWidget(parent) {
    setFixedHeight(116);
    setAccessibleName(tr("Original and processed audio waveform"));
}

// Compares the full contents, so an unchanged pair of waves, such as during silence, costs no
// repaint. The samples are kept because paintEvent() runs later, from the event loop.
void WaveformCanvas::setWaves(const std::vector<float>& original, const std::vector<float>& processed) {
    if (original == m_original && processed == m_processed) {
        return;
    }
    m_original = original;
    m_processed = processed;
    update();
}

void WaveformCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double width = this->width();
    const double height = this->height();
    painter.setPen(QPen(style::withAlpha(style::secondary(palette()), 0.25), 1));
    painter.drawLine(QPointF(0, height / 2), QPointF(width, height / 2));
    auto drawWave = [&](const std::vector<float>& samples, const QColor& color) {
        const std::vector<CanvasPoint> points = waveformPoints(samples, width, height);
        // Stroked as separate segments: Qt strokes a wide antialiased polyline as one self-intersecting
        // path, about eight times slower, and this runs twenty times a second.
        QVector<QLineF> segments;
        segments.reserve(static_cast<qsizetype>(points.size()));
        // Joins each point to the one before it, so 4 points give 3 segments. Starting at 1 means
        // that no points or a single point draw nothing, with no unsigned subtraction from an
        // empty size.
        for (std::size_t i = 1; i < points.size(); ++i) {
            segments << QLineF(points[i - 1].x, points[i - 1].y, points[i].x, points[i].y);
        }
        // Flat caps end each segment exactly at its point. Qt's default square caps would reach
        // past it and overlap the next segment, which would show as darker spots in the
        // translucent original wave.
        painter.setPen(QPen(color, 1.25, Qt::SolidLine, Qt::FlatCap));
        painter.drawLines(segments);
    };
    // Drawn first, so the processed wave lies on top where the two cross.
    drawWave(m_original, style::withAlpha(style::secondary(palette()), 0.65));
    drawWave(m_processed, style::blue());
}

LoudnessBar::LoudnessBar(QColor markerColor, QWidget* parent) : QWidget(parent), m_markerColor(markerColor) {
    setFixedHeight(16);
    setMinimumWidth(40);
}

void LoudnessBar::setPosition(float position) {
    if (position != m_position) {
        m_position = position;
        update();
    }
}

double LoudnessBar::markerX() const {
    return positionX(m_position, width());
}

// Uses the same mapping and width as markerX(), so equal positions fall on the same x and the
// marker sits exactly on the dashed line.
double LoudnessBar::referenceX() const {
    return positionX(comfortReferencePosition(), width());
}

void LoudnessBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawTrack(painter, *this);
    // Flat caps matter here: square ones would lengthen each 2 px dash by 0.75 px at both ends and
    // shrink the 2 px gap to 0.5 px.
    QPen dashed(style::withAlpha(style::green(), 0.85), 1.5, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    dashed.setDashPattern({2.0 / 1.5, 2.0 / 1.5}); // in units of the line width: 2 on, 2 off
    painter.setPen(dashed);
    painter.drawLine(QPointF(referenceX(), 0), QPointF(referenceX(), height()));
    // Clears the dashed pen, which would otherwise outline the marker. The marker comes last so
    // that it covers the line.
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_markerColor);
    painter.drawEllipse(QPointF(markerX(), height() / 2.0), 6, 6);
}

LevelGauge::LevelGauge(QWidget* parent) : QWidget(parent) {
    setFixedHeight(16);
    setMinimumWidth(40);
}

void LevelGauge::setPosition(float position) {
    if (position != m_position) {
        m_position = position;
        update();
    }
}

double LevelGauge::markerX() const {
    return positionX(m_position, width());
}

void LevelGauge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawTrack(painter, *this);
    painter.setBrush(style::secondary(palette()));
    painter.drawRect(QRectF(positionX(gaugeZeroPosition, width()), (height() - 14) / 2.0, 1.5, 14));
    // Drawn after the zero mark, so the knob lies over it when the level is unchanged.
    painter.setBrush(style::blue());
    painter.drawEllipse(QPointF(markerX(), height() / 2.0), 7, 7);
}

GaugeScale::GaugeScale(QWidget* parent) : QWidget(parent) {
    // Set before the height is fixed, since that height is measured from this font; a large font
    // then gets more than 16 px.
    setFont(style::font(style::TextStyle::caption, font()));
    setFixedHeight(std::max(16, fontMetrics().height()));
}

// Adds up the translated words plus 24 px for the gaps between them: words of 70, 60 and 50 px ask
// for 204 px. The strings must stay the same as those in paintEvent(), or the width no longer fits
// what is drawn.
QSize GaugeScale::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int words = metrics.horizontalAdvance(tr("Turned down")) +
                      metrics.horizontalAdvance(tr("Unchanged")) + metrics.horizontalAdvance(tr("Boosted"));
    return {words + 24, height()};
}

void GaugeScale::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(style::secondary(palette()));
    const QRectF area(rect());
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, tr("Turned down"));
    painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, tr("Boosted"));
    const QString unchanged = tr("Unchanged");
    const double textWidth = fontMetrics().horizontalAdvance(unchanged);
    // The same zero position as the gauge's mark, mapped over this widget's own width. The text
    // box extends half the word to each side: a 60 px word centred at 100 runs from 70 to 130.
    const double centre = positionX(gaugeZeroPosition, width());
    painter.drawText(QRectF(centre - textWidth / 2, 0, textWidth, height()), Qt::AlignCenter, unchanged);
}

PeakProtectionChip::PeakProtectionChip(QWidget* parent) : QWidget(parent) {
    setFont(style::font(style::TextStyle::caption, font(), true));
    // The chip is exactly as large as sizeHint() says, so its width follows the text.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PeakProtectionChip::setReduction(float limiterReductionDB, const NumberSymbols& symbols) {
    // Reduction is a negative number of dB. At -0.05 the chip still says it isn't needed, exactly
    // -0.1f doesn't count either, and -2.5 makes it active.
    const bool active = limiterReductionDB < -0.1f;
    const QString text =
        active
            ? tr("Active \u00B7 %1 dB").arg(QString::fromStdString(formatTenths(limiterReductionDB, symbols)))
            : tr("Not needed right now");
    if (text != m_text || active != m_active) {
        m_text = text;
        m_active = active;
        setAccessibleName(text);
        // Tells the layout that sizeHint() has changed; with update() alone the chip would keep
        // its old width and a longer text would be cut.
        updateGeometry();
        update();
    }
}

QSize PeakProtectionChip::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // Leaves 12 px at each side and 4 px above and below: a text of 100 by 14 px gives a chip of
    // 124 by 22 px.
    return {metrics.horizontalAdvance(m_text) + 24, metrics.height() + 8};
}

void PeakProtectionChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = m_active ? style::orange() : style::green();
    painter.setPen(Qt::NoPen);
    painter.setBrush(style::withAlpha(color, 0.18));
    const QRectF capsule(rect());
    // A corner radius of half the height makes the ends full half circles, whatever the font size.
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.setPen(color);
    painter.drawText(capsule, Qt::AlignCenter, m_text);
}

} // namespace calmora
