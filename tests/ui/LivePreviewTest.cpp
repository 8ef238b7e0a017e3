/*
 * Checks the live preview in two layers. The first tests call the geometry functions directly and
 * pin how samples, loudness and level change become canvas coordinates or positions from 0 to 1,
 * including values off the scale and NaN. The later tests drive a LivePreview through show() with
 * a meter snapshot, a sentence and number symbols, then read back labels, markers and the chip.
 * That preview is never shown on screen, so marker expectations are taken from each widget's own
 * width, not from fixed pixels.
 */
#include "LivePreview.h"

#include "LivePreviewGeometry.h"

#include <QLabel>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace calmora {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(LivePreviewGeometry, WaveformPointsLimitAndSpread) {
    EXPECT_TRUE(waveformPoints({}, 400, 116).empty());
    EXPECT_TRUE(waveformPoints({0.5f}, 400, 116).empty()) << "one value draws nothing";

    // Five values leave four gaps, so x steps by 400 / 4 = 100. The first two values lie outside
    // -1 to 1 and are paired with the limits they must be drawn as.
    const std::vector<CanvasPoint> points = waveformPoints({1.7f, -3.0f, 1.0f, -1.0f, 0.0f}, 400, 100);
    // Must stop the test on failure, since the lines below index up to points[4].
    ASSERT_EQ(points.size(), 5u);
    EXPECT_DOUBLE_EQ(points[0].x, 0);
    EXPECT_DOUBLE_EQ(points[4].x, 400);
    EXPECT_DOUBLE_EQ(points[1].x, 100);
    EXPECT_DOUBLE_EQ(points[0].y, points[2].y) << "1.7 draws as 1.0";
    EXPECT_DOUBLE_EQ(points[1].y, points[3].y) << "-3 draws as -1";
    EXPECT_DOUBLE_EQ(points[2].y, 50 - 44) << "full scale is 44% of the height above the midline";
    EXPECT_DOUBLE_EQ(points[3].y, 50 + 44);
    EXPECT_DOUBLE_EQ(points[4].y, 50);
}

// The waves are single samples, one a millisecond. What they reach in the busiest 160 ms of ordinary
// programmes, through the processor: speech near the comfort level peaks at about 0.11 (-19 dBFS), quiet
// speech (-36.7 LUFS) at about 0.024, loud music (-8.6 LUFS) at about 0.8. Each must use its box, and a
// louder value must still draw further out than a quieter one.
TEST(LivePreviewGeometry, OrdinaryProgrammeLevelsUseTheBox) {
    struct Row {
        const char* name;
        float sample;
        float atLeast;
        float atMost;
    };
    // A row with both bounds at zero demands exactly zero: 0.003 is about -50.5 dBFS, just under
    // the floor.
    const Row rows[] = {
        {"loud music peaks", 0.8f, 0.9f, 1.0f}, {"speech at the comfort level", 0.11f, 0.5f, 0.7f},
        {"quiet speech", 0.024f, 0.25f, 0.45f}, {"under the floor, -50 dBFS", 0.003f, 0.0f, 0.0f},
        {"below the floor", 1e-6f, 0.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_GE(waveformExcursion(row.sample), row.atLeast);
        EXPECT_LE(waveformExcursion(row.sample), row.atMost);
        EXPECT_FLOAT_EQ(waveformExcursion(-row.sample), -waveformExcursion(row.sample)) << "the sign is kept";
    }
    EXPECT_LT(waveformExcursion(0.024f), waveformExcursion(0.033f)) << "quiet speech raised draws larger";
    EXPECT_LT(waveformExcursion(0.5f), waveformExcursion(0.8f));
    EXPECT_FLOAT_EQ(waveformExcursion(nan), 0.0f);

    const std::vector<CanvasPoint> points = waveformPoints({0.11f, -0.11f}, 400, 100);
    // y grows downwards, so a positive sample lies above the midline: half of the 44 pixel reach
    // means y below 28 here, and above 72 for the negative one.
    EXPECT_LT(points[0].y, 50 - 0.5 * 44) << "speech at the comfort level reaches half way to the edge";
    EXPECT_GT(points[1].y, 50 + 0.5 * 44);
}

TEST(LivePreviewGeometry, LoudnessPositions) {
    struct Row {
        const char* name;
        float lufs;
        float position;
    };
    // The scale runs from -60 to -5 LUFS, 55 wide: -32.5 gives 27.5 / 55 = 0.5, and -3 is already
    // past the end and is held at 1.
    const Row rows[] = {
        {"Silence", -120.0f, 0.0f},         {"LeftEnd", -60.0f, 0.0f}, {"RightEnd", -3.0f, 1.0f},
        {"Comfort", -23.3f, 36.7f / 55.0f}, {"NotFinite", nan, 0.0f},  {"Middle", -32.5f, 0.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FLOAT_EQ(loudnessPosition(row.lufs), row.position);
    }
    EXPECT_FLOAT_EQ(loudnessPosition(-23.3f), comfortReferencePosition())
        << "a marker at -23.3 sits on the dashed line";
    EXPECT_NEAR(comfortReferencePosition(), 0.6673, 1e-4);
}

// The expected values fit a linear scale from -12 to +6 dB: -3 gives 9 / 18 = 0.5 and 0 gives 12 /
// 18 = 2/3. Values beyond either end stay at 0 or 1.
TEST(LivePreviewGeometry, GaugePositions) {
    EXPECT_FLOAT_EQ(gaugePosition(10.0f), 1.0f);
    EXPECT_FLOAT_EQ(gaugePosition(-20.0f), 0.0f);
    EXPECT_FLOAT_EQ(gaugePosition(nan), 2.0f / 3.0f) << "NaN sits under Unchanged";
    EXPECT_FLOAT_EQ(gaugePosition(0.0f), static_cast<float>(gaugeZeroPosition));
    EXPECT_FLOAT_EQ(gaugePosition(-3.0f), 0.5f);
}

// The texts beside the drawings, in an English and a German number format.
TEST(LivePreview, TextsFollowTheMeter) {
    LivePreview preview;
    preview.resize(452, 800);
    const NumberSymbols english;
    const NumberSymbols german{",", "\u2212", "+"};

    DSPMeterSnapshot resting;
    preview.show(resting, "Nothing plays", english);
    EXPECT_EQ(preview.inputValueLabel()->text().toStdString(), "silence");
    EXPECT_EQ(preview.levelChangeLabel()->text().toStdString(), "0.0 dB");
    EXPECT_EQ(preview.chip()->text().toStdString(), "Not needed right now");
    EXPECT_FLOAT_EQ(preview.gauge()->markerX(), preview.gauge()->width() * 2.0 / 3.0);

    DSPMeterSnapshot loud;
    // Exactly -60 still reads as a number, not as "silence", though its marker sits at the left
    // end.
    loud.inputLoudnessLUFS = -60.0f;
    loud.outputLoudnessLUFS = -23.3f;
    // Lies past the gauge's end: the marker is held at the edge while the label keeps the real
    // value.
    loud.levelChangeDB = 10.0f;
    loud.limiterReductionDB = -0.1f;
    preview.show(loud, "Levelling", english);
    EXPECT_EQ(preview.inputValueLabel()->text().toStdString(), "-60.0 LUFS");
    EXPECT_FLOAT_EQ(preview.inputBar()->markerX(), 0.0);
    EXPECT_DOUBLE_EQ(preview.outputBar()->markerX(), preview.outputBar()->referenceX());
    EXPECT_EQ(preview.levelChangeLabel()->text().toStdString(), "+10.0 dB");
    EXPECT_DOUBLE_EQ(preview.gauge()->markerX(), preview.gauge()->width()) << "the marker stays on the gauge";
    EXPECT_EQ(preview.chip()->text().toStdString(), "Not needed right now") << "-0.1 is not below -0.1";

    loud.levelChangeDB = -20.0f;
    // The float nearest to 0.15 is slightly larger than 0.15, so one decimal gives 0,2.
    loud.limiterReductionDB = -0.15f;
    preview.show(loud, "Levelling", german);
    EXPECT_EQ(preview.levelChangeLabel()->text().toStdString(), "\u221220,0 dB");
    EXPECT_DOUBLE_EQ(preview.gauge()->markerX(), 0.0);
    EXPECT_TRUE(preview.chip()->isActive());
    EXPECT_EQ(preview.chip()->text().toStdString(), "Active \u00B7 \u22120,2 dB");
}

TEST(LivePreview, SentenceIsCutAfterTwoLines) {
    LivePreview preview;
    preview.resize(452, 800);
    // Some 500 characters, far more than two lines hold at this width. The check reads the maximum
    // height because an uncapped widget would have Qt's huge default there.
    preview.show(DSPMeterSnapshot{}, QString("A sentence that goes on. ").repeated(20), NumberSymbols{});
    const QLabel* sentence = preview.sentenceLabel();
    EXPECT_LE(sentence->maximumHeight(), sentence->fontMetrics().lineSpacing() * 2);
}

} // namespace
} // namespace calmora
