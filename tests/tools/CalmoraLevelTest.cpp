// End-to-end runs of the calmora-level binary on small generated files.

#include "LevelOptions.h"
#include "RealtimeDSP.h"
#include "SingleThreadedLevel.h"
#include "SoundProfiles.h"
#include "TestSignal.h"
#include "ToolTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ebur128.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <thread>

namespace calmora {
namespace {

using testing::integratedLoudness;
using testing::ProcessResult;
using testing::readSound;
using testing::Sound;
using testing::TemporaryFolder;
using testing::writeSound;

// libsndfile keeps the container and the sample encoding in one format code, so the two are joined
// with a bitwise or. It is the default input format here and the format expected wherever the tool
// writes WAV; float holds samples above full scale, which the limiter rows need.
constexpr int floatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Passage takes its length in seconds, so the frame count is divided by the rate: 96037 frames at
// 48000 Hz become about 2.0008 s. Callers rely on getting exactly `frames` frames back, since they
// compare the tool's output length with that number. The last value is the same 11 on each call,
// so equal arguments describe the same passage.
Sound speech(int channels, std::size_t frames, float loudnessLUFS, int format = floatWav,
             int rateHz = 48000) {
    const Passage passage{PassageKind::speech, static_cast<double>(frames) / rateHz, loudnessLUFS, 11};
    return {channels, rateHz, format, renderPassage(passage, rateHz, channels)};
}

// The search from position 0 can match only at the start, so it is a prefix test. The first
// newline must also be the last character: "calmora-level: x\n" has 17 characters and its newline
// at index 16. Empty text fails the prefix test before size() - 1 could wrap around.
bool isOneErrorLine(const std::string& text) {
    return text.rfind("calmora-level: ", 0) == 0 && text.find('\n') == text.size() - 1;
}

// GoogleTest constructs a new fixture for each test, so no test sees another's files. The rows of
// one test share the folders, though: a row overwrites what the one before it left, or the test
// empties the folder first.
class CalmoraLevel : public ::testing::Test {
protected:
    // Runs the tool with `arguments` in command-line order, without the program's own path, and
    // returns its exit status and captured output. The captures go to the scratch folder, so they
    // cannot appear in the lists of entries that tests compare.
    ProcessResult level(const std::vector<std::string>& arguments) {
        return testing::runProgram(CALMORA_LEVEL_PATH, arguments, m_scratch);
    }
    std::string path(const std::string& name) const { return m_folder.file(name); }
    const TemporaryFolder& folder() const { return m_folder; }
    const TemporaryFolder& scratch() const { return m_scratch; }

private:
    TemporaryFolder m_folder;  // inputs and outputs only, so a stray temporary file shows
    TemporaryFolder m_scratch; // the child's stdout and stderr
};

TEST_F(CalmoraLevel, OutputHasTheInputsLengthChannelsAndRate) {
    struct Row {
        const char* name;
        int channels;
        std::size_t frames;
        std::vector<std::string> options;
        int inputFormat;
        // Container and sample encoding together; the comparison masks out the other bits of the
        // format code.
        int expectedFormat;
        int rateHz = 48000;
    };
    // The lengths leave a partial last block on purpose: 96037 frames are 187 blocks of 512 and
    // 293 frames more, and 50001 are 150 blocks of 333 and 51 more. A tool that dropped or padded
    // the tail would miss the expected frame count.
    const std::vector<Row> rows = {
        {"stereo, block 512", 2, 96037, {}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, floatWav},
        {"mono, block 100", 1, 96037, {"--block", "100"}, floatWav, floatWav},
        {"stereo, odd block, delay kept", 2, 50001, {"--block", "333", "--keep-delay"}, floatWav, floatWav},
        {"shorter than the delay", 2, 50, {}, floatWav, floatWav},
        {"FLAC keeps its integer samples",
         2,
         48000,
         {},
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"AIFF at 44.1 kHz",
         1,
         44100,
         {"--block", "100"},
         SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
         SF_FORMAT_AIFF | SF_FORMAT_FLOAT,
         44100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Neither name has an extension, so the container of the output has to follow from the
        // input's, as the FLAC and AIFF rows check. Both files are replaced on the next row.
        ASSERT_TRUE(
            writeSound(path("in"), speech(row.channels, row.frames, -20, row.inputFormat, row.rateHz)));
        std::vector<std::string> arguments = row.options;
        // Options come first and the two files last, IN before OUT.
        arguments.insert(arguments.end(), {path("in"), path("out")});
        const ProcessResult result = level(arguments);
        // An ASSERT ends the whole test, with the rows still to come; it is used where the lines
        // after it need the result. The EXPECT checks let the remaining rows run.
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        Sound output;
        ASSERT_TRUE(readSound(path("out"), output));
        EXPECT_EQ(output.frames(), row.frames);
        EXPECT_EQ(output.channels, row.channels);
        EXPECT_EQ(output.sampleRateHz, row.rateHz);
        // The masks keep the container and the encoding and drop the byte-order bits, which a file
        // may report without being of another format.
        EXPECT_EQ(output.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), row.expectedFormat);
        // A temporary file the tool left beside its output would show as a third entry.
        EXPECT_EQ(folder().entries(), (std::vector<std::string>{"in", "out"}));
    }
}

// Reading, processing and writing overlap on threads of their own, and the tool hands the processor many
// blocks at once; the output must still be that of the same blocks in the same order in a plain
// single-threaded run, whatever the length, block size or format, and so must the processor's meters at the
// end (the limiter's describes the last block only).
TEST_F(CalmoraLevel, OutputEqualsSingleThreadedLevellingByteForByte) {
    struct Row {
        const char* name;
        int channels;
        std::size_t frames;
        int inputFormat;
        std::vector<std::string> options;
        float inputGain = 1; // far above 1, the limiter works to the last block
    };
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // The rows vary what could disturb the hand-over between threads: a block of one frame gives
    // the most blocks per file, 50 frames are less than the delay, and 0 frames give no block at
    // all. The two rows with a gain use float input, because integer samples would clip at full
    // scale and no longer be 30 dB over.
    const std::vector<Row> rows = {
        {"16-bit stereo, odd length", 2, 480037, wav16, {}},
        {"float stereo, many chunks, dialogue with clarity",
         2,
         960001,
         floatWav,
         {"--no-measure", "--mode", "dialogue", "--clarity", "0.6"}},
        {"float mono, block 1", 1, 9601, floatWav, {"--block", "1"}},
        {"16-bit stereo, block 1, delay kept", 2, 4801, wav16, {"--block", "1", "--keep-delay"}},
        {"float stereo, block 333, delay kept", 2, 200001, floatWav, {"--block", "333", "--keep-delay"}},
        {"largest block, a whole number of them", 2, 8 * maxBlockFrames, floatWav, {"--block", "16384"}},
        {"shorter than the delay", 2, 50, wav16, {}},
        {"empty", 2, 0, floatWav, {}},
        {"16-bit FLAC, night mode", 2, 100003, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {"--mode", "night"}},
        {"24-bit mono, bypassed at half volume",
         1,
         70001,
         SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         {"--bypass", "--volume", "0.5", "--no-measure"}},
        {"float stereo 30 dB over, limited, delay kept", 2, 300007, floatWav, {"--keep-delay"}, 31.6f},
        {"float 5.1 30 dB over, limited, block 1000", 6, 250001, floatWav, {"--block", "1000"}, 31.6f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestProgramSettings program;
        // The program is described in seconds: 480037 frames become about 10.0008 s, and the empty
        // row becomes 0 s.
        program.seconds = static_cast<double>(row.frames) / 48000;
        // Wider rows ask for a stereo program too and spread it over their channels below.
        program.channels = std::min(row.channels, 2);
        std::vector<float> samples = renderTestProgram(program);
        if (row.channels > 2) {
            // Every channel its own mix of the pair, so no two are alike.
            std::vector<float> wide(row.frames * static_cast<std::size_t>(row.channels));
            for (std::size_t frame = 0; frame < row.frames; ++frame) {
                for (int c = 0; c < row.channels; ++c) {
                    // The share of the right channel runs from 0 to 1 across the channels: with
                    // six it is 0, 0.2, 0.4, 0.6, 0.8 and 1, so the first channel is pure left and
                    // the last pure right. Channels swapped on their way through the tool would
                    // therefore change the bytes.
                    const float share = static_cast<float>(c) / static_cast<float>(row.channels - 1);
                    wide[frame * row.channels + c] =
                        (1 - share) * samples[2 * frame] + share * samples[2 * frame + 1];
                }
            }
            samples = std::move(wide);
        }
        // 31.6 is about 30 dB, as 20 * log10(31.6) is 29.99. The rows with the default gain of 1
        // keep their samples unchanged.
        for (float& sample : samples) {
            sample *= row.inputGain;
        }
        ASSERT_TRUE(writeSound(path("in"), {row.channels, 48000, row.inputFormat, samples}));
        std::vector<std::string> arguments = row.options;
        arguments.insert(arguments.end(), {"--json", path("in"), path("out")});
        const ProcessResult result = level(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        // Parsed before the arguments are reused; the meters in it are compared once the reference
        // run has produced its own.
        const nlohmann::json processor = nlohmann::json::parse(result.out)["processor"];

        // OUT is the last argument, so replacing it gives the reference run exactly the tool's
        // options with a destination of its own. Both runs read the same input file.
        arguments.back() = path("expected");
        const ParsedLevelOptions parsed = parseLevelOptions(arguments);
        ASSERT_EQ(parsed.error, "");
        DSPMeterSnapshot meters;
        // The reference levels the file inside this test process and hands back the processor's
        // meters.
        ASSERT_TRUE(testing::levelSingleThreaded(parsed.options, &meters));
        const std::string actual = testing::soundFileBytes(path("out"));
        const std::string expected = testing::soundFileBytes(path("expected"));
        // Two empty strings would compare as equal, so the reference must have content. Even the
        // row without frames passes this, as a WAV file has a header.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(actual.size(), expected.size());
        // With both ends given, the search stops at the end of the shorter string. If one file is
        // merely the beginning of the other, no differing byte is found, which is why the sizes
        // are compared as well.
        const auto firstDifference =
            std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first;
        EXPECT_TRUE(firstDifference == actual.end() && actual.size() == expected.size())
            << "first difference at byte " << (firstDifference - actual.begin());

        // The report prints each meter as the double nearest the float, -0 as 0.
        const auto asReported = [](float value) { return static_cast<double>(value) + 0.0; };
        // Compared without a tolerance: the same blocks in the same order must leave the processor
        // in the same state, to the last bit of each meter.
        EXPECT_EQ(processor["levelChangeDB"], asReported(meters.levelChangeDB));
        EXPECT_EQ(processor["limiterReductionDB"], asReported(meters.limiterReductionDB));
        EXPECT_EQ(processor["inputLoudnessLUFS"], asReported(meters.inputLoudnessLUFS));
        EXPECT_EQ(processor["outputLoudnessLUFS"], asReported(meters.outputLoudnessLUFS));
        // Shows that the row does what it is for. With a limiter at rest both runs would report no
        // reduction, and the comparison above would pass without testing it.
        if (row.inputGain > 1) {
            EXPECT_LT(meters.limiterReductionDB, -1.0f) << "the limiter should be working at the end";
        }
    }
}

// Bypassed, the processor passes the original through its delay line, so the output shows exactly where the
// tool puts it in time: with compensation on the input's own frames, with --keep-delay the latency later.
TEST_F(CalmoraLevel, BypassedOutputIsTheInputInPlaceOrDelayed) {
    struct Row {
        const char* name;
        int channels;
        std::uint32_t blockFrames;
        double volume;
        // Passes --keep-delay, which leaves the processor's latency at the start of the output.
        bool keepDelay;
    };
    const std::vector<Row> rows = {
        {"stereo, block 512", 2, 512, 1.0, false},
        {"mono, block 100, half volume", 1, 100, 0.5, false},
        {"stereo, block 1, delay kept", 2, 1, 0.9, true},
        {"mono, block 777, delay kept", 1, 777, 1.0, true},
    };
    constexpr std::size_t frames = 48000;
    // The bypass crossfade starts from the processed signal and settles within a few milliseconds.
    constexpr std::size_t settledFrames = 480;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Sound input = speech(row.channels, frames, -18);
        ASSERT_TRUE(writeSound(path("in.wav"), input));
        std::vector<std::string> arguments = {"--bypass",
                                              "--json",
                                              "--no-measure",
                                              "--block",
                                              std::to_string(row.blockFrames),
                                              "--volume",
                                              std::to_string(row.volume)};
        if (row.keepDelay) {
            arguments.push_back("--keep-delay");
        }
        arguments.insert(arguments.end(), {path("in.wav"), path("out.wav")});
        const ProcessResult result = level(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        // Taken from the report, so the test holds for whatever latency the processor has. It must
        // be above zero, or the rows with and without --keep-delay would expect the same output.
        const auto latency =
            nlohmann::json::parse(result.out)["settings"]["latencyFrames"].get<std::size_t>();
        ASSERT_GT(latency, 0u);
        Sound output;
        ASSERT_TRUE(readSound(path("out.wav"), output));
        ASSERT_EQ(output.frames(), frames);

        // The factor comes from the same mapping the processor's settings use, so the test does
        // not assume that a volume of 0.5 means a gain of 0.5.
        DeviceProfile profile = DeviceProfile::makeDefault("test", "test");
        profile.volume = row.volume;
        const float gain = dspProfile(profile).outputGain;
        // With a latency of, say, 100 frames and the delay kept, the comparison starts at output
        // frame 580 and sets it against input frame 480. With compensation, frame 480 is set
        // against frame 480. Starting at settledFrames + shift also keeps the unsigned frame -
        // shift from wrapping.
        const std::size_t shift = row.keepDelay ? latency : 0;
        const auto channels = static_cast<std::size_t>(row.channels);
        std::size_t mismatches = 0;
        for (std::size_t frame = settledFrames + shift; frame < frames; ++frame) {
            for (std::size_t channel = 0; channel < channels; ++channel) {
                const float expected = input.samples[(frame - shift) * channels + channel] * gain;
                const float actual = output.samples[frame * channels + channel];
                // The absolute part covers samples near zero, the relative part rounding in larger
                // ones: for an expected 0.5 the limit is 0.000001 + 0.000005. Mismatches are
                // counted, so a shifted output gives one failure instead of tens of thousands.
                if (std::abs(actual - expected) > 1e-6f + 1e-5f * std::abs(expected)) {
                    ++mismatches;
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
        if (row.keepDelay) {
            // The live output starts with the empty delay line.
            for (std::size_t index = 0; index < latency * channels; ++index) {
                ASSERT_EQ(output.samples[index], 0.0f) << "sample " << index;
            }
        }
    }
}

// A surround file: every channel out, levelled by one gain (so the image stays where it was), and the
// report's loudness BS.1770's weighted sum over the channels, as libebur128 measures it with the layout's
// map.
TEST_F(CalmoraLevel, SurroundFileIsLevelledOnEveryChannelWithOneGain) {
    struct Row {
        const char* name;
        int format;
        const char* extension;
        std::vector<int> loudnessMap; // libebur128's channel of each file channel
    };
    // The maps follow the channel order of the files: front left, front right, centre, LFE, then
    // the surrounds. The LFE is marked unused because BS.1770 leaves it out, and the four
    // surrounds of 7.1 share the two surround positions, which libebur128 weights more than the
    // fronts.
    const std::vector<Row> rows = {
        {"5.1 FLAC",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
         ".flac",
         {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
          EBUR128_RIGHT_SURROUND}},
        {"7.1 float WAV",
         floatWav,
         ".wav",
         {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
          EBUR128_RIGHT_SURROUND, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND}},
    };
    constexpr int rateHz = 48000;
    constexpr std::size_t frames = 6 * rateHz;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int channels = static_cast<int>(row.loudnessMap.size());
        const auto count = static_cast<std::size_t>(channels);
        // Dialogue loud in the centre, quieter fronts, the LFE loudest of all (so counting it would show),
        // surrounds in between: each channel a passage of its own.
        const float channelLUFS[] = {-22, -22, -12, -8, -20, -20, -24, -24};
        // Starts as silence and is filled one channel at a time. Once written, it is replaced by
        // what reads back from the file.
        Sound input{channels, rateHz, row.format, std::vector<float>(frames * count)};
        for (std::size_t c = 0; c < count; ++c) {
            const Passage passage{PassageKind::speech, static_cast<double>(frames) / rateHz, channelLUFS[c],
                                  40 + c};
            const std::vector<float> mono = renderPassage(passage, rateHz, 1);
            for (std::size_t frame = 0; frame < frames; ++frame) {
                // Samples are interleaved: in 5.1, the centre (c = 2) of frame 10 is at 10 * 6 + 2
                // = 62.
                input.samples[frame * count + c] = mono[frame];
            }
        }
        const std::string in = path(std::string("in") + row.extension);
        const std::string out = path(std::string("out") + row.extension);
        ASSERT_TRUE(writeSound(in, input));
        // What was written, as the tool reads it (24-bit FLAC rounds the samples).
        ASSERT_TRUE(readSound(in, input));
        const ProcessResult result = level({"--json", in, out});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const nlohmann::json report = nlohmann::json::parse(result.out);
        Sound output;
        ASSERT_TRUE(readSound(out, output));
        ASSERT_EQ(output.channels, channels);
        ASSERT_EQ(output.frames(), frames);
        EXPECT_EQ(report["input"]["channels"], channels);
        EXPECT_EQ(report["processor"]["channelsLevelled"], channels);

        // The reference is measured from the samples with the layout's map, independently of the
        // tool's report. The same map serves input and output, since the channels must keep their
        // order.
        const double expectedLUFS = integratedLoudness(input, row.loudnessMap);
        EXPECT_NEAR(report["input"]["integratedLUFS"].get<double>(), expectedLUFS, 0.05);
        EXPECT_NEAR(report["output"]["integratedLUFS"].get<double>(),
                    integratedLoudness(output, row.loudnessMap), 0.05);
        // Counting the LFE, or the surrounds at weight 1, would read differently by more than that.
        EXPECT_GT(std::abs(integratedLoudness(input, std::vector<int>(count, EBUR128_CENTER)) - expectedLUFS),
                  0.5);

        // One gain: frame by frame, every channel's output over its input is the same factor. Clarity is off
        // by default, so no channel has a filter of its own.
        std::size_t compared = 0, unequal = 0;
        // Follows the smallest gain over all frames. Starting at 1, it stays there if nothing was
        // turned down, and the check after the loop then fails.
        double lowestGain = 1;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            // Zero means that no channel of this frame has been loud enough yet.
            double reference = 0;
            for (std::size_t c = 0; c < count; ++c) {
                const double x = input.samples[frame * count + c];
                const double y = output.samples[frame * count + c];
                // The gain is a quotient, so rounding weighs more the smaller the sample is. At
                // 0.01 one 24-bit step, about 0.00000012, is some 0.001 percent of the sample,
                // well inside the 0.1 percent allowed below.
                if (std::abs(x) < 0.01) {
                    continue;
                }
                const double gain = y / x;
                // The first loud channel of a frame sets the reference and the later ones are held
                // against it: four loud channels give one reference and three comparisons. The
                // reference is renewed for each frame because the gain moves over time.
                if (reference == 0) {
                    reference = gain;
                    lowestGain = std::min(lowestGain, gain);
                } else {
                    ++compared;
                    unequal += std::abs(gain - reference) > 1e-3 * std::abs(reference) ? 1 : 0;
                }
            }
        }
        // More than one comparison per frame on average. Without this, a file with hardly any loud
        // samples would pass with nothing compared.
        EXPECT_GT(compared, frames);
        EXPECT_EQ(unequal, 0u);
        // Below -3 dB means a factor under about 0.708 somewhere in the file. An output that was
        // merely copied has one gain as well, but fails here.
        EXPECT_LT(20 * std::log10(lowestGain), -3.0); // loud enough to be turned down
        // A second run without --json, to another file, as the sentence about the channels belongs
        // to the text report.
        const std::string text = level({in, path("again") + row.extension}).out;
        EXPECT_NE(text.find("Levelled " + std::to_string(channels) + " channels with one gain"),
                  std::string::npos)
            << text;

        // The threads of a run hand every channel through in order, as a single-threaded run does.
        const ParsedLevelOptions parsed = parseLevelOptions({in, path("expected") + row.extension});
        ASSERT_EQ(parsed.error, "");
        ASSERT_TRUE(testing::levelSingleThreaded(parsed.options));
        Sound expected;
        ASSERT_TRUE(readSound(path("expected") + row.extension, expected));
        // Compares the decoded samples for exact equality, not the bytes of the files.
        EXPECT_TRUE(expected.samples == output.samples);
    }
}

TEST_F(CalmoraLevel, JsonReportMatchesTheFiles) {
    // At -14 LUFS the speech is well above the loudness target, so the meters checked further down
    // must show a cut.
    const Sound input = speech(2, 3 * 48000, -14);
    ASSERT_TRUE(writeSound(path("in.wav"), input));
    const ProcessResult result =
        level({"--json", "--mode", "night", "--block", "256", path("in.wav"), path("out.wav")});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // A successful run leaves stderr empty, and stdout has to parse as JSON from start to end.
    EXPECT_EQ(result.err, "");
    const nlohmann::json report = nlohmann::json::parse(result.out);
    Sound output;
    ASSERT_TRUE(readSound(path("out.wav"), output));

    // The report gives the paths as they were passed on the command line.
    EXPECT_EQ(report["input"]["path"], path("in.wav"));
    EXPECT_EQ(report["input"]["frames"], input.frames());
    EXPECT_EQ(report["input"]["channels"], 2);
    EXPECT_EQ(report["input"]["sampleRateHz"], 48000);
    EXPECT_EQ(report["output"]["path"], path("out.wav"));
    EXPECT_EQ(report["output"]["frames"], output.frames());
    // The tool measures on libebur128's histogram (0.1 LU bins, fixed memory); this reference does not.
    EXPECT_NEAR(report["input"]["integratedLUFS"].get<double>(), integratedLoudness(input), 0.05);
    EXPECT_NEAR(report["output"]["integratedLUFS"].get<double>(), integratedLoudness(output), 0.05);
    // Only plausibility: a loudness range cannot be negative, and a true peak of 3 dBTP or more
    // would mean the signal got far out of scale. The exact values depend on the speech.
    for (const char* side : {"input", "output"}) {
        EXPECT_GE(report[side]["loudnessRangeLU"].get<double>(), 0.0) << side;
        EXPECT_LT(report[side]["truePeakDBTP"].get<double>(), 3.0) << side;
    }
    EXPECT_EQ(report["settings"]["mode"], "night");
    EXPECT_EQ(report["settings"]["blockFrames"], 256);
    // True because --keep-delay was not given.
    EXPECT_EQ(report["settings"]["delayCompensated"], true);
    // A loud programme is being turned down, within the night mode's 10 dB at intensity 0.5 plus what the
    // compressor and limiter take.
    EXPECT_LT(report["processor"]["levelChangeDB"].get<double>(), -1.0);
    EXPECT_LE(report["processor"]["limiterReductionDB"].get<double>(), 0.0);
    EXPECT_GT(report["processor"]["inputLoudnessLUFS"].get<double>(), -40.0);
    // The three meters must agree with each other: an input at -14 LUFS with a change of -6 dB has
    // to be reported as an output at -20.
    EXPECT_NEAR(report["processor"]["outputLoudnessLUFS"].get<double>(),
                report["processor"]["inputLoudnessLUFS"].get<double>() +
                    report["processor"]["levelChangeDB"].get<double>(),
                0.01);
    // 3 * 48000 frames at 48000 Hz.
    EXPECT_DOUBLE_EQ(report["durationSeconds"].get<double>(), 3.0);
    EXPECT_GT(report["processingSeconds"].get<double>(), 0.0);
    // How long the run took depends on the machine, so the two timing values are only required to
    // be positive.
    EXPECT_GT(report["realtimeFactor"].get<double>(), 0.0);
}

TEST_F(CalmoraLevel, NoMeasureLeavesOutTheLoudness) {
    ASSERT_TRUE(writeSound(path("in.wav"), speech(1, 48000, -20)));
    const ProcessResult result = level({"--json", "--no-measure", path("in.wav"), path("out.wav")});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out);
    // Without measurement the keys are absent altogether, unlike silence, where they are present
    // and null.
    for (const char* side : {"input", "output"}) {
        EXPECT_FALSE(report[side].contains("integratedLUFS")) << side;
        EXPECT_FALSE(report[side].contains("truePeakDBTP")) << side;
    }
    // The processor's own meters do not depend on measuring the files, so they are still reported.
    EXPECT_TRUE(report["processor"]["levelChangeDB"].is_number());
    EXPECT_TRUE(report["realtimeFactor"].is_number());
}

TEST_F(CalmoraLevel, SilenceReportsMinusInfinity) {
    // One second of digital silence on two channels. No part of it is loud enough to count, so its
    // integrated loudness is minus infinity.
    ASSERT_TRUE(writeSound(path("in.wav"), Sound{2, 48000, floatWav, std::vector<float>(2 * 48000, 0.0f)}));
    const ProcessResult json = level({"--json", path("in.wav"), path("out.wav")});
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out);
    // JSON has no number for infinity, so the report holds null; the text report below prints
    // -inf.
    EXPECT_TRUE(report["input"]["integratedLUFS"].is_null());
    EXPECT_TRUE(report["output"]["integratedLUFS"].is_null());
    EXPECT_TRUE(report["output"]["truePeakDBTP"].is_null());

    const ProcessResult text = level({path("in.wav"), path("out.wav")});
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    // The spacing is part of the match, so a change to the widths of the report's columns has to
    // be made here as well.
    EXPECT_NE(text.out.find("Integrated loudness   -inf LUFS     -inf LUFS"), std::string::npos) << text.out;
}

TEST_F(CalmoraLevel, HelpPrintsUsage) {
    const ProcessResult result = level({"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    // Requested help is a success: the usage goes to stdout with status 0. The text must begin
    // with the usage line; what follows it is not checked.
    EXPECT_EQ(result.out.rfind("Usage: calmora-level", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
}

// Every failure: one line on stderr, nothing on stdout, no OUT and no temporary file; an existing OUT is left
// as it was.
TEST_F(CalmoraLevel, FailuresLeaveNothingBehind) {
    struct Row {
        const char* name;
        // Creates the row's files after the folder has been emptied. Each row builds its own
        // input, so their order does not matter.
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        // In these rows 2 stands for a command line or an input that is refused, 1 for an output
        // that could not be made although the request was valid.
        int exitStatus;
    };
    const std::string in = path("in.wav");
    const std::string out = path("out.wav");
    // A tenth of a second of stereo speech, for the rows whose failure lies in the arguments and
    // not in the input.
    auto goodInput = [&] { writeSound(in, speech(2, 4800, -20)); };
    // Nine channels are one more than the 7.1 layout the tool accepts elsewhere in these tests.
    // The files that are cut keep their header, which still announces the full length, so the tool
    // has to notice that the samples end early and must not pass off the part it got as a complete
    // result.
    const std::vector<Row> rows = {
        {"nine channels",
         [&] {
             writeSound(in, Sound{9, 48000, floatWav, std::vector<float>(9 * 4800, 0.1f)});
         },
         {in, out},
         2},
        {"missing input", [] {}, {in, out}, 2},
        {"not a sound file", [&] { std::ofstream(in) << "hello\n"; }, {in, out}, 2},
        {"folder as input", [&] { std::filesystem::create_directory(in); }, {in, out}, 2},
        {"intensity out of range", goodInput, {"--intensity", "2", in, out}, 2},
        {"unknown option", goodInput, {"--louder", in, out}, 2},
        {"block out of range", goodInput, {"--block", "0", in, out}, 2},
        {"one file", goodInput, {in}, 2},
        {"output folder missing", goodInput, {in, path("missing/out.wav")}, 1},
        {"output of a type libsndfile does not write", goodInput, {in, path("out.txt")}, 2},
        {"output named after a video container", goodInput, {in, path("out.mp4")}, 2},
        {"WAV cut to a third of its data",
         [&] {
             writeSound(in, speech(2, 48000, -20, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
             std::filesystem::resize_file(in, std::filesystem::file_size(in) / 3);
         },
         {in, out},
         2},
        {"AIFF cut to a third of its data",
         [&] {
             writeSound(in, speech(2, 48000, -20, SF_FORMAT_AIFF | SF_FORMAT_PCM_16));
             std::filesystem::resize_file(in, std::filesystem::file_size(in) / 3);
         },
         {in, out},
         2},
        {"FLAC cut in half",
         [&] {
             writeSound(in, speech(2, 96000, -20, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
             std::filesystem::resize_file(in, std::filesystem::file_size(in) / 2);
         },
         {in, out},
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the row with a missing input would find the file of the row before it.
        // Entries are removed recursively because one row makes in.wav a folder.
        for (const std::string& entry : folder().entries()) {
            std::filesystem::remove_all(path(entry));
        }
        row.prepare();
        // Taken after prepare(), so the list holds the row's input where there is one. Equality
        // afterwards proves both that nothing was added and that the input was not removed.
        const std::vector<std::string> before = folder().entries();
        const ProcessResult result = level(row.arguments);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_TRUE(isOneErrorLine(result.err)) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(folder().entries(), before);
    }
}

// OUT replaces its destination by a rename: were it IN under another name, IN would be lost.
TEST_F(CalmoraLevel, InputAsOutputIsRefusedAndTheInputKept) {
    struct Row {
        const char* name;
        // Makes the second name for the input, once the input itself exists.
        std::function<void()> link;
        std::string in;
        std::string out;
    };
    const std::string in = path("in.wav");
    // Comparing the two arguments as text would catch only the first row. The others need the
    // files behind the names compared: through a path with "/./", through a symbolic link in
    // either position, and through a hard link, which is a second name of equal standing and not a
    // link to follow.
    const std::vector<Row> rows = {
        {"the same name", [] {}, in, in},
        {"the same file by another path", [] {}, in, folder().path() + "/./in.wav"},
        {"OUT a symbolic link to IN", [&] { std::filesystem::create_symlink(in, path("link.wav")); }, in,
         path("link.wav")},
        {"IN a symbolic link to OUT", [&] { std::filesystem::create_symlink(in, path("link.wav")); },
         path("link.wav"), in},
        {"OUT a hard link to IN", [&] { std::filesystem::create_hard_link(in, path("link.wav")); }, in,
         path("link.wav")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A link.wav from the row before would make creating the next link fail.
        for (const std::string& entry : folder().entries()) {
            std::filesystem::remove_all(path(entry));
        }
        ASSERT_TRUE(writeSound(in, speech(2, 4800, -20, SF_FORMAT_WAV | SF_FORMAT_PCM_16)));
        row.link();
        // Content and entries are recorded after the link is made, so the link counts as something
        // that must still be there.
        const std::string before = testing::soundFileBytes(in);
        const std::vector<std::string> entries = folder().entries();
        const ProcessResult result = level({row.in, row.out});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_TRUE(isOneErrorLine(result.err)) << result.err;
        EXPECT_NE(result.err.find("same file"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(folder().entries(), entries);
        // is_symlink looks at the name itself and not at what it points to, so this shows that
        // in.wav is still a regular name of its own. The bytes are then compared with those from
        // before the run.
        EXPECT_FALSE(std::filesystem::is_symlink(in));
        EXPECT_EQ(testing::soundFileBytes(in), before);
    }
}

// OUT's extension chooses its container, so that the file is what its name says; float samples where the
// container holds them, else the input's encoding or the best the container takes.
TEST_F(CalmoraLevel, OutputFormatFollowsTheExtension) {
    struct Row {
        const char* name;
        const char* output;
        int inputFormat;
        int expectedFormat;
        // Set where decoding does not return the encoded samples, so length and loudness are
        // compared with wider limits.
        bool lossy = false;
    };
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // FLAC stores integers only, so 16-bit input stays at 16 bits and float input gets the 24 the
    // row expects. The upper-case row shows that the case of an extension does not matter.
    const std::vector<Row> rows = {
        {"FLAC keeps 16-bit samples", "out.flac", wav16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"FLAC from float takes 24 bits", "out.flac", floatWav, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"AIFF from FLAC in float", "out.aif", SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
         SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {"upper-case WAV", "OUT.WAV", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, floatWav},
        {"Ogg Vorbis", "out.ogg", wav16, SF_FORMAT_OGG | SF_FORMAT_VORBIS, true},
        {"Opus", "out.opus", wav16, SF_FORMAT_OGG | SF_FORMAT_OPUS, true},
        {"MP3", "out.mp3", wav16, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true},
    };
    const std::size_t frames = 5 * 48000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string& entry : folder().entries()) {
            std::filesystem::remove_all(path(entry));
        }
        const Sound input = speech(2, frames, -16, row.inputFormat);
        ASSERT_TRUE(writeSound(path("in"), input));
        // The same input levelled into a float WAV. Measured against it, the loudness of the row's
        // output shows what the container and encoding changed and not what the levelling did.
        ASSERT_EQ(level({"--no-measure", path("in"), path("reference.wav")}).exitStatus, 0);
        const ProcessResult result = level({"--no-measure", path("in"), path(row.output)});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        Sound output;
        Sound reference;
        ASSERT_TRUE(readSound(path(row.output), output));
        ASSERT_TRUE(readSound(path("reference.wav"), reference));
        EXPECT_EQ(output.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), row.expectedFormat);
        EXPECT_EQ(output.channels, 2);
        EXPECT_EQ(output.sampleRateHz, 48000);
        // The encoders of lossy formats pad the ends with a few milliseconds.
        if (row.lossy) {
            // The limit is 0.05 s, or 2400 frames at 48 kHz, in either direction.
            EXPECT_NEAR(static_cast<double>(output.frames()), static_cast<double>(frames), 0.05 * 48000);
        } else {
            EXPECT_EQ(output.frames(), frames);
        }
        EXPECT_NEAR(integratedLoudness(output), integratedLoudness(reference), row.lossy ? 0.5 : 0.01);
    }
}

TEST_F(CalmoraLevel, FailureKeepsAnExistingOutput) {
    ASSERT_TRUE(writeSound(path("in.wav"), Sound{9, 48000, floatWav, std::vector<float>(9 * 4800, 0.1f)}));
    // The temporary stream is destroyed at the end of this statement, which writes the text to
    // disk before the tool starts.
    std::ofstream(path("out.wav")) << "previous";
    const ProcessResult result = level({path("in.wav"), path("out.wav")});
    EXPECT_EQ(result.exitStatus, 2);
    std::ifstream kept(path("out.wav"));
    std::string content;
    // Reads up to the first white space, which is enough for the single word written above.
    kept >> content;
    EXPECT_EQ(content, "previous");
    EXPECT_EQ(folder().entries(), (std::vector<std::string>{"in.wav", "out.wav"}));
}

// The output outgrows a file size limit partway (write() fails with EFBIG once SIGXFSZ is ignored), so the
// writing thread fails while the others are busy.
TEST_F(CalmoraLevel, WriteFailureMidStreamLeavesNothingBehind) {
    ASSERT_TRUE(writeSound(path("in.wav"), speech(2, 10 * 48000, -20)));
    // Run with and without measuring, since a failing write has to stop different work in the two
    // cases.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--no-measure"}}) {
        SCOPED_TRACE(options.empty() ? "measuring" : "not measuring");
        // 1024 blocks of 512 bytes: a quarter of the output.
        std::vector<std::string> arguments = {"-c", "trap '' XFSZ; ulimit -f 1024; exec \"$0\" \"$@\"",
                                              CALMORA_LEVEL_PATH};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {path("in.wav"), path("out.wav")});
        const ProcessResult result = testing::runProgram("/bin/sh", arguments, scratch());
        // The input and the command line were valid, so this is the status for an output that
        // failed, not 2.
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_TRUE(isOneErrorLine(result.err)) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(folder().entries(), (std::vector<std::string>{"in.wav"}));
    }
}

TEST_F(CalmoraLevel, InterruptedRunLeavesNothingBehind) {
    // Long enough, with one-frame blocks, that the run is still busy when signalled.
    const std::size_t frames = 120 * 48000;
    Sound input{2, 48000, floatWav, std::vector<float>(2 * frames)};
    for (std::size_t index = 0; index < input.samples.size(); ++index) {
        input.samples[index] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(index)));
    }
    ASSERT_TRUE(writeSound(path("in.wav"), input));
    struct Row {
        const char* name;
        int signal;
        std::vector<std::string> options;
    };
    // The rows cover both signals, and the last one leaves the measuring out of the run that is
    // interrupted.
    const std::vector<Row> rows = {
        {"Ctrl-C while measuring", SIGINT, {}},
        {"SIGTERM while measuring", SIGTERM, {}},
        {"Ctrl-C, reading and writing only", SIGINT, {"--no-measure"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = row.options;
        arguments.insert(arguments.end(), {"--block", "1", path("in.wav"), path("out.wav")});
        // Returns while the tool is still running. finishProgram() below waits for it and collects
        // its output, and has to be given the same scratch folder.
        const int processId = testing::startProgram(CALMORA_LEVEL_PATH, arguments, scratch());
        ASSERT_GT(processId, 0);
        // Signal once output is being written, so that reading, processing and writing are all under way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The name of the unfinished output is not assumed: anything beside in.wav that has grown
        // past 64 KiB counts, which is more than a header alone.
        auto writing = [&] {
            for (const std::string& entry : folder().entries()) {
                std::error_code error;
                // The file may be gone between the listing and this call. file_size then sets
                // `error` and returns the largest possible value, which would pass the size test,
                // so the error has to be checked after it.
                if (entry != "in.wav" && std::filesystem::file_size(path(entry), error) > 65536 && !error) {
                    return true;
                }
            }
            return false;
        };
        // Polls every millisecond. When the 60 s are over the signal is sent all the same, so the
        // test cannot wait here forever.
        while (!writing() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(processId, row.signal);
        const ProcessResult result = testing::finishProgram(processId, scratch());
        // The shell's convention for a run ended by a signal: 130 for SIGINT (2) and 143 for
        // SIGTERM (15). It has to arrive as a normal exit status, which means the tool handled the
        // signal and left by itself, with time to remove its unfinished file.
        EXPECT_EQ(result.exitStatus, 128 + row.signal) << "ended by signal " << result.signal;
        EXPECT_TRUE(isOneErrorLine(result.err)) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(folder().entries(), (std::vector<std::string>{"in.wav"}));
    }
}

// The automatic gain turns a loud programme down and a quiet one up, toward −23.3 LUFS but never beyond the
// mode's bounds: the boost is capped by maxBoostDB (clarity adds at most its own gain; the compressor and
// limiter only take away), the cut by maxAttenuationDB plus what the compressor and limiter take on peaks.
TEST_F(CalmoraLevel, LevelsTowardTheTargetWithinTheModesBounds) {
    struct Row {
        const char* name;
        SoundMode mode;
        float inputLUFS;
    };
    // Each mode gets one programme above the target and one below it, so both directions of the
    // gain are tested.
    const std::vector<Row> rows = {
        {"balanced, loud", SoundMode::balanced, -14}, {"balanced, quiet", SoundMode::balanced, -36},
        {"dialogue, loud", SoundMode::dialogue, -15}, {"dialogue, quiet", SoundMode::dialogue, -34},
        {"night, loud", SoundMode::night, -14},       {"night, quiet", SoundMode::night, -38},
    };
    constexpr double compressorAllowanceDB = 2.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Ten seconds leave the automatic gain time to move, as the change is measured over the
        // whole file, including the part before the gain has settled.
        const Sound input = speech(2, 10 * 48000, row.inputLUFS);
        ASSERT_TRUE(writeSound(path("in.wav"), input));
        const ProcessResult result = level(
            {"--no-measure", "--mode", std::string(rawValue(row.mode)), path("in.wav"), path("out.wav")});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        Sound output;
        ASSERT_TRUE(readSound(path("out.wav"), output));

        // The bounds are read from the profile the mode produces, so they follow a change of its
        // tuning. Apart from the mode the profile has its default settings, matching a command
        // line that sets nothing else.
        DeviceProfile profile = DeviceProfile::makeDefault("test", "test");
        profile.mode = row.mode;
        const DSPProfile bounds = dspProfile(profile);
        const double before = integratedLoudness(input);
        const double after = integratedLoudness(output);
        // Negative when the programme became quieter: from -14 to -20 LUFS is -6 dB.
        const double changeDB = after - before;
        // The measured loudness of the input decides which way the gain should go, not the row's
        // name or its nominal value.
        if (before > loudnessTargetLUFS) {
            EXPECT_LT(changeDB, -1.0) << before << " -> " << after;
            // With a maxAttenuationDB of 10, say, the change has to lie between -12 and -1 dB. The
            // upper limit above shows that the tool did something, this one that it did not go too
            // far.
            EXPECT_GE(changeDB, -bounds.maxAttenuationDB - compressorAllowanceDB)
                << before << " -> " << after;
        } else {
            EXPECT_GT(changeDB, 1.0) << before << " -> " << after;
            // No allowance is added here, because the compressor and limiter can only lower the
            // result. What clarity adds is counted at its full gain, the most it can contribute.
            EXPECT_LE(changeDB, bounds.maxBoostDB + bounds.clarityGainDB) << before << " -> " << after;
        }
    }
}

} // namespace
} // namespace calmora
