/*
 * Renders the reference output in memory on the calling thread: the input file is read whole, run
 * through one processor, and the collected samples are written at the end. A helper splits
 * interleaved samples into one buffer per channel, hands them over block by block and interleaves
 * the results again. The processor carries its state from block to block, so the blocks must go in
 * file order and the silent flush must come after the input. Failures to read or write are
 * reported to the running test as well as returned.
 */
#include "SingleThreadedLevel.h"

#include "AudioBufferList.h"
#include "FileChannelLayout.h"
#include "RealtimeDSP.h"
#include "SoundProfiles.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <vector>

namespace calmora::testing {
namespace {

// Interleaved frames through the processor in blocks of `blockFrames`, appended to `output`.
void runBlocks(RealtimeDSP& dsp, const std::vector<float>& input, std::size_t channels,
               std::uint32_t blockFrames, std::vector<float>& output) {
    const std::size_t frames = input.size() / channels;
    std::vector<float> in[maxLevelledChannels], out[maxLevelledChannels];
    for (std::size_t offset = 0; offset < frames; offset += blockFrames) {
        // The last block may be shorter: 1000 frames in blocks of 512 are processed as 512 and
        // then 488.
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(blockFrames, frames - offset));
        AudioBuffer inBuffers[maxLevelledChannels], outBuffers[maxLevelledChannels];
        for (std::size_t channel = 0; channel < channels; ++channel) {
            in[channel].assign(count, 0.0f);
            out[channel].assign(count, 0.0f);
            for (std::uint32_t frame = 0; frame < count; ++frame) {
                in[channel][frame] = input[(offset + frame) * channels + channel];
            }
            // One channel per buffer, with its size in bytes: 512 frames of 4-byte floats give
            // 2048.
            inBuffers[channel] = {1, count * 4, in[channel].data()};
            outBuffers[channel] = {1, count * 4, out[channel].data()};
        }
        const AudioBufferList inList{static_cast<std::uint32_t>(channels), inBuffers};
        AudioBufferList outList{static_cast<std::uint32_t>(channels), outBuffers};
        dsp.process(inList, outList);
        for (std::uint32_t frame = 0; frame < count; ++frame) {
            for (std::size_t channel = 0; channel < channels; ++channel) {
                output.push_back(out[channel][frame]);
            }
        }
    }
}

} // namespace

bool levelSingleThreaded(const LevelOptions& options, DSPMeterSnapshot* meters) {
    SF_INFO inputInfo{};
    SNDFILE* inputFile = sf_open(options.inputPath.c_str(), SFM_READ, &inputInfo);
    if (inputFile == nullptr) {
        ADD_FAILURE() << "cannot read " << options.inputPath << ": " << sf_strerror(nullptr);
        return false;
    }
    const auto channels = static_cast<std::size_t>(inputInfo.channels);
    std::vector<float> input(static_cast<std::size_t>(inputInfo.frames) * channels);
    const sf_count_t read = sf_readf_float(inputFile, input.data(), inputInfo.frames);
    const ChannelLayout layout = fileChannelLayout(inputFile, inputInfo.channels);
    sf_close(inputFile);
    if (read != inputInfo.frames) {
        ADD_FAILURE() << "short read from " << options.inputPath;
        return false;
    }

    const DSPProfile profile = dspProfile(options.profile);
    const auto dsp = RealtimeDSP::create(profile, inputInfo.samplerate, layout);
    dsp->update(profile, options.bypass);
    const std::size_t latency = dsp->latencyFrames();
    std::vector<float> output;
    runBlocks(*dsp, input, channels, options.blockFrames, output);
    if (!options.keepDelay) {
        // With a latency of 480 frames and 48000 frames of input, the flush brings the output to
        // 48480; dropping the first 480 leaves 48000, aligned with the input. The flush is a
        // separate call, so a short last input block stays short instead of being filled up with
        // silence.
        runBlocks(*dsp, std::vector<float>(latency * channels, 0.0f), channels, options.blockFrames, output);
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(latency * channels));
    }
    if (meters != nullptr) {
        *meters = dsp->meterSnapshot(false);
    }

    SF_INFO outputInfo{};
    outputInfo.samplerate = inputInfo.samplerate;
    outputInfo.channels = inputInfo.channels;
    outputInfo.format = (inputInfo.format & SF_FORMAT_TYPEMASK) | SF_FORMAT_FLOAT;
    // Not every container can hold float samples: for FLAC the check fails, and the input's own
    // format is used instead.
    if (!sf_format_check(&outputInfo)) {
        outputInfo.format = inputInfo.format;
    }
    SNDFILE* outputFile = sf_open(options.outputPath.c_str(), SFM_WRITE, &outputInfo);
    if (outputFile == nullptr) {
        ADD_FAILURE() << "cannot write " << options.outputPath << ": " << sf_strerror(nullptr);
        return false;
    }
    const int subtype = outputInfo.format & SF_FORMAT_SUBMASK;
    if (subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE) {
        // Without clipping, a sample beyond full scale could wrap round to the opposite sign when
        // converted to integers.
        sf_command(outputFile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    const auto frames = static_cast<sf_count_t>(output.size() / channels);
    const bool written = sf_writef_float(outputFile, output.data(), frames) == frames;
    // The file is closed even after a short write, and a failing close counts as a failed write.
    const bool closed = sf_close(outputFile) == 0;
    if (!written || !closed) {
        ADD_FAILURE() << "cannot write " << options.outputPath;
    }
    return written && closed;
}

} // namespace calmora::testing
