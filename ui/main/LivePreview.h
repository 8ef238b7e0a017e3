#pragma once

#include "NumberSymbols.h"
#include "RealtimeDSP.h"

#include <QString>
#include <QWidget>
#include <vector>

class QLabel;

namespace calmora {

class WaveformCanvas;
class LoudnessBar;
class LevelGauge;
class PeakProtectionChip;

// What the leveller is doing, many times a second: the original and the processed waveform, the loudness of
// both against the comfort level, the automatic level change and whether the limiter acts. Draws only the
// snapshot and the sentence it is given; the owner pushes each published snapshot with show().
class LivePreview : public QWidget {
    Q_OBJECT

public:
    explicit LivePreview(QWidget* parent = nullptr);

    // Repaints only the parts whose values changed.
    void show(const DSPMeterSnapshot& meter, const QString& sentence, const NumberSymbols& symbols);

    QLabel* sentenceLabel() const { return m_sentence; }
    QLabel* inputValueLabel() const { return m_inputValue; }
    QLabel* outputValueLabel() const { return m_outputValue; }
    QLabel* levelChangeLabel() const { return m_levelChange; }
    PeakProtectionChip* chip() const { return m_chip; }
    WaveformCanvas* canvas() const { return m_canvas; }
    LoudnessBar* inputBar() const { return m_inputBar; }
    LoudnessBar* outputBar() const { return m_outputBar; }
    LevelGauge* gauge() const { return m_gauge; }

private:
    QLabel* m_sentence;
    WaveformCanvas* m_canvas;
    LoudnessBar* m_inputBar;
    LoudnessBar* m_outputBar;
    QLabel* m_inputValue;
    QLabel* m_outputValue;
    LevelGauge* m_gauge;
    QLabel* m_levelChange;
    PeakProtectionChip* m_chip;
};

// Two open polylines over a faint midline, original under processed.
class WaveformCanvas : public QWidget {
    Q_OBJECT
public:
    explicit WaveformCanvas(QWidget* parent = nullptr);
    void setWaves(const std::vector<float>& original, const std::vector<float>& processed);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<float> m_original;
    std::vector<float> m_processed;
};

// A capsule track, the dashed comfort line and a marker.
class LoudnessBar : public QWidget {
    Q_OBJECT
public:
    LoudnessBar(QColor markerColor, QWidget* parent = nullptr);
    void setPosition(float position);
    float position() const { return m_position; }
    // Where the marker's centre and the comfort line are drawn at the current width.
    double markerX() const;
    double referenceX() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_markerColor;
    float m_position = 0;
};

// A capsule track from -12 to +6 dB, the zero tick at two thirds and the marker.
class LevelGauge : public QWidget {
    Q_OBJECT
public:
    explicit LevelGauge(QWidget* parent = nullptr);
    void setPosition(float position);
    double markerX() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float m_position = gaugeStart;
    static constexpr float gaugeStart = 2.0f / 3.0f;
};

// "Turned down", "Unchanged" under the zero tick, "Boosted".
class GaugeScale : public QWidget {
    Q_OBJECT
public:
    explicit GaugeScale(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Whether peak protection acts now: an orange or green text on a capsule of its colour.
class PeakProtectionChip : public QWidget {
    Q_OBJECT
public:
    explicit PeakProtectionChip(QWidget* parent = nullptr);
    void setReduction(float limiterReductionDB, const NumberSymbols& symbols);
    const QString& text() const { return m_text; }
    bool isActive() const { return m_active; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    bool m_active = false;
};

} // namespace calmora
