// The synthetic programme generator and the calmora-testprogram binary that writes it.

#include "TestSignal.h"
#include "ToolTestSupport.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

namespace calmora {
namespace {

using testing::integratedLoudness;
using testing::ProcessResult;
using testing::readSound;
using testing::Sound;
using testing::TemporaryFolder;

// The comparison is exact, float by float. The second half changes nothing but the seed, so a
// generator that ignored it would fail.
TEST(TestSignal, SameSettingsGiveTheSameSamples) {
    const TestProgramSettings settings{4, 16000, 2, 42};
    const std::vector<float> first = renderTestProgram(settings);
    EXPECT_EQ(first, renderTestProgram(settings));
    TestProgramSettings otherSeed = settings;
    otherSeed.seed = 43;
    EXPECT_NE(first, renderTestProgram(otherSeed));
}

TEST(TestSignal, ProgramHasTheRequestedLengthAndLayout) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::vector<float> program = renderTestProgram({2.5, 22050, channels, 1});
        // 2.5 s at 22050 Hz is 55125 frames, so mono has 55125 samples and stereo 110250.
        EXPECT_EQ(program.size(), static_cast<std::size_t>(std::llround(2.5 * 22050)) * channels);
        EXPECT_TRUE(std::all_of(program.begin(), program.end(), [](float x) { return std::isfinite(x); }));
        if (channels == 2) {
            std::size_t differing = 0;
            for (std::size_t frame = 0; frame < program.size() / 2; ++frame) {
                differing += program[2 * frame] != program[2 * frame + 1];
            }
            // A quarter of the samples is half of the frames, so the two channels must differ in
            // more than half of the frames. Equal samples here and there, as in silence, are
            // allowed.
            EXPECT_GT(differing, program.size() / 4) << "the channels should differ";
        }
    }
}

// The plan alternates loud and quiet speech across the range the leveller has to handle, with a short
// music-like passage after every third speech passage.
TEST(TestSignal, PlanAlternatesLoudAndQuietSpeechWithSomeMusic) {
    const std::vector<Passage> plan = testProgramPlan({600, 48000, 2, 9});
    double total = 0;
    bool nextLoud = true;
    int speechSinceMusic = 0, music = 0;
    for (const Passage& passage : plan) {
        total += passage.seconds;
        if (passage.kind == PassageKind::music) {
            ++music;
            // Music must come after exactly three speech passages, neither earlier nor later. It
            // leaves nextLoud alone, so the alternation runs on across it: loud, quiet, loud,
            // music, quiet.
            EXPECT_EQ(speechSinceMusic, 3);
            speechSinceMusic = 0;
            EXPECT_GE(passage.seconds, 5.0);
            EXPECT_LE(passage.seconds, 8.0);
            continue;
        }
        ++speechSinceMusic;
        // The count already includes this passage, so a fourth speech passage in a row fails here.
        EXPECT_LE(speechSinceMusic, 3);
        EXPECT_GE(passage.seconds, 8.0);
        EXPECT_LE(passage.seconds, 15.0);
        if (nextLoud) {
            EXPECT_GE(passage.loudnessLUFS, -16.0f);
            EXPECT_LE(passage.loudnessLUFS, -14.0f);
        } else {
            EXPECT_GE(passage.loudnessLUFS, -38.0f);
            EXPECT_LE(passage.loudnessLUFS, -32.0f);
        }
        nextLoud = !nextLoud;
    }
    EXPECT_GE(total, 600.0);
    // Together with the check above, this pins where the plan stops: the last passage is the one
    // that reaches 600 s, though it may run past it.
    EXPECT_LT(total - plan.back().seconds, 600.0) << "no passage beyond the length";
    // Three speech passages and one of music last at most 3 * 15 + 8 = 53 s, so 600 s holds at
    // least 11 full rounds. The bound of 10 therefore holds whatever lengths the seed picks.
    EXPECT_GE(music, 10);
}

// Given passages play in their order and again until the length, each repeat with a seed of its own.
TEST(TestSignal, GivenPassagesRepeatInOrderUntilTheLength) {
    const TestProgramSettings settings{25, 48000, 2, 5};
    const std::vector<Passage> passages = {{PassageKind::speech, 4, -16.7f, 0},
                                           {PassageKind::music, 6, -28.6f, 0}};
    const std::vector<Passage> plan = repeatedProgramPlan(passages, settings);
    // The fifth passage ends at 24 s, so a sixth is needed to reach 25 s.
    ASSERT_EQ(plan.size(), 6u); // 4 + 6 + 4 + 6 + 4 < 25 s
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(i);
        const Passage& given = passages[i % 2];
        EXPECT_EQ(plan[i].kind, given.kind);
        EXPECT_EQ(plan[i].seconds, given.seconds);
        EXPECT_EQ(plan[i].loudnessLUFS, given.loudnessLUFS);
    }
    // Entries 0 and 2 are both the first given passage, so equal seeds would make the repeat sound
    // exactly the same.
    EXPECT_NE(plan[0].seed, plan[2].seed);
    // The plan lasts 30 s, but rendering cuts it at the 25 s of the settings, within the sixth
    // passage.
    EXPECT_EQ(renderTestProgram(settings, plan).size(), std::size_t{25 * 48000 * 2});
}

TEST(TestSignal, PassagesMeetTheirLoudnessWithoutClipping) {
    const std::vector<Passage> passages = {
        {PassageKind::speech, 8, -14, 1},
        {PassageKind::speech, 8, -38, 2},
        {PassageKind::music, 5, -20, 3},
    };
    for (const int channels : {1, 2}) {
        for (const Passage& passage : passages) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(passage.loudnessLUFS) +
                         " LUFS");
            // The format stays 0 because this sound is measured in memory and not written to a
            // file.
            const Sound sound{channels, 48000, 0, renderPassage(passage, 48000, channels)};
            EXPECT_NEAR(integratedLoudness(sound), passage.loudnessLUFS, 0.1);
            float peak = 0;
            for (float sample : sound.samples) {
                peak = std::max(peak, std::abs(sample));
            }
            // A peak of 1.0 is refused too, so a passage limited by cutting its samples off at
            // full scale would not pass.
            EXPECT_LT(peak, 1.0f);
        }
    }
}

TEST(CalmoraTestProgram, WritesTheGeneratorsProgram) {
    struct Row {
        const char* name;
        const char* file;
        int expectedFormat;
        float tolerance; // what the encoding loses
    };
    // Float WAV must return each sample exactly. A 24-bit step is 1 / 2^23 of full scale, so the
    // FLAC tolerance of 1 / 2^22 allows an error of two steps.
    const std::vector<Row> rows = {
        {"float WAV", "program.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0f},
        {"24-bit FLAC", "program.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0f / (1 << 22)},
    };
    // These values must match the command line below: 3 s, 44100 Hz, one channel, seed 7.
    const TestProgramSettings settings{3, 44100, 1, 7};
    const std::vector<float> expected = renderTestProgram(settings);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryFolder folder;
        const ProcessResult result = testing::runProgram(
            CALMORA_TESTPROGRAM_PATH,
            {"--seconds", "3", "--rate", "44100", "--channels", "1", "--seed", "7", folder.file(row.file)},
            folder);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        Sound sound;
        ASSERT_TRUE(readSound(folder.file(row.file), sound));
        // The masks keep the container and the encoding and leave out the byte-order bits, which
        // may differ without changing the samples.
        EXPECT_EQ(sound.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), row.expectedFormat);
        EXPECT_EQ(sound.channels, 1);
        EXPECT_EQ(sound.sampleRateHz, 44100);
        // The loop below indexes both vectors by the expected length, so a different size has to
        // end the test here.
        ASSERT_EQ(sound.samples.size(), expected.size());
        float largestError = 0;
        for (std::size_t index = 0; index < expected.size(); ++index) {
            largestError = std::max(largestError, std::abs(sound.samples[index] - expected[index]));
        }
        EXPECT_LE(largestError, row.tolerance);
    }
}

// Without --seconds the given passages play once through.
TEST(CalmoraTestProgram, WritesGivenPassages) {
    // The 3 s are the sum of the passages, 1 + 2, which the program has to work out for itself. No
    // --channels is passed either, so the two channels here also pin the program's default.
    const TestProgramSettings settings{3, 16000, 2, 3};
    const std::vector<Passage> passages = {{PassageKind::speech, 1, -16.7f, 0},
                                           {PassageKind::music, 2, -8.6f, 0}};
    TemporaryFolder folder;
    const ProcessResult result = testing::runProgram(
        CALMORA_TESTPROGRAM_PATH,
        {"--rate", "16000", "--seed", "3", "--passages", "speech:1:-16.7,music:2:-8.6", folder.file("p.wav")},
        folder);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    Sound sound;
    ASSERT_TRUE(readSound(folder.file("p.wav"), sound));
    // Exact equality works because the samples are compared with a float rendering of the same
    // plan; an integer encoding by default would fail here.
    EXPECT_EQ(sound.samples, renderTestProgram(settings, repeatedProgramPlan(passages, settings)));
}

// Bad usage has to end with status 2 and a message that starts with the program's name, and leave
// no file behind, not even an empty one.
TEST(CalmoraTestProgram, RejectsBadArguments) {
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--channels", "3", "out.wav"},
        {"--rate", "100", "out.wav"},
        {"--seconds", "0", "out.wav"},
        {"--seconds", "ten", "out.wav"},
        {"--seed", "-1", "out.wav"},
        {"--volume", "1", "out.wav"},
        {"--passages", "speech:10", "out.wav"},
        {"--passages", "noise:10:-20", "out.wav"},
        {"--passages", "speech:0:-20", "out.wav"},
        {"--passages", "speech:10:-80", "out.wav"},
        {"--passages", "speech:10:-20,", "out.wav"},
        {"--passages", "speech:10:-20:1", "out.wav"},
        {"out.unknownextension"},
        {"a.wav", "b.wav"},
    };
    for (const auto& arguments : rows) {
        TemporaryFolder folder;
        std::vector<std::string> inFolder;
        for (const std::string& argument : arguments) {
            // An argument with a dot is taken for a file name and moved into the temporary folder.
            // No option or value in the rows has a dot; one such as -16.7 would be turned into a
            // path and test something else.
            inFolder.push_back(argument.find('.') != std::string::npos ? folder.file(argument) : argument);
        }
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const ProcessResult result = testing::runProgram(CALMORA_TESTPROGRAM_PATH, inFolder, folder);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err.rfind("calmora-testprogram: ", 0), 0u) << result.err;
        // The same folder serves as scratch space for the run, so it is empty only if neither the
        // program nor runProgram leaves anything in it.
        EXPECT_TRUE(folder.entries().empty());
    }
}

} // namespace
} // namespace calmora
