#include "StatusMenuContent.h"

#include "AppModel.h"
#include "StatusLine.h"

#include <algorithm>

namespace calmora {

StatusMenuContent statusMenuContent(const AppModel& model) {
    StatusMenuContent content;
    const StatusInputs inputs = model.statusInputs();
    content.title = statusTitle(inputs);
    content.subtitle = statusSubtitle(inputs);
    content.processingEnabled = model.store().preferences().processingEnabled;

    const std::optional<AudioDevice>& selected = model.selectedDevice();
    content.outputTitle =
        selected ? "Output: " + outputEntryTitle(model.devices(), *selected) : std::string("Output");

    const std::optional<DeviceProfile> profile = model.currentProfile();
    const bool hasProfile = profile.has_value();
    content.volume = {hasProfile && !profile->muted ? profile->volume : 0.0,
                      hasProfile && model.ownVolumeEnabled()};
    content.listen = {model.bypass() ? 1 : 0, content.processingEnabled && hasProfile};
    content.mode = {hasProfile ? pickerIndexOf(profile->mode) : 0, hasProfile};
    content.intensity = {hasProfile ? profile->intensity : 0.0, hasProfile};
    return content;
}

std::string outputSignature(const std::vector<AudioDevice>& devices,
                            const std::optional<AudioDevice>& selected) {
    std::string signature;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) {
            signature += '|';
        }
        signature += std::to_string(devices[i].id) + ':' + devices[i].name;
    }
    signature += '#' + std::to_string(selected ? selected->id : 0);
    return signature;
}

namespace {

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
    entries.reserve(devices.size() + 1);
    for (const AudioDevice& device : devices) {
        entries.push_back({device.id, shortenedName(device.name, outputNameCharacters),
                           selected && device.id == selected->id, true});
    }
    if (selected && !listed(devices, *selected)) {
        entries.push_back({selected->id, outputEntryTitle(devices, *selected), true, false});
    }
    return entries;
}

} // namespace calmora
