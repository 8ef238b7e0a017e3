/*
 * Words one StatusInputs snapshot as a title and a subtitle. Both functions test the same
 * conditions in the same order (refused access, no device, calibration, then the route state), so
 * two calls with the same inputs describe the same situation; a change to the order in one needs
 * the same change in the other. Only an active, unmuted route that processes the sound gets as far
 * as levelSentence(). Device names pass through shortenedName(), which counts grapheme clusters
 * and so never cuts inside a user-perceived character.
 */
#include "StatusLine.h"

#include "GraphemeClusters.h"

#include <array>
#include <charconv>
#include <cmath>

namespace calmora {
namespace {

constexpr std::string_view ellipsis = "\u2026";
constexpr std::string_view separator = " \u00B7 ";

// Silence or no meter yet: below this loudness (LUFS) there is nothing to level.
constexpr float quietestAudioLUFS = -70.0f;
// Level changes smaller than this (dB) are shown as leaving the sound alone.
constexpr float smallestShownChangeDB = 0.5f;

using Case = AudioRouteState::Case;

// Shared by the accessRefused check and the permissionDenied state, so both ways of lacking
// permission read alike.
constexpr const char* permissionTitle = "Needs permission";
constexpr const char* permissionSubtitle = "Allow audio capture in Settings";
constexpr const char* asleepTitle = "Paused for sleep";
constexpr const char* asleepSubtitle = "Levelling resumes when the computer wakes";

std::string levelSentence(const StatusInputs& inputs) {
    // NaN compares false with any bound, so the comparison alone would let it through as audible.
    if (!std::isfinite(inputs.inputLoudness) || inputs.inputLoudness < quietestAudioLUFS) {
        return "Waiting for audio";
    }
    const float change = inputs.levelChangeDB;
    if (!std::isfinite(change) || std::fabs(change) < smallestShownChangeDB) {
        return "Leaving the sound as it is";
    }
    // std::round rounds halves away from zero; at least 1 here. Written from the double, as a float's
    // range does not fit an integer type.
    const double decibels = std::round(std::fabs(static_cast<double>(change)));
    // Room enough: the largest float has 39 digits before the point. A change of -6.5 is written
    // as 7 and gives "Turning the sound down 7 dB".
    std::array<char, 64> digits{};
    const auto written =
        std::to_chars(digits.data(), digits.data() + digits.size(), decibels, std::chars_format::fixed, 0);
    const std::string amount = std::string(digits.data(), written.ptr) + " dB";
    return change < 0 ? "Turning the sound down " + amount : "Raising the sound " + amount;
}

} // namespace

std::string shortenedName(std::string_view name, std::size_t maximumCharacters) {
    // Without this the loop would return a lone ellipsis for a non-empty name, which is more than
    // no characters.
    if (maximumCharacters == 0) {
        return {};
    }
    std::size_t end = 0;
    std::size_t cutAt = 0; // after the character before the last allowed one
    for (std::size_t count = 0; end < name.size(); ++count) {
        // Reached only when bytes remain after the allowed characters. With a limit of 4, "abcdef"
        // has cutAt 3 and gives "abc" and the ellipsis, while "abcd" ends the loop first and stays
        // whole.
        if (count == maximumCharacters) {
            return std::string(name.substr(0, cutAt)) + std::string(ellipsis);
        }
        end = graphemeClusterEnd(name, end);
        // With a limit of 1 this never holds, so cutAt stays 0 and a longer name becomes the
        // ellipsis alone.
        if (count + 1 == maximumCharacters - 1) {
            cutAt = end;
        }
    }
    return std::string(name);
}

std::string disconnectedOutputName(std::string_view name, std::size_t maximumCharacters) {
    return shortenedName(name, maximumCharacters) + std::string(disconnectedMark);
}

std::string modeDisplayName(SoundMode mode) {
    std::string name(rawValue(mode));
    // Plain ASCII arithmetic, so the result does not depend on the process's locale; an empty name
    // or another first character is left as it is.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') {
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    return name;
}

std::string statusTitle(const StatusInputs& inputs) {
    if (inputs.accessRefused) {
        return permissionTitle;
    }
    // Calibrating and starting dereference deviceName below, so its absence has to be settled
    // first.
    if (!inputs.deviceName) {
        return "No output device";
    }
    if (inputs.calibrating) {
        return "Calibrating" + std::string(separator) + shortenedName(*inputs.deviceName);
    }
    const AudioRouteState& state = inputs.routeState;
    switch (state.state) {
    case Case::starting:
    case Case::requestingPermission:
        // The selected device, not the name the state carries: a start may still name the previous one.
        return "Starting" + std::string(separator) + shortenedName(*inputs.deviceName);
    case Case::active:
        if (inputs.muted) {
            // Whatever the mode, nothing is heard: that comes first.
            return "Muted" + std::string(separator) + shortenedName(state.deviceName);
        }
        if (inputs.processingEnabled) {
            // Listening to the original replaces only the mode, as in "On · USB DAC · Original";
            // the route still counts as on.
            return "On" + std::string(separator) + shortenedName(state.deviceName) + std::string(separator) +
                   (inputs.listenToOriginal ? std::string("Original") : modeDisplayName(inputs.mode));
        }
        return "Off" + std::string(separator) + "volume only" + std::string(separator) +
               shortenedName(state.deviceName);
    case Case::recovering:
        return "Reconnecting" + std::string(separator) + shortenedName(state.deviceName);
    case Case::failed:
        return "Needs attention";
    case Case::disabled:
        // Sleep changes the wording of a disabled route only; in the other states the flag has no
        // effect.
        return inputs.asleep ? asleepTitle : "Off";
    case Case::permissionDenied:
        return permissionTitle;
    }
    return "Needs attention"; // not a case of the enumeration
}

std::string statusSubtitle(const StatusInputs& inputs) {
    if (inputs.accessRefused) {
        return permissionSubtitle;
    }
    if (!inputs.deviceName) {
        return "Connect or enable an output device";
    }
    if (inputs.calibrating) {
        return "Playing the test audio. Set a comfortable volume.";
    }
    const AudioRouteState& state = inputs.routeState;
    switch (state.state) {
    case Case::starting:
    case Case::requestingPermission:
        return "Starting up";
    case Case::active:
        if (inputs.muted) {
            return "Calmora's volume is muted";
        }
        // Tested before listenToOriginal, as in statusTitle(): with processing off the title says
        // "Off" even if the original is chosen.
        if (!inputs.processingEnabled) {
            return "Off, only the volume is active";
        }
        if (inputs.listenToOriginal) {
            return "Playing the original, no processing";
        }
        return levelSentence(inputs);
    case Case::recovering:
        // On the second attempt this reads "Trying to reach USB DAC again (2 of 3)". The attempt
        // is printed as the state carries it.
        return "Trying to reach " + shortenedName(state.deviceName) + " again (" +
               std::to_string(state.attempt) + " of " + std::to_string(reconnectionAttempts) + ")";
    case Case::failed:
        // Shown word for word and at full length, unlike device names.
        return state.message;
    case Case::disabled:
        return inputs.asleep ? asleepSubtitle : "Calmora is off";
    case Case::permissionDenied:
        return permissionSubtitle;
    }
    return {}; // not a case of the enumeration
}

} // namespace calmora
