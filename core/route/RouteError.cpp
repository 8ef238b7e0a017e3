#include "RouteError.h"

#include "AudioHardware.h"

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

} // namespace

std::string soundServerStatusText(std::int32_t status) {
    // A code means nothing to the user, so a status without words reads as what it is to them.
    const char* words = statusWords(status);
    return words != nullptr ? words : "unexpected error";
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
