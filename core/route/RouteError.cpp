#include "RouteError.h"

#include "AudioHardware.h"

#include <optional>

namespace calmora {
namespace {

// The words for the statuses the hardware layer returns (see AudioHardware.h and what PipeWireHardware maps
// the server's errors to); none for any other status.
const char* statusWords(std::int32_t status) {
    switch (status) {
    case kAudioHardwareNotRunningError:
        return "connection lost";
    case kAudioHardwareUnspecifiedError:
        return "request failed";
    case kAudioHardwareUnknownPropertyError:
        return "unknown property";
    case kAudioHardwareIllegalOperationError:
        return "invalid request";
    case kAudioHardwareBadObjectError:
        return "no such object";
    case kAudioHardwareBadDeviceError:
        return "no such output";
    case kAudioHardwareUnsupportedOperationError:
        return "not supported";
    case kAudioDeviceUnsupportedFormatError:
        return "output not usable";
    case kAudioDevicePermissionsError:
        return "permission refused";
    case kAudioHardwareRouteBusyError:
        return "another route runs";
    default:
        return nullptr;
    }
}

// The status as its four printable characters, as the hardware layer's codes are written ('stop'); none when
// any byte is not printable ASCII.
std::optional<std::string> fourCharacters(std::int32_t status) {
    const auto bits = static_cast<std::uint32_t>(status);
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>((bits >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) {
            return std::nullopt;
        }
        code += c;
    }
    return code;
}

} // namespace

std::string soundServerStatusText(std::int32_t status) {
    const char* words = statusWords(status);
    const std::optional<std::string> code = fourCharacters(status);
    if (!code) {
        // std::to_string is locale-independent: plain decimal, minus sign, no grouping.
        return words != nullptr ? std::string(words) : "error " + std::to_string(status);
    }
    return std::string(words != nullptr ? words : "unknown status") + ", '" + *code + "'";
}

std::string RouteError::anotherRouteWaitingDescription() {
    return "Another Calmora is already levelling this sound server's output. Calmora starts as soon as that "
           "one ends.";
}

std::string RouteError::description() const {
    switch (error) {
    case Case::osStatus:
        return message + " (sound server: " + soundServerStatusText(status) + ").";
    case Case::unavailable:
        return message;
    case Case::anotherRoute:
        return "Another Calmora is already levelling this sound server's output; only one can run at a time.";
    case Case::permissionDenied:
        break;
    }
    return "Audio capture permission is required. Allow Calmora to use the sound server (Settings, "
           "Permissions), then try again.";
}

} // namespace calmora
