/*
 * Sizes property values and wraps hardware reads so that the typed readers, which go through
 * readProperty, can judge a result by the type it holds alone.
 */
#include "AudioHardware.h"

namespace calmora {

std::uint32_t propertyDataSize(const PropertyValue& value) {
    // std::visit needs an overload for every alternative of PropertyValue, so a new alternative
    // needs one here.
    struct Size {
        std::uint32_t operator()(std::monostate) const { return 0; }
        std::uint32_t operator()(std::uint32_t) const { return 4; }
        std::uint32_t operator()(std::int32_t) const { return 4; }
        std::uint32_t operator()(float) const { return 4; }
        std::uint32_t operator()(double) const { return 8; }
        std::uint32_t operator()(const std::string&) const { return 8; }
        std::uint32_t operator()(const std::vector<AudioObjectID>& ids) const {
            // Three IDs give 12, an empty list 0.
            return static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
        }
    };
    return std::visit(Size{}, value);
}

PropertyRead readProperty(AudioHardware& hardware, AudioObjectID object,
                          const AudioObjectPropertyAddress& address) {
    PropertyRead read;
    read.status = hardware.getPropertyData(object, address, read.value);
    if (read.status != kAudioHardwareNoError) {
        // Drops whatever a failed call left in the value; readString and readUInt32 never look at
        // the status and rely on this.
        read.value = std::monostate{};
    }
    return read;
}

std::optional<std::string> readString(AudioHardware& hardware, AudioObjectID object,
                                      const AudioObjectPropertyAddress& address) {
    PropertyRead read = readProperty(hardware, object, address);
    if (auto* text = std::get_if<std::string>(&read.value)) {
        return std::move(*text);
    }
    // A failed read, a successful one without a value and another type all end here; callers
    // needing the status use readProperty.
    return std::nullopt;
}

std::optional<std::uint32_t> readUInt32(AudioHardware& hardware, AudioObjectID object,
                                        const AudioObjectPropertyAddress& address) {
    PropertyRead read = readProperty(hardware, object, address);
    // Matches the exact alternative: a std::int32_t 5 yields none, not 5.
    if (auto* number = std::get_if<std::uint32_t>(&read.value)) {
        return *number;
    }
    return std::nullopt;
}

} // namespace calmora
