#pragma once

#include <cstdint>
#include <string>

namespace calmora {

// Four-character status codes of the hardware layer, as 32-bit integers ('!hog' = permission refused).
constexpr std::int32_t fourCharacterCode(const char (&code)[5]) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])));
}
inline constexpr std::int32_t permissionsErrorStatus = fourCharacterCode("!hog");
inline constexpr std::int32_t routeBusyStatus = fourCharacterCode("busy");

// A status of the hardware layer as a few words for the user: "connection lost", "no such output"; never a
// code or a number, so a status without words of its own reads "unexpected error".
std::string soundServerStatusText(std::int32_t status);

// Why a route could not start.
struct RouteError {
    // anotherRoute: another process's route runs on the same sound server; nothing was changed.
    enum class Case { osStatus, unavailable, permissionDenied, anotherRoute };

    Case error = Case::unavailable;
    std::string message;     // osStatus, unavailable
    std::int32_t status = 0; // osStatus

    static RouteError osStatus(std::string message, std::int32_t status) {
        return {Case::osStatus, std::move(message), status};
    }
    static RouteError unavailable(std::string message) { return {Case::unavailable, std::move(message), 0}; }
    static RouteError permissionDenied() { return {Case::permissionDenied, {}, 0}; }
    static RouteError anotherRoute() { return {Case::anotherRoute, {}, 0}; }
    // The status of a failed hardware call as an error: the permissions status always means permission, the
    // busy status ('busy') another route.
    static RouteError fromStatus(std::string message, std::int32_t status) {
        if (status == permissionsErrorStatus) {
            return permissionDenied();
        }
        return status == routeBusyStatus ? anotherRoute() : osStatus(std::move(message), status);
    }

    // The user-facing text.
    std::string description() const;
    // anotherRoute's text for a route that waits for the other one to end and then starts by itself.
    static std::string anotherRouteWaitingDescription();

    bool operator==(const RouteError&) const = default;
};

} // namespace calmora
