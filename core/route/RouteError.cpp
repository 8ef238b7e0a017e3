#include "RouteError.h"

namespace calmora {

std::string RouteError::description() const {
    switch (error) {
    case Case::osStatus:
        // std::to_string is locale-independent: plain decimal, minus sign, no grouping.
        return message + " (Core Audio " + std::to_string(status) + ").";
    case Case::unavailable:
        return message;
    case Case::permissionDenied:
        break;
    }
    return "System Audio Recording permission is required. Enable Calmora in System Settings, Privacy & "
           "Security, then try again.";
}

} // namespace calmora
