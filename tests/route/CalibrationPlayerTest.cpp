/*
 * Drives the calibration player on simulated hardware and compares what the output device
 * recorded, sample for sample, with a loop computed independently in loopedStereo. Each Rig joins
 * one player, one output device and a log of the published playing flag; a test calls play,
 * renders cycles and then inspects the recording, the log and the number of running output units.
 * Sound files are read and written through libsndfile, so the expected audio never passes through
 * the player. When the sample tool is defined at build time, further tests regenerate the bundled
 * sample and measure its loudness, peak and loop point.
 */
#include "CalibrationPlayer.h"

#include "SimulatedHardware.h"
#include "TemporaryFolder.h"
#include "TestMainLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <sndfile.h>
#include <string>
#include <vector>

#ifdef CALMORA_CALIBRATION_SAMPLE_TOOL
#include <ebur128.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace calmora {

using calmora::testing::TemporaryFolder;

// Failures name the error instead of dumping its bytes.
void PrintTo(const CalibrationError& error, std::ostream* out) {
    *out << "CalibrationError " << static_cast<int>(error.error) << " (" << error.description() << ")";
}

namespace {

// Set by a build definition. It is both the sample a Rig plays by default and the reference the
// expected output is computed from.
const std::string committedSamplePath = CALMORA_CALIBRATION_SAMPLE_PATH;

// The samples hold whole frames, so six values in two channels are three frames. frames() divides
// by channels, which must therefore be nonzero when it is called.
struct Sound {
    int channels = 0;
    int sampleRateHz = 0;
    std::vector<float> samples; // interleaved
    std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

// Uses EXPECT and a separate null check because a gtest ASSERT cannot return from a function that
// yields a value. With no handle after a failed open, sf_strerror(nullptr) gives the reason.
Sound readSound(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) {
        return {};
    }
    Sound sound{info.channels, info.samplerate,
                std::vector<float>(static_cast<std::size_t>(info.frames * info.channels))};
    // The readf call counts frames, not single values, so the buffer must hold frames times
    // channels floats.
    EXPECT_EQ(sf_readf_float(file, sound.samples.data(), info.frames), info.frames);
    sf_close(file);
    return sound;
}

// A failed ASSERT here leaves only this helper; the calling test goes on. A sound without samples
// gives a valid file with zero frames.
void writeFloatSound(const std::string& path, const Sound& sound) {
    SF_INFO info{};
    info.channels = sound.channels;
    info.samplerate = sound.sampleRateHz;
    // Float samples keep NaN and infinity, which an integer format could not store;
    // NonFiniteSamplesPlayAsSilence relies on that.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(sound.frames());
    EXPECT_EQ(sf_writef_float(file, sound.samples.data(), frames), frames);
    sf_close(file);
}

// What a device records while the player loops `sound` from frame `startFrame` at `volume`: interleaved
// stereo, a mono sound on both sides.
std::vector<float> loopedStereo(const Sound& sound, std::size_t startFrame, std::size_t frames,
                                float volume) {
    std::vector<float> out;
    out.reserve(frames * 2);
    const auto channels = static_cast<std::size_t>(sound.channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // The modulo is the loop: with 100 frames and startFrame 0, i = 250 reads frame 50. The
        // sound must have at least one frame.
        const std::size_t frame = (startFrame + i) % sound.frames();
        const float left = sound.samples[frame * channels];
        // Channels beyond the second are ignored. In a four-channel sound, frame 1 reads the
        // values at index 4 and 5.
        const float right = channels > 1 ? sound.samples[frame * channels + 1] : left;
        out.push_back(left * volume);
        out.push_back(right * volume);
    }
    return out;
}

// Takes 10·log10 of the mean square, which equals 20·log10 of the RMS, so half the amplitude reads
// about 6.02 dB lower. The input must be neither empty nor fully silent for a finite result.
double rmsDB(const std::vector<float>& samples) {
    double sum = 0;
    for (const float v : samples) {
        sum += static_cast<double>(v) * v;
    }
    return 10 * std::log10(sum / static_cast<double>(samples.size()));
}

// Demands exact zeros, not merely quiet audio. An empty vector passes too, so a test that needs
// silence to have been recorded checks the size as well.
bool isSilent(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
}

// The player on simulated hardware with one output device, its playing flag recorded as published.
struct Rig {
    explicit Rig(std::string samplePath = committedSamplePath) : player(hardware, std::move(samplePath)) {
        device = hardware.addDevice({"speakers", "Speakers"});
        observation = player.observeIsPlaying([this](const bool& playing) { published.push_back(playing); });
    }
    // Cancels the observation before any member is destroyed, since the callback writes to
    // published through this.
    ~Rig() { observation(); }

    // Renders `frames` in cycles of an odd size, so that the loop point falls inside a cycle.
    std::vector<float> render(std::size_t frames) {
        constexpr std::size_t cycleFrames = 1021;
        // The last cycle takes the remainder: 4096 frames are four cycles of 1021 and one of 12.
        // Playback continues across calls, and each call returns only the frames rendered since
        // the previous one.
        for (std::size_t done = 0; done < frames; done += cycleFrames) {
            hardware.renderCycle(static_cast<std::uint32_t>(std::min(cycleFrames, frames - done)));
        }
        return hardware.takeRecordedOutput(device);
    }

    // Order matters: members are destroyed from the bottom up, so the player goes before the
    // hardware it was given, and the hardware before its loop.
    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    AudioObjectID device = kAudioObjectUnknown;
    CalibrationPlayer player;
    std::vector<bool> published;
    CancelOperation observation;
};

TEST(CalibrationError, DescriptionsAreTheUserTexts) {
    struct Row {
        const char* name;
        CalibrationError error;
        std::string description;
    };
    // An unavailable output shows its status as a plain decimal number, even when it is a
    // four-character code. A platform error carries its finished text through unchanged.
    const Row rows[] = {
        {"negative status", CalibrationError::outputUnavailable(-10851),
         "The selected output could not play calibration audio (-10851)."},
        {"four-character status", CalibrationError::outputUnavailable(kAudioHardwareBadDeviceError),
         "The selected output could not play calibration audio (560227702)."},
        {"missing", CalibrationError::missingAsset(), "The bundled calibration sample is missing."},
        {"unreadable", CalibrationError::unreadableAsset(), "The calibration sample could not be read."},
        {"platform text unchanged", CalibrationError::platform("File contains data in an unknown format."),
         "File contains data in an unknown format."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.description(), row.description);
    }
}

TEST(CalibrationPlayer, LoopsTheSampleAtTheVolume) {
    const Sound sample = readSound(committedSamplePath);
    ASSERT_GT(sample.frames(), 0u);
    struct Row {
        const char* name;
        float volume;
        float played; // a player volume stays within 0…1
    };
    const Row rows[] = {
        {"full", 1.0f, 1.0f}, {"half", 0.5f, 0.5f}, {"quarter", 0.25f, 0.25f}, {"above full", 2.0f, 1.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        ASSERT_EQ(rig.player.play(rig.device, row.volume), std::nullopt);
        EXPECT_TRUE(rig.player.isPlaying());

        // Past the end of the sample: the loop starts over at its first frame.
        const std::size_t frames = sample.frames() + sample.frames() / 8;
        // Nine eighths of the sample are rendered, so the comparison covers the jump from the last
        // frame to the first and an eighth of the second pass.
        const std::vector<float> recorded = rig.render(frames);
        EXPECT_EQ(recorded, loopedStereo(sample, 0, frames, row.played));
        // Checks the level apart from the exact samples: volume 0.5 must lie about 6.02 dB below
        // full, 0.25 about 12.04 dB, and 2.0 is held at 1.0 and gives 0 dB.
        EXPECT_NEAR(rmsDB(recorded) - rmsDB(loopedStereo(sample, 0, frames, 1.0f)),
                    20 * std::log10(row.played), 0.01);
    }
}

TEST(CalibrationPlayer, SilentVolumePlaysSilenceButIsPlaying) {
    struct Row {
        const char* name;
        float volume;
    };
    // A negative volume and NaN both count as zero; neither is an error, and the output unit keeps
    // running.
    const Row rows[] = {{"muted", 0.0f}, {"below zero", -0.5f}, {"not a number", std::nanf("")}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        ASSERT_EQ(rig.player.play(rig.device, row.volume), std::nullopt);
        EXPECT_TRUE(rig.player.isPlaying());
        EXPECT_EQ(rig.hardware.runningOutputUnitCount(), 1u);
        const std::vector<float> recorded = rig.render(4800);
        // Shows that the silence was really rendered, as isSilent would also accept an empty
        // recording.
        EXPECT_EQ(recorded.size(), 4800u * 2);
        EXPECT_TRUE(isSilent(recorded));
    }
}

TEST(CalibrationPlayer, PlayingAgainRestartsOneInstanceFromTheBeginning) {
    const Sound sample = readSound(committedSamplePath);
    Rig rig;
    ASSERT_EQ(rig.player.play(rig.device, 1.0f), std::nullopt);
    // Moves the playback position away from the start, so that a second play which merely
    // continued would not match frame 0 below.
    rig.render(10000);
    ASSERT_EQ(rig.player.play(rig.device, 0.5f), std::nullopt);

    EXPECT_EQ(rig.hardware.runningOutputUnitCount(), 1u);
    EXPECT_TRUE(rig.player.isPlaying());
    // Each play first stops, which publishes false, and then publishes true once it runs. Two
    // plays therefore give two such pairs, and observing adds no initial value.
    EXPECT_EQ(rig.published, (std::vector<bool>{false, true, false, true}));
    // One instance at the new volume, from frame 0; a second one would add to it.
    EXPECT_EQ(rig.render(4096), loopedStereo(sample, 0, 4096, 0.5f));
}

TEST(CalibrationPlayer, RefusedDeviceReportsItsStatusAndNothingPlays) {
    // The ways an output can be refused: while it is being set on the unit, because it is not a
    // usable output, or only at the start after it had been accepted.
    enum class Target { refusedByFault, unknown, inputOnly, goneBeforeStart };
    struct Row {
        const char* name;
        Target target;
        OSStatus status;
    };
    const Row rows[] = {
        {"unit refuses the device", Target::refusedByFault, -10851},
        {"device unknown to the hardware", Target::unknown, kAudioHardwareBadDeviceError},
        {"device without output", Target::inputOnly, kAudioHardwareBadDeviceError},
        {"device gone between choosing it and starting", Target::goneBeforeStart,
         kAudioHardwareBadDeviceError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        // Something must already be playing, so that the checks below prove the failed play also
        // ended the earlier playback.
        ASSERT_EQ(rig.player.play(rig.device, 1.0f), std::nullopt);
        AudioObjectID target = rig.device;
        switch (row.target) {
        case Target::refusedByFault:
            rig.hardware.injectFault({SimulatedHardware::Operation::setCurrentDevice, row.status});
            break;
        case Target::unknown:
            // The rig has added a single device, so this id belongs to none.
            target = rig.device + 100;
            break;
        case Target::inputOnly:
            target = rig.hardware.addDevice({"microphone", "Microphone", false, true});
            break;
        case Target::goneBeforeStart:
            // The hook removes the device just before the unit starts, after it has been chosen.
            // The failure must still be reported as an unavailable output, not as a general start
            // failure.
            rig.hardware.beforeNext(SimulatedHardware::Operation::startOutputUnit,
                                    [&] { rig.hardware.removeDevice(rig.device); });
            break;
        }

        // The playback before is gone too: a failed play leaves nothing running.
        EXPECT_EQ(rig.player.play(target, 1.0f), CalibrationError::outputUnavailable(row.status));
        EXPECT_FALSE(rig.player.isPlaying());
        EXPECT_EQ(rig.published.back(), false);
        EXPECT_EQ(rig.hardware.runningOutputUnitCount(), 0u);
        EXPECT_TRUE(isSilent(rig.render(2048)));
    }
}

// Counterpart to the vanished device above: a start that fails with a status not about the device
// becomes a platform error, whose text words the status instead of giving its number.
TEST(CalibrationPlayer, StartFailureIsAPlatformErrorAndNothingPlays) {
    Rig rig;
    rig.hardware.injectFault({SimulatedHardware::Operation::startOutputUnit, kAudioHardwareUnspecifiedError});
    const std::optional<CalibrationError> error = rig.player.play(rig.device, 1.0f);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->error, CalibrationError::Case::platform);
    EXPECT_EQ(error->description(), "The calibration audio could not start (sound server: request failed).");
    EXPECT_FALSE(rig.player.isPlaying());
    EXPECT_EQ(rig.hardware.runningOutputUnitCount(), 0u);
    EXPECT_TRUE(isSilent(rig.render(2048)));
}

TEST(CalibrationPlayer, AssetFailuresReportTheirCauseAndNothingPlays) {
    const TemporaryFolder folder("calibration");
    const std::string textPath = folder.file("text.wav");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // libsndfile opens the file.
    std::ofstream(textPath) << "not a sound file\n";
    std::string textError;
    {
        SF_INFO info{};
        SNDFILE* file = sf_open(textPath.c_str(), SFM_READ, &info);
        ASSERT_EQ(file, nullptr);
        // The expected text is taken from libsndfile itself, so the test does not depend on its
        // wording. It must be read before another open replaces the library's last error.
        textError = sf_strerror(nullptr);
    }
    const std::string emptyPath = folder.file("empty.wav");
    // This file opens without error but has no frame to loop over, so it must be told apart from
    // one that libsndfile rejects.
    writeFloatSound(emptyPath, Sound{2, 48000, {}});

    struct Row {
        const char* name;
        std::string path;
        CalibrationError error;
    };
    const Row rows[] = {
        {"missing", folder.file("absent.wav"), CalibrationError::missingAsset()},
        {"not a sound file", textPath, CalibrationError::platform(textError)},
        {"no frames to loop", emptyPath, CalibrationError::unreadableAsset()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(row.path);
        EXPECT_EQ(rig.player.play(rig.device, 1.0f), row.error);
        EXPECT_FALSE(rig.player.isPlaying());
        // The single false comes from the stop at the beginning of play; true is never published
        // when the sample cannot be loaded.
        EXPECT_EQ(rig.published, std::vector<bool>{false});
        EXPECT_EQ(rig.hardware.runningOutputUnitCount(), 0u);
    }
    // The library's message reaches the user unchanged, so it has to be a single line.
    EXPECT_EQ(textError.find('\n'), std::string::npos);
}

TEST(CalibrationPlayer, StopPublishesFalseEvenWhenIdle) {
    Rig rig;
    rig.player.stop();
    // This one entry comes from stop() itself: observing delivers no initial value, and stop()
    // publishes even though nothing was playing.
    EXPECT_EQ(rig.published, std::vector<bool>{false});
    EXPECT_FALSE(rig.player.isPlaying());

    ASSERT_EQ(rig.player.play(rig.device, 1.0f), std::nullopt);
    rig.player.stop();
    // In order: the idle stop, the stop inside play, the start, and the final stop.
    EXPECT_EQ(rig.published, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(rig.hardware.runningOutputUnitCount(), 0u);
    EXPECT_TRUE(isSilent(rig.render(2048)));
}

TEST(CalibrationPlayer, SetVolumeChangesTheCurrentPlaybackSmoothly) {
    const Sound sample = readSound(committedSamplePath);
    Rig rig;
    rig.player.setVolume(0.1f); // idle: nothing to change, and the next play brings its own volume
    ASSERT_EQ(rig.player.play(rig.device, 1.0f), std::nullopt);
    // The full volume applies from the very first frame, so the 0.1 set while idle neither lasts
    // nor causes a ramp. These 4800 frames also fix where the next comparison starts.
    EXPECT_EQ(rig.render(4800), loopedStereo(sample, 0, 4800, 1.0f));

    rig.player.setVolume(0.25f);
    const std::vector<float> changing = rig.render(4800);
    const std::vector<float> full = loopedStereo(sample, 4800, 4800, 1.0f);
    const std::vector<float> quarter = loopedStereo(sample, 4800, 4800, 0.25f);
    // Within 10 ms the level has arrived; on the way it never leaves the range between the two levels.
    const std::size_t settled = 2 * 480;
    // The index counts interleaved values, so the limit of 960 is 480 frames, or 10 ms at 48 kHz.
    // Magnitudes are compared because samples may be negative, where a louder value is the smaller
    // number.
    for (std::size_t i = 0; i < changing.size(); ++i) {
        if (i >= settled) {
            ASSERT_EQ(changing[i], quarter[i]) << "sample " << i;
        } else {
            ASSERT_LE(std::abs(changing[i]), std::abs(full[i])) << "sample " << i;
            ASSERT_GE(std::abs(changing[i]), std::abs(quarter[i])) << "sample " << i;
        }
    }
    // The range check alone would accept an immediate jump to the new level. The first four frames
    // must therefore still differ from the quarter-volume audio.
    EXPECT_NE(std::vector<float>(changing.begin(), changing.begin() + 8),
              std::vector<float>(quarter.begin(), quarter.begin() + 8))
        << "the change is not a jump";
    // Two renders of 4800 frames came before, so the reference starts at frame 9600. The ramp is
    // over and the level must sit about 12.04 dB below full.
    EXPECT_NEAR(rmsDB(rig.render(4800)) - rmsDB(loopedStereo(sample, 9600, 4800, 1.0f)),
                20 * std::log10(0.25), 0.01);

    rig.player.stop();
    // A volume set after stop must not carry over: the next play uses its own 0.5 from frame 0.
    rig.player.setVolume(1.0f);
    ASSERT_EQ(rig.player.play(rig.device, 0.5f), std::nullopt);
    EXPECT_EQ(rig.render(2048), loopedStereo(sample, 0, 2048, 0.5f));
}

TEST(CalibrationPlayer, MapsTheSampleChannelsToTheOutput) {
    constexpr std::size_t frames = 100; // shorter than a cycle, so a cycle wraps more than once
    struct Row {
        const char* name;
        int channels;
    };
    const Row rows[] = {{"mono on both sides", 1}, {"stereo", 2}, {"first two of four", 4}};
    const TemporaryFolder folder("calibration");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sound sound{row.channels, 48000, {}};
        for (std::size_t frame = 0; frame < frames; ++frame) {
            for (int channel = 0; channel < row.channels; ++channel) {
                // Gives every channel of a frame its own value, so swapped or mixed channels show
                // up. In units of 1/1024, frame 0 holds 8, -7, 10 and -5. The divisors are powers
                // of two, so the floats are exact, and the values stay below 1.
                sound.samples.push_back(static_cast<float>(frame + 1) / 128.0f *
                                            (channel % 2 == 0 ? 1.0f : -1.0f) +
                                        static_cast<float>(channel) / 1024.0f);
            }
        }
        const std::string path = folder.file(std::string(row.name) + ".wav");
        writeFloatSound(path, sound);

        Rig rig(path);
        ASSERT_EQ(rig.player.play(rig.device, 1.0f), std::nullopt);
        // A cycle of 1021 frames passes the 100-frame sound ten times and ends 21 frames into the
        // next pass, so the following cycle must resume at frame 21.
        EXPECT_EQ(rig.render(3 * 1021), loopedStereo(sound, 0, 3 * 1021, 1.0f));
    }
}

TEST(CalibrationPlayer, NonFiniteSamplesPlayAsSilence) {
    const TemporaryFolder folder("calibration");
    const std::string path = folder.file("broken.wav");
    const float infinity = std::numeric_limits<float>::infinity();
    // Each of the three frames pairs one broken value with one good one, on alternating sides.
    writeFloatSound(path, Sound{2, 48000, {0.25f, std::nanf(""), infinity, -0.5f, -infinity, 0.125f}});

    Rig rig(path);
    ASSERT_EQ(rig.player.play(rig.device, 1.0f), std::nullopt);
    // Only the broken value becomes zero; the other channel of the same frame keeps its sample.
    EXPECT_EQ(rig.render(3), (std::vector<float>{0.25f, 0.0f, 0.0f, -0.5f, 0.0f, 0.125f}));
}

#ifdef CALMORA_CALIBRATION_SAMPLE_TOOL

// Runs the tool directly, without a shell, so the path needs no quoting. Returns its exit code, or
// -1 if it could not be started or did not exit normally, for example when a signal ended it.
int runSampleTool(const std::string& outPath) {
    const std::string tool = CALMORA_CALIBRATION_SAMPLE_TOOL;
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>(outPath.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A file that cannot be opened yields an empty vector rather than an error, so callers check for
// that themselves.
std::vector<char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CalibrationSample, RegeneratingGivesTheCommittedFile) {
    const TemporaryFolder folder("calibration");
    const std::string path = folder.file("test.wav");
    ASSERT_EQ(runSampleTool(path), 0);
    const std::vector<char> committed = fileBytes(committedSamplePath);
    // Without this, two unreadable files would compare as equal.
    ASSERT_FALSE(committed.empty());
    // Four seconds of 48 kHz stereo are 384000 values: at two bytes each the file fits the limit,
    // at three it would not.
    EXPECT_LT(committed.size(), 1000000u);
    // Compares inside EXPECT_TRUE so that a mismatch prints the message instead of the bytes of
    // both files.
    EXPECT_TRUE(fileBytes(path) == committed) << "the tool no longer makes resources/test.wav";
}

TEST(CalibrationSample, LoudnessIsTheLevellersTarget) {
    const Sound sample = readSound(committedSamplePath);
    ASSERT_EQ(sample.channels, 2);
    EXPECT_EQ(sample.sampleRateHz, 48000);
    EXPECT_EQ(sample.frames(), 4u * 48000);

    // Integrated loudness mode is what ebur128_loudness_global needs.
    ebur128_state* meter = ebur128_init(2, 48000, EBUR128_MODE_I);
    ASSERT_NE(meter, nullptr);
    ASSERT_EQ(ebur128_add_frames_float(meter, sample.samples.data(), sample.frames()), EBUR128_SUCCESS);
    double loudnessLUFS = 0;
    ASSERT_EQ(ebur128_loudness_global(meter, &loudnessLUFS), EBUR128_SUCCESS);
    ebur128_destroy(&meter);
    EXPECT_NEAR(loudnessLUFS, -23.3, 0.1);

    // The comparison is by magnitude, so a negative peak counts as well; the outer abs then drops
    // its sign.
    const auto peak = std::abs(*std::max_element(sample.samples.begin(), sample.samples.end(),
                                                 [](float a, float b) { return std::abs(a) < std::abs(b); }));
    EXPECT_LT(peak, 0.5f) << "headroom so nothing clips";
}

TEST(CalibrationSample, LoopPointIsNoLargerAStepThanTheFileHolds) {
    const Sound sample = readSound(committedSamplePath);
    // At least two frames are needed, or steps would be empty and the index into it invalid.
    ASSERT_GT(sample.frames(), 1u);
    const auto channels = static_cast<std::size_t>(sample.channels);
    for (std::size_t channel = 0; channel < channels; ++channel) {
        SCOPED_TRACE(channel);
        std::vector<float> steps;
        for (std::size_t frame = 1; frame < sample.frames(); ++frame) {
            steps.push_back(std::abs(sample.samples[frame * channels + channel] -
                                     sample.samples[(frame - 1) * channels + channel]));
        }
        std::sort(steps.begin(), steps.end());
        // The bound is the 99th percentile, stricter than the largest step. With 192000 frames
        // there are 191999 steps, and the index is 190079. Multiplying before dividing keeps the
        // integer arithmetic from rounding to zero.
        const float typicalStep = steps[steps.size() * 99 / 100];
        // The step a listener hears when the loop wraps: from the channel's last sample back to
        // its first.
        const float loopStep =
            std::abs(sample.samples[channel] - sample.samples[(sample.frames() - 1) * channels + channel]);
        EXPECT_LE(loopStep, typicalStep);
    }
}

#endif

} // namespace
} // namespace calmora
