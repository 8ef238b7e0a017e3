/*
 * Turns the command line into LevelOptions, or into an error text at the first thing found wrong.
 * parseLevelOptions() walks the arguments once and sorts them into files and options; takesValue()
 * decides whether applyValue() or applyFlag() gets an option. The checks that need the whole line,
 * the file count and --plot against --no-measure, wait until the walk is over, so the order of
 * options does not matter to them. An option given twice keeps its last value.
 */
#include "LevelOptions.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace calmora {
namespace {

// Locale-independent and strict: the whole text must be the number.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so "512x" is caught by the end
    // check. For an unsigned type "-1" is refused rather than wrapped round, and a number too
    // large for the type is an error too.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseUnitInterval(std::string_view text) {
    const auto value = parseNumber<double>(text);
    // Written as a negated range so that "nan", which from_chars accepts, fails as well: both
    // comparisons are false for it.
    if (!value || !(*value >= 0.0 && *value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

std::string quoted(std::string_view text) {
    // Appended piecewise: GCC 12 warns falsely (-Wrestrict) about "'" + std::string(text).
    std::string result(1, '\'');
    result.append(text);
    result.push_back('\'');
    return result;
}

// Applies one valued option; returns an error text, empty when the value is good.
std::string applyValue(LevelOptions& options, std::string_view name, std::string_view value) {
    // Each branch checks the value before it stores anything, so a refused value leaves the
    // options as they were.
    if (name == "--mode") {
        const auto mode = soundModeFromRawValue(value);
        if (!mode) {
            return "--mode wants balanced, dialogue or night, not " + quoted(value);
        }
        options.profile.mode = *mode;
        return {};
    }
    if (name == "--plot") {
        // Reached by "--plot=" or an empty argument; an empty plotPath means that no picture is
        // wanted.
        if (value.empty()) {
            return "--plot wants a file name";
        }
        options.plotPath = value;
        return {};
    }
    if (name == "--block") {
        const auto frames = parseNumber<std::uint32_t>(value);
        if (!frames || *frames < 1 || *frames > maxBlockFrames) {
            return "--block wants a whole number of frames from 1 to " + std::to_string(maxBlockFrames) +
                   ", not " + quoted(value);
        }
        options.blockFrames = *frames;
        return {};
    }
    // The names left at this point all take a number from 0 to 1 and share one check and one
    // message.
    const auto number = parseUnitInterval(value);
    if (!number) {
        return std::string(name) + " wants a number from 0 to 1, not " + quoted(value);
    }
    if (name == "--intensity") {
        options.profile.intensity = *number;
    } else if (name == "--clarity") {
        options.profile.dialogueClarity = *number;
    } else {
        // Stands for --volume without naming it: a new name added to takesValue() needs its own
        // branch above, or its value would land here.
        options.profile.volume = *number;
    }
    return {};
}

// Has to list exactly the names applyValue() handles; a name missing here would be tried as a flag
// and reported as unknown.
bool takesValue(std::string_view name) {
    return name == "--mode" || name == "--intensity" || name == "--clarity" || name == "--volume" ||
           name == "--block" || name == "--plot";
}

// Sets a flag option; false when `name` is not one.
bool applyFlag(LevelOptions& options, std::string_view name) {
    if (name == "--muted") {
        options.profile.muted = true;
    } else if (name == "--bypass") {
        options.bypass = true;
    } else if (name == "--keep-delay") {
        options.keepDelay = true;
    } else if (name == "--no-measure") {
        options.measure = false;
    } else if (name == "--json") {
        options.json = true;
    } else if (name == "--help" || name == "-h") {
        options.help = true;
    } else if (name == "--version") {
        options.version = true;
    } else {
        return false;
    }
    return true;
}

} // namespace

ParsedLevelOptions parseLevelOptions(const std::vector<std::string>& arguments) {
    ParsedLevelOptions parsed;
    LevelOptions& options = parsed.options;
    // Views into `arguments`, which outlives the walk, so nothing is copied until the paths are
    // stored at the end.
    std::vector<std::string_view> files;
    bool optionsEnded = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        // A lone "-" is a file name, as is everything after "--".
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            files.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Splits at the first '=', so "--plot=a=b.png" names the file a=b.png. Without one,
        // substr() takes the whole argument as the name.
        const auto equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        if (takesValue(name)) {
            std::string_view value;
            if (equals != std::string_view::npos) {
                value = argument.substr(equals + 1);
            } else if (index + 1 < arguments.size()) {
                // The next argument is the value whatever it looks like: "--mode --json" tries
                // --json as a mode and reports it. Advancing the index keeps it from being read
                // again as an option.
                value = arguments[++index];
            } else {
                parsed.error = std::string(name) + " needs a value";
                return parsed;
            }
            parsed.error = applyValue(options, name, value);
            if (!parsed.error.empty()) {
                return parsed;
            }
        } else if (equals != std::string_view::npos && applyFlag(options, name)) {
            // Only a known flag gets this message, as in "--json=1". The call that recognised it
            // has also set the flag, which does not matter since the error ends the parse.
            parsed.error = std::string(name) + " takes no value";
            return parsed;
        } else if (!applyFlag(options, name)) {
            // Quotes the argument as typed, with any "=value" part.
            parsed.error = "unknown option " + quoted(argument) + " (see --help)";
            return parsed;
        }
        // Returns without an error before the files are counted, so "--help" works alone. A
        // mistake earlier on the line is still reported first.
        if (options.help || options.version) {
            return parsed;
        }
    }
    if (files.size() != 2) {
        parsed.error = "expected an input and an output file, got " + std::to_string(files.size()) +
                       (files.size() == 1 ? " file" : " files") + " (see --help)";
        return parsed;
    }
    // Checked after the walk, so it catches the pair in either order.
    if (!options.plotPath.empty() && !options.measure) {
        parsed.error = "--plot draws the measurement, which --no-measure skips";
        return parsed;
    }
    options.inputPath = files[0];
    options.outputPath = files[1];
    return parsed;
}

// help2man makes the manual page from this: "Usage:" lines are the synopsis, the paragraph after them the
// description, "Options:" heads the options, each on a line starting with two spaces. Nothing follows them:
// help2man would put it among the options; the exit status is the manual page's own section.
std::string levelUsage() {
    // The ranges and defaults are plain text: the --block limit comes from maxBlockFrames in
    // applyValue() but is typed out here, so the two have to change together.
    return "Usage: calmora-level [options] IN OUT\n"
           "  or:  calmora-level --help | --version\n"
           "\n"
           "Levels the loudness of a sound file with the same processor as the live route. IN may be any\n"
           "file of up to 8 channels (mono to 7.1) libsndfile reads; all its channels get one gain. OUT's\n"
           "extension chooses its format (.wav, .flac, .ogg, .opus, .mp3, .aiff and the others libsndfile\n"
           "writes; IN's without one), with float samples where the format holds them. OUT must not be IN,\n"
           "and OUT and the picture appear only when the whole run succeeds. An IN shorter than its header\n"
           "says is refused.\n"
           "\n"
           "Options:\n"
           "  --mode M         balanced, dialogue or night (default balanced)\n"
           "  --intensity X    0 (subtle) to 1 (strong) (default 0.5)\n"
           "  --clarity X      dialogue clarity, 0 to 1 (default 0)\n"
           "  --volume X       the output's own volume, 0 to 1 (default 1)\n"
           "  --muted          mute the output\n"
           "  --bypass         pass the original through (with the volume applied)\n"
           "  --block N        frames per processing block, 1 to 16384 (default 512)\n"
           "  --keep-delay     keep the processor's lookahead delay instead of aligning OUT with IN\n"
           "  --no-measure     skip the EBU R128 measurement of IN and OUT\n"
           "  --plot FILE.png  draw the short-term loudness of IN and OUT over time into FILE.png\n"
           "  --json           print the report as one JSON object\n"
           "  --help           print this help\n"
           "  --version        print the version\n";
}

} // namespace calmora
