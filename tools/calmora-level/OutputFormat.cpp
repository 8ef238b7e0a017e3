#include "OutputFormat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <sndfile.h>

namespace calmora {
namespace {

struct Container {
    int major = 0;
    int preferredSubtype = 0; // the encoding the name asks for (Vorbis for .ogg), or 0
};

// The lower-case extension of the file name, without the dot; empty when there is none (a leading dot
// marks a hidden file, not an extension).
std::string extensionOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return extension;
}

std::optional<Container> containerFor(const std::string& extension) {
    // Names in common use that libsndfile's own list spells differently (it knows Ogg as .oga, MPEG audio
    // as .m1a) or leaves out.
    struct Alias {
        const char* extension;
        Container container;
    };
    static constexpr std::array aliases = {
        Alias{"aif", {SF_FORMAT_AIFF, 0}},
        Alias{"aifc", {SF_FORMAT_AIFF, 0}},
        Alias{"ogg", {SF_FORMAT_OGG, SF_FORMAT_VORBIS}},
        Alias{"oga", {SF_FORMAT_OGG, SF_FORMAT_VORBIS}},
        Alias{"opus", {SF_FORMAT_OGG, SF_FORMAT_OPUS}},
        Alias{"mp3", {SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III}},
        Alias{"m1a", {SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III}},
    };
    for (const Alias& alias : aliases) {
        if (extension == alias.extension) {
            return alias.container;
        }
    }
    // libsndfile's list, in its own order: where two containers share an extension (.wav for Microsoft
    // WAV, NIST Sphere and WAVEX) the first is the common one.
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int index = 0; index < count; ++index) {
        SF_FORMAT_INFO info{};
        info.format = index;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension != nullptr &&
            extension == info.extension) {
            return Container{info.format & SF_FORMAT_TYPEMASK, 0};
        }
    }
    return std::nullopt;
}

} // namespace

OutputFormatChoice chooseOutputFormat(const std::string& outputPath, int inputFormat, int channels,
                                      int sampleRateHz) {
    const std::string extension = extensionOf(outputPath);
    Container container{inputFormat & SF_FORMAT_TYPEMASK, 0};
    if (!extension.empty()) {
        const auto named = containerFor(extension);
        if (!named) {
            return {0, "cannot write " + outputPath + ": ." + extension +
                           " is not a sound file type libsndfile writes (try .wav, .flac, .ogg, .mp3 or "
                           ".aiff)"};
        }
        container = *named;
    }
    // Float first: no rounding and no clipping of what the processor made.
    const std::array<int, 8> candidates = {container.preferredSubtype,
                                           SF_FORMAT_FLOAT,
                                           inputFormat & SF_FORMAT_SUBMASK,
                                           SF_FORMAT_PCM_24,
                                           SF_FORMAT_PCM_16,
                                           SF_FORMAT_VORBIS,
                                           SF_FORMAT_OPUS,
                                           SF_FORMAT_MPEG_LAYER_III};
    for (const int subtype : candidates) {
        SF_INFO info{};
        info.samplerate = sampleRateHz;
        info.channels = channels;
        info.format = container.major | subtype;
        if (subtype != 0 && sf_format_check(&info)) {
            return {info.format, {}};
        }
    }
    return {0, "cannot write " + outputPath + ": libsndfile writes no " +
                   (extension.empty() ? std::string("file of this type") : "." + extension + " file") +
                   " with " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " at " +
                   std::to_string(sampleRateHz) + " Hz"};
}

} // namespace calmora
