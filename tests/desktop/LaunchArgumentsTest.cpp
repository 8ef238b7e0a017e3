// calmora's command line: what each line asks for, and the words for one it refuses.

#include "LaunchArguments.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace calmora {
namespace {

// Each row is parsed on its own and the four results are compared exactly, so the table fixes both
// the meaning of a line and the words of a refusal. Together the rows show that reading goes from
// left to right and that what follows help or a refusal has no effect. What was read before a
// refusal stays in the result: "--background -" gives background true along with its error.
TEST(LaunchArguments, EachLineAsksForWhatItSaysOrIsRefusedInWords) {
    using Request = LaunchArguments::Request;
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        Request request;
        // In the rows with two different actions this is the first one given; the refused second
        // action does not replace it.
        std::optional<VolumeKey> volumeKey;
        bool background;
        // Empty for an accepted line. The text names the actions in the order they were typed, so
        // "--volume-mute --volume-up" starts with mute.
        std::string error;
    };
    const Row rows[] = {
        {"nothing: show the window", {}, Request::run, std::nullopt, false, ""},
        {"the login start", {"--background"}, Request::run, std::nullopt, true, ""},
        {"a volume action", {"--volume-down"}, Request::run, VolumeKey::down, false, ""},
        {"the same action twice is one",
         {"--volume-mute", "--volume-mute"},
         Request::run,
         VolumeKey::mute,
         false,
         ""},
        {"a volume action in the background",
         {"--background", "--volume-up"},
         Request::run,
         VolumeKey::up,
         true,
         ""},
        {"two contrary actions",
         {"--volume-up", "--volume-down"},
         Request::run,
         VolumeKey::up,
         false,
         "--volume-up and --volume-down cannot be given together: one volume action at a time"},
        {"mute with a change",
         {"--volume-mute", "--volume-up"},
         Request::run,
         VolumeKey::mute,
         false,
         "--volume-mute and --volume-up cannot be given together: one volume action at a time"},
        {"a stray argument",
         {"extra"},
         Request::run,
         std::nullopt,
         false,
         "unexpected argument 'extra': calmora takes options only, no files or names"},
        {"a lone dash is no option",
         {"--background", "-"},
         Request::run,
         std::nullopt,
         true,
         "unexpected argument '-': calmora takes options only, no files or names"},
        {"an unknown option", {"--bogus"}, Request::run, std::nullopt, false, "unknown option --bogus"},
        {"an unknown volume action",
         {"--volume-max"},
         Request::run,
         std::nullopt,
         false,
         "unknown option --volume-max"},
        {"help first", {"--help", "extra"}, Request::help, std::nullopt, false, ""},
        {"short help", {"-h"}, Request::help, std::nullopt, false, ""},
        {"version", {"--version"}, Request::version, std::nullopt, false, ""},
        {"a refusal before help",
         {"extra", "--help"},
         Request::run,
         std::nullopt,
         false,
         "unexpected argument 'extra': calmora takes options only, no files or names"},
    };
    for (const Row& row : rows) {
        // The expectations below do not stop the loop, so the row's name is needed to tell which
        // of several failures is which.
        SCOPED_TRACE(row.name);
        const LaunchArguments parsed = parseLaunchArguments(row.arguments);
        // Refused rows also expect Request::run, so the request alone does not tell a refusal from
        // a normal start; the error does.
        EXPECT_EQ(parsed.request, row.request);
        EXPECT_EQ(parsed.volumeKey, row.volumeKey);
        EXPECT_EQ(parsed.background, row.background);
        EXPECT_EQ(parsed.error, row.error);
    }
}

} // namespace
} // namespace calmora
