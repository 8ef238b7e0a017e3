// calmora-calibration-sample: writes the calibration sample (16-bit stereo WAV) to the given path.

#include "CalibrationSample.h"

#include <cstdio>
#include <sndfile.h>
#include <string>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "calmora-calibration-sample: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with 2, while fail() gives 1 for errors met while making or
    // writing the sample.
    if (argc != 2) {
        std::fputs("usage: calmora-calibration-sample OUT.wav\n", stderr);
        return 2;
    }
    const std::string path = argv[1];

    std::string error;
    const calmora::CalibrationSample sample = calmora::makeCalibrationSample(error);
    // Empty samples are the failure signal here; `error` only supplies the text.
    if (sample.samples.empty()) {
        return fail(error);
    }

    SF_INFO info{};
    info.samplerate = calmora::CalibrationSample::sampleRateHz;
    info.channels = calmora::CalibrationSample::channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // There is no handle to ask after a failed open, so the null handle fetches libsndfile's
        // error for it.
        return fail(path + ": " + sf_strerror(nullptr));
    }
    // sf_writef_short() counts frames, not single values: 4 * 48000 = 192000 frames stand for
    // 384000 interleaved shorts.
    const sf_count_t frames = calmora::CalibrationSample::frames;
    const sf_count_t written = sf_writef_short(file, sample.samples.data(), frames);
    // Copied into a string before sf_close(), which frees the handle the text is asked from.
    const std::string writeError = sf_strerror(file);
    if (sf_close(file) != 0 || written != frames) {
        return fail(path + ": " + writeError);
    }
    std::printf("%s: %u frames, %d Hz, %d channels, %.2f LUFS\n", path.c_str(),
                calmora::CalibrationSample::frames, calmora::CalibrationSample::sampleRateHz,
                calmora::CalibrationSample::channels, sample.measuredLoudnessLUFS);
    return 0;
}
