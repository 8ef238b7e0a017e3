#pragma once

// What the tray panel shows, decided from the application model without any widget, so every rule of the
// panel is tested without Qt. Plain C++.

#include "AudioDevice.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace calmora {

class AppModel;

// The output menu and the "Output" row cut names to this many user-perceived characters.
inline constexpr std::size_t outputNameCharacters = 36;

struct OutputMenuEntry {
    std::uint32_t deviceID = 0;
    std::string title; // shortened
    bool checked = false;
    // False for the chosen output while it is unplugged: listed, checked and marked, but nothing to pick.
    bool enabled = true;
    bool operator==(const OutputMenuEntry&) const = default;
};

struct SliderRowContent {
    double value = 0;
    bool enabled = false;
    bool operator==(const SliderRowContent&) const = default;
};

struct ChoiceRowContent {
    int index = 0;
    bool enabled = false;
    bool operator==(const ChoiceRowContent&) const = default;
};

struct StatusMenuContent {
    // The status title, less the state word the switch row above already shows ("On", "Off").
    std::string title;
    std::string subtitle;
    bool processingEnabled = false;
    std::string outputTitle;
    SliderRowContent volume;
    bool muted = false;      // the volume row reads "Muted"
    ChoiceRowContent listen; // 0 the stabilised sound, 1 the original
    ChoiceRowContent mode;   // balanced, dialogue, night
    SliderRowContent intensity;
};

StatusMenuContent statusMenuContent(const AppModel& model);

// The status title as the panel's header shows it, under the switch row's "On" or "Off": "On · Speakers ·
// Balanced" becomes "Speakers · Balanced", "Off · volume only · Speakers" "Volume only · Speakers", so the
// state is said once and the line mostly fits; any other title stays as it is.
std::string panelStatusTitle(const std::string& title, bool processingEnabled);

// "73:Built-in Output|91:USB DAC#91": each output's id and name in order, then the selected id (0 for none).
// The output menu is rebuilt only when this changes.
// "USB DAC", or "USB DAC (disconnected)" for a selected output that is not listed; shortened to the output
// menu's length.
std::string outputEntryTitle(const std::vector<AudioDevice>& devices, const AudioDevice& device);
std::string outputSignature(const std::vector<AudioDevice>& devices,
                            const std::optional<AudioDevice>& selected);
// One entry per listed output; a selected output that is not listed (unplugged while chosen) comes last,
// checked and marked as disconnected.
std::vector<OutputMenuEntry> outputMenuEntries(const std::vector<AudioDevice>& devices,
                                               const std::optional<AudioDevice>& selected);

} // namespace calmora
