/*
 * Turns a file name into a libsndfile format code by asking the library at run time what it
 * supports, instead of keeping a table of containers. The extension is cut off, lowercased and
 * translated where libsndfile uses another name. The first container listed under it is then tried
 * with one sample type after another, until libsndfile accepts the combination.
 */
#include "SoundFileFormat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sndfile.h>

namespace calmora {
namespace {

// A dot before the last slash belongs to a folder: "v1.2/mix" has no extension, while
// "v1.2/Mix.WAV" gives "wav". A name ending in a dot gives an empty text too.
std::string lowerExtension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return {};
    }
    std::string extension = path.substr(dot + 1);
    // The lambda takes unsigned char because tolower() is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Extensions in common use that libsndfile lists under another name.
std::string canonicalExtension(const std::string& extension) {
    if (extension == "ogg") {
        return "oga";
    }
    if (extension == "aif") {
        return "aiff";
    }
    if (extension == "mp3") {
        return "m1a";
    }
    return extension;
}

} // namespace

std::optional<int> soundFileFormatForPath(const std::string& path, int channels, int sampleRateHz) {
    const std::string extension = canonicalExtension(lowerExtension(path));
    if (extension.empty()) {
        return std::nullopt;
    }
    int majorCount = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majorCount, sizeof majorCount);
    // Several containers share "wav"; libsndfile lists Microsoft's first, which is the one meant.
    for (int index = 0; index < majorCount; ++index) {
        SF_FORMAT_INFO info{};
        // The field works both ways: it carries the list index in and comes back as the
        // container's format code.
        info.format = index;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.extension == nullptr || extension != info.extension) {
            continue;
        }
        // In order of preference. FLAC, for example, refuses float and gets 24-bit; Ogg refuses
        // float and PCM and gets Vorbis.
        constexpr std::array subtypes{SF_FORMAT_FLOAT,  SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                                      SF_FORMAT_VORBIS, SF_FORMAT_OPUS,   SF_FORMAT_MPEG_LAYER_III};
        for (int subtype : subtypes) {
            SF_INFO candidate{};
            candidate.channels = channels;
            candidate.samplerate = sampleRateHz;
            candidate.format = info.format | subtype;
            if (sf_format_check(&candidate)) {
                return candidate.format;
            }
        }
        // The first container with this extension decides; later ones are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace calmora
