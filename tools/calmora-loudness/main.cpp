// calmora-loudness: the loudness of two sound files side by side (what was played and what was heard), and
// a picture of their short-term loudness over time.

#include "FileChannelLayout.h"
#include "LoudnessMeter.h"
#include "RealtimeDSP.h"
#ifdef CALMORA_LOUDNESS_PLOT
#include "LoudnessPlot.h"
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sndfile.h>
#include <string>
#include <vector>

namespace {

// help2man makes the manual page from this: "Usage:" lines are the synopsis, the paragraph after them the
// description, "Options:" heads the options; an option's text starts in column 24 (help2man needs 20 or
// more under an option that fills its line).
const char* const usage =
    "Usage: calmora-loudness [--names A,B] [--from-first-sound] [--plot FILE.png] [--title TEXT] FIRST "
    "SECOND\n"
    "  or:  calmora-loudness --help | --version\n"
    "\n"
    "Measures two sound files side by side (EBU R128: integrated loudness, loudness range, true peak).\n"
    "\n"
    "Options:\n"
    "  --names A,B          what to call the two files (default: \"first,second\")\n"
    "  --from-first-sound   start each file's time line at its first sound above -60 dBFS, so a recording\n"
    "                       that began before the playback lines up with it\n"
    "  --plot FILE.png      draw the short-term loudness (3 s) of both over time into FILE.png\n"
    "  --title TEXT         the picture's title\n"
    "  --help               print this help\n"
    "  --version            print the version\n";

// Defaults stand for whatever the command line leaves out. `paths` is filled only once parse() has
// counted exactly two files.
struct Options {
    std::array<std::string, 2> names{"first", "second"};
    std::array<std::string, 2> paths;
    bool fromFirstSound = false;
    std::string plotPath;
    std::string title = "Short-term loudness";
};

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "calmora-loudness: %s\n", message.c_str());
    return status;
}

// An error text, empty when the arguments are good.
std::string parse(int argc, char** argv, Options& options, bool& help, bool& version) {
    // Files are gathered first and counted after the loop, so options may stand before, between or
    // after them.
    std::vector<std::string> files;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // Takes the next argument and moves `index` past it, so a value is not looked at as an
        // option itself: `--title --help` sets the title to "--help".
        const auto value = [&]() -> std::optional<std::string> {
            if (index + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++index]);
        };
        if (argument == "--help" || argument == "-h") {
            // Returns at once, leaving later arguments unchecked and `paths` empty; main()
            // therefore has to act on `help` and `version` before it opens a file.
            help = true;
            return {};
        }
        if (argument == "--version") {
            version = true;
            return {};
        }
        if (argument == "--from-first-sound") {
            options.fromFirstSound = true;
        } else if (argument == "--names" || argument == "--plot" || argument == "--title") {
            const auto text = value();
            if (!text || text->empty()) {
                return argument + " needs a value";
            }
            if (argument == "--plot") {
                options.plotPath = *text;
            } else if (argument == "--title") {
                options.title = *text;
            } else {
                const auto comma = text->find(',');
                // Both names must be non-empty: "A,B" passes, ",B" fails on the comma at 0, "A,"
                // fails because the comma is last, and "A,B,C" fails on the second comma.
                if (comma == std::string::npos || comma == 0 || comma + 1 == text->size() ||
                    text->find(',', comma + 1) != std::string::npos) {
                    return "--names wants two names separated by one comma, not '" + *text + "'";
                }
                options.names = {text->substr(0, comma), text->substr(comma + 1)};
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            // A lone "-" is too short for this branch and counts as a file name.
            return "unknown option '" + argument + "' (see --help)";
        } else {
            files.push_back(argument);
        }
    }
    if (files.size() != 2) {
        return "expected two files, got " + std::to_string(files.size()) + " (see --help)";
    }
    options.paths = {files[0], files[1]};
    return {};
}

// The measurement of one file, or an error text.
std::optional<calmora::LoudnessMeasurement> measure(const std::string& path, bool fromFirstSound,
                                                    std::string& error) {
    // libsndfile wants the format field to be zero when a file is opened for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // There is no handle after a failed open; a null one asks libsndfile for the error of that
        // last open.
        error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return std::nullopt;
    }
    // The short-term values over time are kept for the picture, besides the single figures for the
    // table.
    constexpr auto series = calmora::LoudnessMeter::ShortTermSeries::kept;
    // The file's channel layout is looked up only for 1 to maxLevelledChannels channels; with
    // more, the meter is given the bare count.
    auto meter = info.channels >= 1 && info.channels <= static_cast<int>(calmora::maxLevelledChannels)
                     ? calmora::LoudnessMeter::create(calmora::fileChannelLayout(file, info.channels),
                                                      info.samplerate, series)
                     : calmora::LoudnessMeter::create(info.channels, info.samplerate, series);
    if (!meter) {
        // The handle is a raw pointer, so each way out of this function after the open has to
        // close it.
        sf_close(file);
        error = "cannot measure " + path + " (" + std::to_string(info.channels) + " channels at " +
                std::to_string(info.samplerate) + " Hz)";
        return std::nullopt;
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    constexpr sf_count_t chunkFrames = 16384;
    // −60 dBFS as a linear amplitude: 10^(−60/20) = 0.001.
    const float firstSound = std::pow(10.0f, -60.0f / 20.0f);
    std::vector<float> samples(static_cast<std::size_t>(chunkFrames) * channels);
    // Without --from-first-sound the file counts as sounding from its first frame, and the search
    // below is skipped.
    bool sounding = !fromFirstSound;
    bool good = true;
    sf_count_t frames = 0;
    while (good && (frames = sf_readf_float(file, samples.data(), chunkFrames)) > 0) {
        std::size_t start = 0;
        const std::size_t end = static_cast<std::size_t>(frames) * channels;
        if (!sounding) {
            // Walks the interleaved samples one by one, so a sound in one channel is enough to
            // start the time line.
            while (start < end && std::abs(samples[start]) < firstSound) {
                ++start;
            }
            // Goes back to the start of the frame, or the channels would be swapped from here on.
            // In stereo, a first loud sample at index 7 gives start 6, which is frame 3. In a
            // chunk without sound, start equals end, already a whole number of frames, and the
            // chunk is dropped.
            start -= start % channels;
            sounding = start < end;
        }
        if (sounding) {
            // Once sounding, later chunks are added whole, so pauses after the first sound stay in
            // the measurement. A false result ends the loop and is reported as lack of memory.
            good = meter->add(samples.data() + start, (end - start) / channels);
        }
    }
    // A read that returns no frames may be the end of the file or an error, so the handle is asked
    // as well, and this must happen before it is closed.
    const bool readError = frames < 0 || sf_error(file) != SF_ERR_NO_ERROR;
    sf_close(file);
    if (readError || !good) {
        error = readError ? "cannot read " + path : "out of memory measuring " + path;
        return std::nullopt;
    }
    return meter->measurement();
}

std::string level(double value, const char* unit) {
    char text[64];
    // The loudness of silence can be minus infinity, which is printed as "-inf" with its unit.
    if (!std::isfinite(value)) {
        std::snprintf(text, sizeof text, "%s %s", value < 0 ? "-inf" : "inf", unit);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    bool version = false;
    if (const std::string error = parse(argc, argv, options, help, version); !error.empty()) {
        return fail(2, error);
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (version) {
        std::printf("calmora-loudness %s\n", CALMORA_VERSION);
        return 0;
    }
#ifndef CALMORA_LOUDNESS_PLOT
    if (!options.plotPath.empty()) {
        return fail(2, "--plot needs a build with Qt");
    }
#endif
    std::array<calmora::LoudnessMeasurement, 2> measured;
    // Both files are measured before anything is printed, so a failure on the second one leaves no
    // half table on stdout.
    for (std::size_t index = 0; index < 2; ++index) {
        std::string error;
        const auto measurement = measure(options.paths[index], options.fromFirstSound, error);
        if (!measurement) {
            return fail(2, error);
        }
        measured[index] = *measurement;
    }

    const auto padded = [](std::string text, std::size_t width) {
        // At least one space follows the text even when it fills the column: a 14-character name
        // in a column of 14 becomes 15 wide, which shifts the next column but keeps the two apart.
        text.resize(std::max(text.size() + 1, width), ' ');
        return text;
    };
    constexpr std::size_t labelWidth = 22, columnWidth = 14;
    // The heading uses the same widths as the rows below. The last column is not padded, so lines
    // have no trailing spaces.
    std::printf("%s%s%s\n", padded("", labelWidth).c_str(), padded(options.names[0], columnWidth).c_str(),
                options.names[1].c_str());
    const auto row = [&](const char* label, double first, double second, const char* unit) {
        std::printf("%s%s%s\n", padded(label, labelWidth).c_str(),
                    padded(level(first, unit), columnWidth).c_str(), level(second, unit).c_str());
    };
    row("Integrated loudness", measured[0].integratedLUFS, measured[1].integratedLUFS, "LUFS");
    row("Loudness range", measured[0].loudnessRangeLU, measured[1].loudnessRangeLU, "LU");
    row("True peak", measured[0].truePeakDBTP, measured[1].truePeakDBTP, "dBTP");

#ifdef CALMORA_LOUDNESS_PLOT
    // The table is already out by now, so a picture that fails still leaves the figures. It exits
    // with 1, while bad arguments and files that cannot be measured exit with 2.
    if (!options.plotPath.empty()) {
        // Held in a variable so that it exists until the picture has been written.
        const auto gui = calmora::startOffscreenGui();
        calmora::LoudnessPlot plot;
        plot.title = QString::fromStdString(options.title);
        // The distance in time between neighbouring values of both curves below.
        plot.stepSeconds = calmora::shortTermStepSeconds;
        plot.before = {
            calmora::loudnessCurveLabel(QString::fromStdString(options.names[0]), measured[0].integratedLUFS),
            measured[0].shortTermLUFS};
        plot.after = {
            calmora::loudnessCurveLabel(QString::fromStdString(options.names[1]), measured[1].integratedLUFS),
            measured[1].shortTermLUFS};
        plot.targetLUFS = calmora::loudnessTargetLUFS;
        if (const QString error = calmora::writeLoudnessPlot(plot, QString::fromStdString(options.plotPath));
            !error.isEmpty()) {
            return fail(1, error.toStdString());
        }
    }
#endif
    return 0;
}
