/*
 * Reads the command line from left to right and stops at the first argument that settles it: help,
 * version or an error. What was read before that stays set in the result, so request and error
 * have to be looked at before the other fields.
 */
#include "LaunchArguments.h"

#include "SingleInstance.h"

namespace calmora {

namespace {

std::string optionOf(VolumeKey key) {
    return "--" + SingleInstance::actionName(key).toStdString();
}

} // namespace

LaunchArguments parseLaunchArguments(const std::vector<std::string>& arguments) {
    LaunchArguments parsed;
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            parsed.request = LaunchArguments::Request::help;
            return parsed;
        }
        if (argument == "--version") {
            parsed.request = LaunchArguments::Request::version;
            return parsed;
        }
        if (argument == "--background") {
            parsed.background = true;
            continue;
        }
        // Dropping the dashes turns "--volume-up" into "volume-up" for the lookup. A name the
        // lookup does not know falls through to the unknown option error below.
        if (argument.rfind("--volume-", 0) == 0) {
            if (const std::optional<VolumeKey> key =
                    SingleInstance::actionKey(QString::fromStdString(argument.substr(2)))) {
                // Doing one of two contrary requests would quietly ignore the other.
                if (parsed.volumeKey && *parsed.volumeKey != *key) {
                    parsed.error = optionOf(*parsed.volumeKey) + " and " + argument +
                                   " cannot be given together: one volume action at a time";
                    return parsed;
                }
                parsed.volumeKey = key;
                continue;
            }
        }
        // A lone "-" or an empty argument counts as unexpected, not as an unknown option.
        if (argument.size() > 1 && argument[0] == '-') {
            parsed.error = "unknown option " + argument;
        } else {
            parsed.error =
                "unexpected argument '" + argument + "': calmora takes options only, no files or names";
        }
        return parsed;
    }
    return parsed;
}

} // namespace calmora
