#pragma once

#include <optional>
#include <string>

namespace calmora {

// The libsndfile format (major | subtype) for writing a file named `path`, chosen from its extension: the
// container that libsndfile lists for the extension, with float samples where the container holds them,
// else the best subtype it accepts for this channel count and rate. None for an unknown extension.
std::optional<int> soundFileFormatForPath(const std::string& path, int channels, int sampleRateHz);

} // namespace calmora
