#pragma once

#include "SettingsRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace calmora {

inline constexpr std::uint32_t maxBlockFrames = 16384;

// What one run of calmora-level does. The sound settings are those of an output's profile, starting from a
// new profile's defaults, so the tool levels exactly as the live route does with the same settings.
struct LevelOptions {
    DeviceProfile profile = DeviceProfile::makeDefault("calmora-level", "calmora-level");
    bool bypass = false;
    std::uint32_t blockFrames = 512; // 1 … maxBlockFrames
    bool keepDelay = false;          // write the live output as it is, lagging the input by the lookahead
    bool measure = true;             // EBU R128 measurement of input and output
    bool json = false;
    bool help = false;    // when set, nothing else is meaningful
    bool version = false; // likewise
    std::string plotPath; // a PNG of short-term loudness, input against output; empty for none
    std::string inputPath;
    std::string outputPath;
};

struct ParsedLevelOptions {
    LevelOptions options;
    std::string error; // one line without the program name; empty when the arguments are good
};

// Parses the arguments after the program name. Options and the two files may come in any order; options
// take their value as the next argument or after "="; "--" ends the options.
ParsedLevelOptions parseLevelOptions(const std::vector<std::string>& arguments);

std::string levelUsage();

} // namespace calmora
