#pragma once

#include <string>

namespace calmora {

// The route controller's published state. Only the payload fields of the case are set; equality is by case
// and payload.
struct AudioRouteState {
    enum class Case {
        starting,
        active,
        recovering,
        failed,
        disabled,
        requestingPermission,
        permissionDenied
    };

    Case state = Case::disabled;
    std::string deviceName; // starting, active, recovering
    int attempt = 0;        // recovering: 1 to 3
    std::string message;    // failed

    static AudioRouteState starting(std::string deviceName) {
        return {Case::starting, std::move(deviceName), 0, {}};
    }
    static AudioRouteState active(std::string deviceName) {
        return {Case::active, std::move(deviceName), 0, {}};
    }
    static AudioRouteState recovering(std::string deviceName, int attempt) {
        return {Case::recovering, std::move(deviceName), attempt, {}};
    }
    static AudioRouteState failed(std::string message) { return {Case::failed, {}, 0, std::move(message)}; }
    static AudioRouteState disabled() { return {}; }
    static AudioRouteState requestingPermission() { return {Case::requestingPermission, {}, 0, {}}; }
    static AudioRouteState permissionDenied() { return {Case::permissionDenied, {}, 0, {}}; }

    bool operator==(const AudioRouteState&) const = default;
};

} // namespace calmora
