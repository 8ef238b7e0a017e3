// calmora-testprogram: writes a synthetic programme of loud and quiet speech (and a little music) to a file,
// the same for the same seed, for trying and benchmarking the leveller.

#include "SoundFileFormat.h"
#include "TestSignal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sndfile.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: calmora-testprogram [--seconds N] [--rate HZ] [--channels 1|2] [--seed N] OUT\n"
    "  --seconds N     length in seconds (default 30)\n"
    "  --rate HZ       sample rate, 8000 to 384000 (default 48000)\n"
    "  --channels 1|2  mono or stereo (default 2)\n"
    "  --seed N        the random seed; equal seeds give equal files (default 1)\n"
    "  --passages LIST the programme's passages, played in order and over again\n"
    "                  until --seconds (default: once through), each KIND:SECONDS:LUFS\n"
    "                  with KIND speech or music, comma-separated, for example\n"
    "                  speech:10:-16.7,speech:10:-36.7 (default: speech alternating\n"
    "                  loud and quiet, with a music passage after every third)\n"
    "  OUT             the file to write; its extension chooses the format\n"
    "                  (.wav is 32-bit float)\n";

// Parses the whole of `text` or nothing. "48000Hz" stops at the H, so `end` falls short of the
// text's end and the result is empty; empty text and values too large for Number set `error`
// instead. from_chars ignores the locale, so the decimal sign is a point everywhere.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "speech:10:-16.7,music:10:-8.6": none when any passage is malformed, shorter than 0.01 s or longer than a
// day, or its loudness outside −70…0 LUFS.
std::optional<std::vector<calmora::Passage>> parsePassages(std::string_view text) {
    std::vector<calmora::Passage> passages;
    // Each turn takes one item off the front of `text`. An empty text or a trailing comma yields
    // an item without colons, which is rejected, so a successful result holds at least one
    // passage. main() relies on that when it reads an empty vector as "no --passages given".
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t first = item.find(':');
        // A missing first colon makes `second` npos too, so one test covers both. For
        // "speech:10:-16.7" the colons are at 6 and 9: the kind is the first 6 characters, the
        // seconds are the 2 characters from 7, and the loudness is the rest from 10. A third colon
        // would stay in the loudness text and make its parse fail.
        const std::size_t second = first == std::string_view::npos ? first : item.find(':', first + 1);
        if (second == std::string_view::npos) {
            return std::nullopt;
        }
        calmora::Passage passage;
        const std::string_view kind = item.substr(0, first);
        if (kind == "speech") {
            passage.kind = calmora::PassageKind::speech;
        } else if (kind == "music") {
            passage.kind = calmora::PassageKind::music;
        } else {
            return std::nullopt;
        }
        const auto seconds = parseNumber<double>(item.substr(first + 1, second - first - 1));
        const auto loudness = parseNumber<float>(item.substr(second + 1));
        // The ranges are written as negated "inside" tests because from_chars accepts "nan": each
        // comparison with NaN is false, so the negation rejects it, where `< 0.01 || > 86400`
        // would let it through.
        if (!seconds || !(*seconds >= 0.01 && *seconds <= 86400) || !loudness ||
            !(*loudness >= -70 && *loudness <= 0)) {
            return std::nullopt;
        }
        passage.seconds = *seconds;
        passage.loudnessLUFS = *loudness;
        passages.push_back(passage);
        if (comma == std::string_view::npos) {
            return passages;
        }
        text.remove_prefix(comma + 1);
    }
}

// Returns `status` unchanged so that main() can report and leave in one statement: 2 for a bad
// command line, 1 when the file can't be written.
int fail(const std::string& message, int status) {
    std::fprintf(stderr, "calmora-testprogram: %s\n", message.c_str());
    return status;
}

} // namespace

// Works in strict order: read every argument, settle the length, choose the format, open the file,
// then render and write passage by passage. Errors with status 2 all come before sf_open(), so a
// mistyped command leaves an existing output file as it was.
int main(int argc, char** argv) {
    calmora::TestProgramSettings settings;
    std::vector<calmora::Passage> passages;
    std::string outputPath;
    bool secondsGiven = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument.starts_with("--")) {
            if (index + 1 >= argc) {
                return fail(std::string(argument) + " needs a value", 2);
            }
            // Takes the next argument whatever it looks like, and moves `index` past it so the
            // loop doesn't read it again as an option or a path. A repeated option overwrites the
            // earlier value.
            const std::string_view value = argv[++index];
            if (argument == "--seconds") {
                const auto seconds = parseNumber<double>(value);
                if (!seconds || !(*seconds > 0 && *seconds <= 86400)) {
                    return fail("--seconds wants a number of seconds above 0, at most 86400", 2);
                }
                settings.seconds = *seconds;
                secondsGiven = true;
            } else if (argument == "--rate") {
                // Read as an int although the setting is a double: fractional rates are refused
                // here, and the cast back to int for the file header below loses nothing.
                const auto rate = parseNumber<int>(value);
                if (!rate || *rate < 8000 || *rate > 384000) {
                    return fail("--rate wants a whole number of Hz from 8000 to 384000", 2);
                }
                settings.sampleRateHz = *rate;
            } else if (argument == "--channels") {
                const auto channels = parseNumber<int>(value);
                if (!channels || (*channels != 1 && *channels != 2)) {
                    return fail("--channels wants 1 or 2", 2);
                }
                settings.channels = *channels;
            } else if (argument == "--seed") {
                const auto seed = parseNumber<std::uint64_t>(value);
                if (!seed) {
                    return fail("--seed wants a whole number from 0 to 18446744073709551615", 2);
                }
                settings.seed = *seed;
            } else if (argument == "--passages") {
                auto parsed = parsePassages(value);
                if (!parsed) {
                    return fail(
                        "--passages wants KIND:SECONDS:LUFS,… with KIND speech or music, SECONDS from "
                        "0.01 to 86400 and LUFS from -70 to 0",
                        2);
                }
                passages = std::move(*parsed);
            } else {
                return fail("unknown option " + std::string(argument) + " (see --help)", 2);
            }
        } else if (outputPath.empty()) {
            outputPath = argument;
        } else {
            return fail("only one output file, please (see --help)", 2);
        }
    }
    if (outputPath.empty()) {
        return fail("no output file given (see --help)", 2);
    }
    // Without --seconds the listed passages play once, so their sum becomes the length: two of 10
    // s give 20 s. This must be done before the frame count and the plan are made, since both use
    // settings.seconds.
    if (!passages.empty() && !secondsGiven) {
        settings.seconds = 0;
        for (const calmora::Passage& passage : passages) {
            settings.seconds += passage.seconds;
        }
    }

    const int rateHz = static_cast<int>(settings.sampleRateHz);
    const auto format = calmora::soundFileFormatForPath(outputPath, settings.channels, rateHz);
    if (!format) {
        return fail("cannot tell a sound file format from the name " + outputPath, 2);
    }
    SF_INFO info{};
    info.samplerate = rateHz;
    info.channels = settings.channels;
    info.format = *format;
    SNDFILE* file = sf_open(outputPath.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // There is no handle after a failed open, so the error text is asked for with a null one.
        return fail("cannot write " + outputPath + ": " + sf_strerror(nullptr), 1);
    }
    // Rendered samples may exceed full scale. Float and double files can hold such values, but for
    // other encodings libsndfile must be told to clip, or the conversion could wrap a loud peak
    // round to the opposite sign.
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT &&
        (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_DOUBLE) {
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }

    const auto wantedFrames = static_cast<sf_count_t>(std::llround(settings.seconds * settings.sampleRateHz));
    sf_count_t written = 0;
    bool ok = true;
    const std::vector<calmora::Passage> plan = passages.empty()
                                                   ? calmora::testProgramPlan(settings)
                                                   : calmora::repeatedProgramPlan(passages, settings);
    // Holds one rendered passage in memory at a time, so a long programme doesn't need room for
    // all its samples at once.
    for (const calmora::Passage& passage : plan) {
        if (written >= wantedFrames) {
            break;
        }
        const std::vector<float> samples =
            calmora::renderPassage(passage, settings.sampleRateHz, settings.channels);
        // Samples are interleaved, so frames are samples divided by channels. The minimum cuts the
        // last passage: in a 15 s programme of 10 s passages at 48000 Hz, the second has 480000
        // frames but only 240000 are written.
        const sf_count_t frames = std::min<sf_count_t>(
            static_cast<sf_count_t>(samples.size()) / settings.channels, wantedFrames - written);
        if (sf_writef_float(file, samples.data(), frames) != frames) {
            ok = false;
            break;
        }
        written += frames;
    }
    // Fetched before sf_close(), which frees the handle. Closing can fail as well, so its result
    // also counts as a write error, and in either case the incomplete file is removed.
    const std::string writeError = ok ? std::string() : sf_strerror(file);
    if (sf_close(file) != 0 || !ok) {
        unlink(outputPath.c_str());
        return fail("cannot write " + outputPath + (writeError.empty() ? std::string() : ": " + writeError),
                    1);
    }
    return 0;
}
