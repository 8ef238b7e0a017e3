#pragma once

#include "VolumeKey.h"

#include <optional>
#include <string>
#include <vector>

namespace calmora {

// What calmora's command line asks for. It takes options only; --help and --version answer at once, in
// the order given, so that `calmora --help anything` still helps.
struct LaunchArguments {
    enum class Request { run, help, version };
    Request request = Request::run;
    // --volume-up, --volume-down or --volume-mute; given twice it is still one press.
    std::optional<VolumeKey> volumeKey;
    bool background = false;
    // Why the line is refused, in words for the user after "calmora: " (exit status 2); empty when it is
    // not: an unknown option, an argument that is no option at all, or two different volume actions.
    std::string error;
};

// `arguments` without the program's name.
LaunchArguments parseLaunchArguments(const std::vector<std::string>& arguments);

} // namespace calmora
