// The figures calmora-level reports: the meter's largest short-term step and how the report prints levels.

#include "LoudnessMeter.h"

#include "LevelReport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ebur128.h>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace calmora {
namespace {

constexpr int rateHz = 48000;

// Stereo 997 Hz sine, each passage at its own level in dBFS (−inf: silence) for its own seconds.
std::vector<float> passages(const std::vector<std::pair<double, double>>& levelsAndSeconds) {
    std::vector<float> samples;
    std::size_t n = 0;
    for (const auto& [levelDBFS, seconds] : levelsAndSeconds) {
        const double amplitude = std::isfinite(levelDBFS) ? std::pow(10.0, levelDBFS / 20) : 0.0;
        const auto frames = static_cast<std::size_t>(seconds * rateHz);
        for (std::size_t i = 0; i < frames; ++i, ++n) {
            const auto x = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 997 * n / rateHz));
            samples.push_back(x);
            samples.push_back(x);
        }
    }
    return samples;
}

// A sine's short-term loudness is steady once its window is full, so the step is the change of level
// between passages at least 3 s long; the first window filling up is no step, and silence has none.
TEST(LoudnessMeter, LargestShortTermStepIsTheJumpBetweenPassages) {
    constexpr double silence = -std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        std::vector<std::pair<double, double>> levels;
        double stepLU;
    };
    const std::vector<Row> rows = {
        {"one level", {{-20, 12}}, 0.0},
        {"20 dB down", {{-20, 8}, {-40, 8}}, 20.0},
        {"10 dB up after 6 dB down", {{-20, 8}, {-26, 8}, {-16, 8}}, 10.0},
        {"silence", {{silence, 12}}, 0.0},
        {"too short for two windows", {{-20, 2}, {-40, 3}}, 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto meter = LoudnessMeter::create(2, rateHz, LoudnessMeter::ShortTermSeries::dropped);
        ASSERT_NE(meter, nullptr);
        const std::vector<float> samples = passages(row.levels);
        // Fed in odd chunks: the steps fall where they fall whatever the chunk sizes.
        for (std::size_t at = 0; at < samples.size() / 2;) {
            const std::size_t frames = std::min<std::size_t>(7'777, samples.size() / 2 - at);
            ASSERT_TRUE(meter->add(samples.data() + 2 * at, frames));
            at += frames;
        }
        EXPECT_NEAR(meter->measurement().largestShortTermStepLU, row.stepLU, 0.1);
    }
}

// The meter builds each short-term value from its 100 ms steps instead of asking libebur128 to sum the whole
// 3 s window again; every value, silence and the first seconds included, must be the library's own.
TEST(LoudnessMeter, ShortTermSeriesIsLibebur128sOwn) {
    struct Row {
        const char* name;
        int rateHz;
        int channels;
    };
    const std::vector<Row> rows = {
        {"48 kHz stereo", 48000, 2},
        {"44.1 kHz mono", 44100, 1},
        {"22.05 kHz 5.1", 22050, 6},
        {"11.025 kHz stereo, a step of 1102.5 frames", 11025, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Silence, then a programme whose level changes every 2 s, then silence again.
        std::vector<float> samples(static_cast<std::size_t>(row.rateHz * row.channels), 0.0f);
        std::uint32_t noise = 12345;
        for (int second = 0; second < 12; ++second) {
            const float amplitude = std::pow(10.0f, -static_cast<float>((second / 2) % 3) * 0.5f) * 0.3f;
            for (int i = 0; i < row.rateHz * row.channels; ++i) {
                noise = noise * 1664525u + 1013904223u;
                samples.push_back(amplitude * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f));
            }
        }
        samples.resize(samples.size() + static_cast<std::size_t>(4 * row.rateHz * row.channels), 0.0f);
        const std::size_t frames = samples.size() / static_cast<std::size_t>(row.channels);

        const auto meter =
            LoudnessMeter::create(row.channels, row.rateHz, LoudnessMeter::ShortTermSeries::kept);
        ASSERT_NE(meter, nullptr);
        for (std::size_t at = 0; at < frames;) {
            const std::size_t count = std::min<std::size_t>(7'777, frames - at);
            ASSERT_TRUE(meter->add(samples.data() + at * static_cast<std::size_t>(row.channels), count));
            at += count;
        }
        const LoudnessMeasurement measurement = meter->measurement();

        ebur128_state* reference = ebur128_init(static_cast<unsigned>(row.channels),
                                                static_cast<unsigned long>(row.rateHz), EBUR128_MODE_S);
        ASSERT_NE(reference, nullptr);
        const auto step = static_cast<std::size_t>(std::lround(row.rateHz * shortTermStepSeconds));
        std::vector<double> expected;
        for (std::size_t at = 0; at + step <= frames; at += step) {
            ASSERT_EQ(ebur128_add_frames_float(
                          reference, samples.data() + at * static_cast<std::size_t>(row.channels), step),
                      EBUR128_SUCCESS);
            double shortTerm = 0;
            ASSERT_EQ(ebur128_loudness_shortterm(reference, &shortTerm), EBUR128_SUCCESS);
            expected.push_back(shortTerm);
        }
        ebur128_destroy(&reference);

        ASSERT_EQ(measurement.shortTermLUFS.size(), expected.size());
        std::size_t silent = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            if (std::isfinite(expected[i])) {
                EXPECT_NEAR(measurement.shortTermLUFS[i], expected[i], 1e-9);
            } else {
                EXPECT_EQ(measurement.shortTermLUFS[i], expected[i]);
                ++silent;
            }
        }
        // The steps within the leading second hold silence only.
        EXPECT_GE(silent, static_cast<std::size_t>(row.rateHz) / step);
    }
}

TEST(LevelReport, LevelsThatRoundToZeroPrintWithoutASign) {
    LevelReport report;
    report.options.inputPath = "in.wav";
    report.options.outputPath = "out.wav";
    report.sampleRateHz = rateHz;
    report.meters.levelChangeDB = -0.04f;
    report.meters.limiterReductionDB = -0.0f;
    const std::string text = reportText(report);
    EXPECT_NE(text.find("level change 0.0 dB, limiter 0.0 dB"), std::string::npos) << text;
    EXPECT_EQ(text.find("-0.0"), std::string::npos) << text;
    EXPECT_EQ(reportJson(report)["processor"]["limiterReductionDB"].dump(), "0.0");

    report.meters.levelChangeDB = -0.06f;
    EXPECT_NE(reportText(report).find("level change -0.1 dB"), std::string::npos) << reportText(report);
}

} // namespace
} // namespace calmora
