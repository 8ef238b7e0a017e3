/*
 * Turns the application model into the plain values the tray panel shows, and builds the entries
 * of its output menu. statusMenuContent() reads the model once and settles both the value and the
 * enabled state of each row, with zero values and disabled controls where there is no profile. The
 * "Output" row and the menu's disconnected entry both take their text from outputEntryTitle(), so
 * they name such a device alike.
 */
#include "StatusMenuContent.h"

#include "AppModel.h"
#include "StatusLine.h"

#include <algorithm>

namespace calmora {

StatusMenuContent statusMenuContent(const AppModel& model) {
    StatusMenuContent content;
    const StatusInputs inputs = model.statusInputs();
    content.processingEnabled = model.store().preferences().processingEnabled;
    content.title = panelStatusTitle(statusTitle(inputs), content.processingEnabled);
    content.subtitle = statusSubtitle(inputs);

    const std::optional<AudioDevice>& selected = model.selectedDevice();
    content.outputTitle =
        selected ? "Output: " + outputEntryTitle(model.devices(), *selected) : std::string("Output");

    const std::optional<DeviceProfile> profile = model.currentProfile();
    const bool hasProfile = profile.has_value();
    // A muted profile shows 0 although it keeps its volume, and muting alone does not disable the
    // slider.
    content.volume = {hasProfile && !profile->muted ? profile->volume : 0.0,
                      hasProfile && model.ownVolumeEnabled()};
    content.muted = hasProfile && profile->muted;
    // Comparing with the original sound needs processing switched on; mode and intensity need only
    // a profile, so they can be set while processing is off.
    content.listen = {model.bypass() ? 1 : 0, content.processingEnabled && hasProfile};
    content.mode = {hasProfile ? pickerIndexOf(profile->mode) : 0, hasProfile};
    content.intensity = {hasProfile ? profile->intensity : 0.0, hasProfile};
    return content;
}

std::string panelStatusTitle(const std::string& title, bool processingEnabled) {
    const std::string stateWord = processingEnabled ? "On" : "Off";
    const std::string prefix = stateWord + " \u00B7 ";
    // The prefix counts only at the very start. A title that is nothing but the prefix is kept, so
    // the header does not become empty and rest[0] below exists.
    if (title.rfind(prefix, 0) != 0 || title.size() == prefix.size()) {
        return title;
    }
    std::string rest = title.substr(prefix.size());
    // Only a plain ASCII letter is raised: "volume only" becomes "Volume only", while the first
    // byte of a multi-byte UTF-8 letter is left alone, as changing it would break the character.
    if (rest[0] >= 'a' && rest[0] <= 'z') {
        rest[0] = static_cast<char>(rest[0] - 'a' + 'A');
    }
    return rest;
}

std::string outputSignature(const std::vector<AudioDevice>& devices,
                            const std::optional<AudioDevice>& selected) {
    std::string signature;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) {
            signature += '|';
        }
        // The full name goes in, not the shortened one, so a renamed device changes the signature
        // even where the cut titles look the same. No devices and no selection give "#0".
        signature += std::to_string(devices[i].id) + ':' + devices[i].name;
    }
    signature += '#' + std::to_string(selected ? selected->id : 0);
    return signature;
}

namespace {

// Compares by uid, not by the id that the tick in outputMenuEntries() goes by.
bool listed(const std::vector<AudioDevice>& devices, const AudioDevice& device) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const AudioDevice& other) { return other.uid == device.uid; });
}

} // namespace

std::string outputEntryTitle(const std::vector<AudioDevice>& devices, const AudioDevice& device) {
    return listed(devices, device) ? shortenedName(device.name, outputNameCharacters)
                                   : disconnectedOutputName(device.name, outputNameCharacters);
}

std::vector<OutputMenuEntry> outputMenuEntries(const std::vector<AudioDevice>& devices,
                                               const std::optional<AudioDevice>& selected) {
    std::vector<OutputMenuEntry> entries;
    // One more than the devices, for the disconnected output that may follow them.
    entries.reserve(devices.size() + 1);
    for (const AudioDevice& device : devices) {
        entries.push_back({device.id, shortenedName(device.name, outputNameCharacters),
                           selected && device.id == selected->id, true});
    }
    // With only device 73 listed and an unlisted 91 selected, the result is an unticked, enabled
    // 73 and then a ticked, disabled 91.
    if (selected && !listed(devices, *selected)) {
        entries.push_back({selected->id, outputEntryTitle(devices, *selected), true, false});
    }
    return entries;
}

} // namespace calmora
