// The picture of short-term loudness over time (calmora-level --plot, calmora-loudness --plot), read back
// from the PNG, and calmora-loudness's report.

#include "LoudnessPlot.h"

#include "TestSignal.h"
#include "ToolTestSupport.h"

#include <QColor>
#include <QImage>
#include <cmath>
#include <cstdio>
#include <ebur128.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace calmora {
namespace {

using testing::ProcessResult;
using testing::readSound;
using testing::Sound;
using testing::TemporaryFolder;
using testing::writeSound;

// Short-term loudness (the 3 s ending at `seconds`), measured here independently of the tool.
double shortTermAt(const Sound& sound, double seconds) {
    ebur128_state* state = ebur128_init(static_cast<unsigned>(sound.channels),
                                        static_cast<unsigned long>(sound.sampleRateHz), EBUR128_MODE_S);
    const auto frames = static_cast<std::size_t>(std::lround(seconds * sound.sampleRateHz));
    ebur128_add_frames_float(state, sound.samples.data(), std::min(frames, sound.frames()));
    double loudness = 0;
    ebur128_loudness_shortterm(state, &loudness);
    ebur128_destroy(&state);
    return loudness;
}

bool near(QRgb pixel, QRgb colour) {
    return std::abs(qRed(pixel) - qRed(colour)) + std::abs(qGreen(pixel) - qGreen(colour)) +
               std::abs(qBlue(pixel) - qBlue(colour)) <
           90;
}

// The plotting area, found as the frame's grey rows and columns: the longest horizontal runs of one colour
// that is neither white nor a curve's.
struct Frame {
    int left = -1, right = -1, top = -1, bottom = -1;
};

Frame findFrame(const QImage& image) {
    Frame frame;
    const auto greyRun = [&](int y) {
        int count = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            count += qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel) && qRed(pixel) < 160;
        }
        return count;
    };
    for (int y = 0; y < image.height(); ++y) {
        if (greyRun(y) > image.width() / 2) {
            frame.top = frame.top < 0 ? y : frame.top;
            frame.bottom = y;
        }
    }
    if (frame.top < 0) {
        return frame;
    }
    // The longest run along the top edge, so the axis label beside it does not count.
    int runStart = 0;
    for (int x = 0; x <= image.width(); ++x) {
        const QRgb pixel = x < image.width() ? image.pixel(x, frame.top) : qRgb(255, 255, 255);
        if (qRed(pixel) == qBlue(pixel) && qRed(pixel) < 160) {
            continue;
        }
        if (x - runStart > frame.right - frame.left) {
            frame.left = runStart;
            frame.right = x - 1;
        }
        runStart = x + 1;
    }
    return frame;
}

// The mean row of a curve's pixels in one column of the plotting area; none when the column has none.
std::optional<double> curveRow(const QImage& image, const Frame& frame, int x, QRgb colour) {
    double sum = 0;
    int count = 0;
    for (int y = frame.top + 2; y < frame.bottom - 1; ++y) {
        if (near(image.pixel(x, y), colour)) {
            sum += y;
            ++count;
        }
    }
    return count > 0 ? std::optional<double>(sum / count) : std::nullopt;
}

struct PlottedPoint {
    std::string what;
    double lufs;
    double row;
};

// One straight line maps loudness to rows for both curves at every time, louder higher up: a reversed axis,
// swapped curves or a curve drawn at the wrong time do not fit it.
void expectOneScale(const std::vector<PlottedPoint>& points) {
    double meanL = 0, meanY = 0;
    for (const PlottedPoint& point : points) {
        meanL += point.lufs / static_cast<double>(points.size());
        meanY += point.row / static_cast<double>(points.size());
    }
    double covariance = 0, variance = 0;
    for (const PlottedPoint& point : points) {
        covariance += (point.lufs - meanL) * (point.row - meanY);
        variance += (point.lufs - meanL) * (point.lufs - meanL);
    }
    const double rowsPerLU = covariance / variance;
    EXPECT_LT(rowsPerLU, -2.0) << "louder must be higher up";
    for (const PlottedPoint& point : points) {
        const double fitted = meanY + rowsPerLU * (point.lufs - meanL);
        EXPECT_NEAR(point.row, fitted, 4.0) << point.what << " at " << point.lufs << " LUFS";
    }
}

// Reads the picture and, at each of `times`, where the two curves are drawn, paired with the loudness the
// curves should show there. The time axis runs from 0 to `totalSeconds`, left to right.
void readCurves(const std::string& path, double totalSeconds, const std::vector<double>& times,
                const std::function<std::pair<double, double>(double)>& expectedAt,
                std::vector<PlottedPoint>& points) {
    const QImage image(QString::fromStdString(path), "PNG");
    ASSERT_FALSE(image.isNull()) << "not a PNG";
    EXPECT_EQ(image.size(), loudnessPlotSize);
    const Frame frame = findFrame(image);
    ASSERT_GE(frame.top, 0) << "no plotting area";
    ASSERT_GT(frame.right - frame.left, image.width() / 2);
    ASSERT_GT(frame.bottom - frame.top, image.height() / 2);
    for (double seconds : times) {
        const int x =
            frame.left + static_cast<int>(std::lround(seconds / totalSeconds * (frame.right - frame.left)));
        const auto [before, after] = expectedAt(seconds);
        ASSERT_GT(std::abs(before - after), 2.0) << "the curves would overlap at " << seconds << " s";
        const auto beforeRow = curveRow(image, frame, x, loudnessPlotBeforeColour);
        const auto afterRow = curveRow(image, frame, x, loudnessPlotAfterColour);
        ASSERT_TRUE(beforeRow) << "no first curve at " << seconds << " s";
        ASSERT_TRUE(afterRow) << "no second curve at " << seconds << " s";
        points.push_back({"first at " + std::to_string(seconds) + " s", before, *beforeRow});
        points.push_back({"second at " + std::to_string(seconds) + " s", after, *afterRow});
    }
}

constexpr int rate = 48000;

// Speech-like passages butted together, each at its loudness.
Sound passages(const std::vector<std::pair<float, double>>& loudnessAndSeconds) {
    Sound sound{2, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}};
    std::uint64_t seed = 3;
    for (const auto& [lufs, seconds] : loudnessAndSeconds) {
        const auto samples = renderPassage({PassageKind::speech, seconds, lufs, seed++}, rate, 2);
        sound.samples.insert(sound.samples.end(), samples.begin(), samples.end());
    }
    return sound;
}

// A loud passage, then a quiet one: the leveller turns the first down and the second up, so input and
// output differ by several dB at both times the test looks at, and the curves lie apart.
TEST(LoudnessPlot, LevelPlotFollowsTheMeasuredShortTermLoudness) {
    const Sound input = passages({{-12.0f, 10.0}, {-42.0f, 10.0}});
    TemporaryFolder folder;
    TemporaryFolder scratch;
    ASSERT_TRUE(writeSound(folder.file("in.wav"), input));
    const ProcessResult result = testing::runProgram(
        CALMORA_LEVEL_PATH,
        {"--plot", folder.file("plot.png"), folder.file("in.wav"), folder.file("out.wav")}, scratch);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    Sound output;
    ASSERT_TRUE(readSound(folder.file("out.wav"), output));

    std::vector<PlottedPoint> points;
    readCurves(
        folder.file("plot.png"), 20.0, {8.0, 18.0},
        [&](double seconds) {
            return std::pair{shortTermAt(input, seconds), shortTermAt(output, seconds)};
        },
        points);
    if (!HasFatalFailure()) {
        expectOneScale(points);
    }
}

// The picture is part of the run: when it cannot be drawn where asked, the run fails and writes nothing, and
// it never takes the place of the sound it pictures.
TEST(LoudnessPlot, FailedPictureLeavesNoOutput) {
    TemporaryFolder folder;
    TemporaryFolder scratch;
    const std::string in = folder.file("in.wav");
    const std::string out = folder.file("out.wav");
    ASSERT_TRUE(writeSound(in, passages({{-20.0f, 2.0}})));
    struct Row {
        const char* name;
        std::string plotPath;
        int exitStatus;
    };
    const std::vector<Row> rows = {
        {"a folder that takes no files", "/proc/calmora-level-test.png", 1},
        {"a missing folder", folder.file("missing/plot.png"), 1},
        {"over the input", in, 2},
        {"over the output", out, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProcessResult result =
            testing::runProgram(CALMORA_LEVEL_PATH, {"--plot", row.plotPath, in, out}, scratch);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("calmora-level: ", 0), 0u) << result.err;
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"in.wav"}));
        Sound kept;
        ASSERT_TRUE(readSound(in, kept));
        EXPECT_EQ(kept.frames(), static_cast<std::size_t>(2 * rate));
    }
}

// What was heard: the same programme 6 dB quieter, recorded from 1.5 s before it began. The report gives
// both loudnesses; from their first sound the two curves run 6 LU apart, through the change from loud to
// quiet too.
TEST(LoudnessPlot, ComparisonLinesUpARecordingAtItsFirstSound) {
    const Sound played = passages({{-14.0f, 6.0}, {-38.0f, 6.0}});
    const float gain = std::pow(10.0f, -6.0f / 20.0f);
    Sound heard = played;
    heard.samples.assign(static_cast<std::size_t>(1.5 * rate) * 2, 0.0f);
    for (float sample : played.samples) {
        heard.samples.push_back(sample * gain);
    }
    TemporaryFolder folder;
    TemporaryFolder scratch;
    ASSERT_TRUE(writeSound(folder.file("played.wav"), played));
    ASSERT_TRUE(writeSound(folder.file("heard.wav"), heard));
    const ProcessResult result =
        testing::runProgram(CALMORA_LOUDNESS_PATH,
                            {"--names", "played,heard", "--from-first-sound", "--plot",
                             folder.file("plot.png"), folder.file("played.wav"), folder.file("heard.wav")},
                            scratch);
    ASSERT_EQ(result.exitStatus, 0) << result.err;

    std::istringstream report(result.out);
    std::string line;
    std::getline(report, line);
    EXPECT_NE(line.find("played"), std::string::npos) << line;
    EXPECT_NE(line.find("heard"), std::string::npos) << line;
    std::getline(report, line);
    double playedLUFS = 0, heardLUFS = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Integrated loudness %lf LUFS %lf LUFS", &playedLUFS, &heardLUFS), 2)
        << line;
    EXPECT_NEAR(playedLUFS, testing::integratedLoudness(played), 0.1);
    EXPECT_NEAR(heardLUFS, playedLUFS - 6.0, 0.15);

    std::vector<PlottedPoint> points;
    readCurves(
        folder.file("plot.png"), 12.0, {4.5, 7.5, 11.0},
        [&](double seconds) {
            const double lufs = shortTermAt(played, seconds);
            return std::pair{lufs, lufs - 6.0};
        },
        points);
    if (!HasFatalFailure()) {
        expectOneScale(points);
    }
}

} // namespace
} // namespace calmora
