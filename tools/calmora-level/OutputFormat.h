#pragma once

#include <string>

namespace calmora {

struct OutputFormatChoice {
    int format = 0;    // libsndfile's major format | subtype; meaningful when there is no error
    std::string error; // one line without the program name; empty when OUT can be written
};

// OUT's format: the container its extension names (IN's own container when OUT's name has none), with float
// samples where the container holds them, else IN's encoding where the container takes it, else the best
// encoding the container takes. An extension libsndfile does not write, or a container that takes none of
// the encodings for these channels and rate, is an error, so a file's name never lies about its content.
OutputFormatChoice chooseOutputFormat(const std::string& outputPath, int inputFormat, int channels,
                                      int sampleRateHz);

} // namespace calmora
