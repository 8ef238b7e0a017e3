#include "LevelRun.h"

#include "BackgroundMeter.h"
#include "ChunkQueue.h"
#include "FileChannelLayout.h"
#include "LevelFileChecks.h"
#include "LoudnessMeter.h"
#include "OfflineLeveller.h"
#include "OutputFormat.h"
#include "RealtimeDSP.h"
#include "ReplacementFile.h"
#include "SoundProfiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sndfile.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace calmora {
namespace {

// Frames read, processed and written per step: big enough that per-call overheads vanish, and a whole
// number of blocks so that every block but the very last has the requested size.
constexpr std::size_t chunkTargetFrames = 16384;
// Chunks in flight between reading and processing, and again between processing and writing: enough to
// ride out a stage that stalls for a moment, and the whole of the run's buffer memory.
constexpr std::size_t queuedChunks = 8;
// Output frames written between two requests to make the output durable in the background (16 MB of
// stereo float).
constexpr std::int64_t backgroundSyncFrames = std::int64_t{1} << 21;

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// Owns a file descriptor; −1 for none.
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_descriptor; }
    void reset(int descriptor) {
        if (m_descriptor >= 0) {
            close(m_descriptor);
        }
        m_descriptor = descriptor;
    }

private:
    int m_descriptor = -1;
};

// libsndfile's texts sometimes end in a newline or span lines; the tool prints one line per error.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

LevelOutcome failed(int exitStatus, std::string message) {
    return {std::nullopt, {exitStatus, std::move(message)}};
}

// Seconds with one decimal, for the user.
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// Lossy streams tell their length by an estimate or by their last page; every other container states it.
bool statesItsLength(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    return major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG;
}

bool isFloatFormat(int format) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

class Run {
public:
    Run(const LevelOptions& options, const std::atomic<int>& stopSignal, const LevelProgress& progress,
        LevelCompanionFile* companion)
        : m_options(options), m_stopSignal(stopSignal), m_progress(progress), m_companion(companion) {}

    LevelOutcome execute();

private:
    std::optional<LevelFailure> checkNames() const;
    std::optional<LevelFailure> openInput();
    LevelFailure cutShort(std::int64_t heldFrames, std::optional<std::int64_t> promisedFrames) const;
    std::optional<LevelFailure> openOutput();
    std::optional<LevelFailure> processAll(OfflineLeveller& leveller, std::size_t chunkFrames);
    // The three stages of processAll(), each on its own thread; chunks pass between them in order.
    void readAll(ChunkQueue& toProcessing, std::size_t chunkFrames);
    void processQueued(OfflineLeveller& leveller, ChunkQueue& fromReading, ChunkQueue& toWriting);
    void writeQueued(ChunkQueue& fromProcessing, std::size_t chunkFrames);
    std::optional<LevelFailure> writeOutput(const float* frames, std::size_t count);
    std::optional<LevelFailure> stopped() const;
    // Records the first failure of any stage and cancels the queues, so every stage ends soon.
    void fail(LevelFailure failure);
    bool hasFailed();

    const LevelOptions& m_options;
    const std::atomic<int>& m_stopSignal;
    const LevelProgress& m_progress;
    LevelCompanionFile* m_companion;
    LevelReport m_report;
    Descriptor m_inputDescriptor; // outlives m_input, which reads through it
    SoundFile m_input;
    SF_INFO m_inputInfo{};
    ChannelLayout m_layout;
    ReplacementFile m_replacement{m_options.outputPath};
    SoundFile m_output;
    std::int64_t m_outputFramesAtSync = 0;
    std::unique_ptr<BackgroundMeter> m_inputMeter;
    std::unique_ptr<BackgroundMeter> m_outputMeter;

    std::mutex m_failureMutex;
    std::optional<LevelFailure> m_failure;
    std::vector<ChunkQueue*> m_queues; // what fail() cancels
};

LevelOutcome Run::execute() {
    m_report.options = m_options;
    if (auto failure = checkNames()) {
        return {std::nullopt, *failure};
    }
    if (auto failure = openInput()) {
        return {std::nullopt, *failure};
    }
    const DSPProfile profile = dspProfile(m_options.profile);
    const std::unique_ptr<RealtimeDSP> dsp = RealtimeDSP::create(profile, m_inputInfo.samplerate, m_layout);
    if (!dsp) {
        return failed(exitFailure, parameterAllocationFailedMessage);
    }
    dsp->update(profile, m_options.bypass);
    m_report.latencyFrames = dsp->latencyFrames();

    if (m_options.measure) {
        // The short-term series grows with the file; only the plot needs it.
        const auto series = m_options.plotPath.empty() ? LoudnessMeter::ShortTermSeries::dropped
                                                       : LoudnessMeter::ShortTermSeries::kept;
        auto inputMeter = LoudnessMeter::create(m_layout, m_inputInfo.samplerate, series);
        auto outputMeter = LoudnessMeter::create(m_layout, m_inputInfo.samplerate, series);
        if (!inputMeter || !outputMeter) {
            return failed(exitFailure,
                          "cannot measure loudness at " + std::to_string(m_inputInfo.samplerate) + " Hz");
        }
        m_inputMeter = std::make_unique<BackgroundMeter>(std::move(inputMeter), m_inputInfo.channels);
        m_outputMeter = std::make_unique<BackgroundMeter>(std::move(outputMeter), m_inputInfo.channels);
    }
    if (auto failure = openOutput()) {
        return {std::nullopt, *failure};
    }

    const auto started = std::chrono::steady_clock::now();
    const std::size_t blocksPerChunk = std::max<std::size_t>(1, chunkTargetFrames / m_options.blockFrames);
    const std::size_t chunkFrames = blocksPerChunk * m_options.blockFrames;
    OfflineLeveller leveller(*dsp, m_inputInfo.channels, m_options.blockFrames, !m_options.keepDelay);
    if (auto failure = processAll(leveller, chunkFrames)) {
        return {std::nullopt, *failure};
    }
    if (m_options.measure) {
        m_report.input = m_inputMeter->finish();
        m_report.output = m_outputMeter->finish();
        if (!m_report.input || !m_report.output) {
            return failed(exitFailure, "out of memory while measuring loudness");
        }
    }
    if (auto failure = stopped()) {
        return {std::nullopt, *failure};
    }
    // sf_close writes the final header; only then is the file complete.
    if (sf_close(m_output.release()) != 0) {
        return failed(exitFailure,
                      "cannot write " + m_options.outputPath + ": " + oneLine(sf_strerror(nullptr)));
    }
    m_report.processingSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m_report.sampleRateHz = m_inputInfo.samplerate;
    m_report.channels = m_inputInfo.channels;
    m_report.meters = dsp->meterSnapshot(false);
    if (m_companion != nullptr) {
        if (const std::string error = m_companion->prepare(m_report); !error.empty()) {
            return failed(exitFailure, error + "; " + m_options.outputPath + " was not written");
        }
    }
    std::string error;
    if (!m_replacement.commit(error)) {
        return failed(exitFailure, "cannot write " + m_options.outputPath + ": " + error);
    }
    if (m_companion != nullptr) {
        if (std::string companionError = m_companion->commit(); !companionError.empty()) {
            return failed(exitFailure, std::move(companionError));
        }
    }
    return {m_report, {}};
}

// The output replaces its destination by a rename, so an OUT that is IN (or a link to it) would lose IN,
// and a picture written over IN or OUT would lose the sound.
std::optional<LevelFailure> Run::checkNames() const {
    const std::string& in = m_options.inputPath;
    const std::string& out = m_options.outputPath;
    const std::string& plot = m_options.plotPath;
    if (sameFile(in, out)) {
        return LevelFailure{exitBadInput, in + " and " + out +
                                              " are the same file; write the levelled sound to another one"};
    }
    if (!plot.empty() && (sameFile(plot, in) || sameFile(plot, out))) {
        return LevelFailure{exitBadInput, "--plot " + plot + " is the same file as " +
                                              (sameFile(plot, in) ? in : out) +
                                              "; draw the picture into another one"};
    }
    return std::nullopt;
}

LevelFailure Run::cutShort(std::int64_t heldFrames, std::optional<std::int64_t> promisedFrames) const {
    const double rateHz = m_inputInfo.samplerate;
    const std::string held = secondsText(static_cast<double>(heldFrames) / rateHz) + " s";
    const std::string promised =
        promisedFrames
            ? " of the " + secondsText(static_cast<double>(*promisedFrames) / rateHz) + " s promised"
            : " of sound";
    return {exitBadInput, m_options.inputPath + " is shorter than its header says: it holds " + held +
                              promised + ", so it seems cut off; " + m_options.outputPath +
                              " was not written"};
}

std::optional<LevelFailure> Run::openInput() {
    const std::string& path = m_options.inputPath;
    // Opened here rather than by libsndfile so that a missing or forbidden file reads as the system says.
    m_inputDescriptor.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (m_inputDescriptor.get() < 0) {
        return LevelFailure{exitBadInput, "cannot open " + path + ": " + std::strerror(errno)};
    }
    struct stat status {};
    if (fstat(m_inputDescriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return LevelFailure{exitBadInput, "cannot read " + path + ": not a regular file"};
    }
    m_input.reset(sf_open_fd(m_inputDescriptor.get(), SFM_READ, &m_inputInfo, SF_FALSE));
    if (!m_input) {
        return LevelFailure{exitBadInput, "cannot read " + path + ": " + oneLine(sf_strerror(nullptr))};
    }
    if (m_inputInfo.channels < 1 || m_inputInfo.channels > static_cast<int>(maxLevelledChannels)) {
        return LevelFailure{exitBadInput, path + " has " + std::to_string(m_inputInfo.channels) +
                                              " channels; files of up to " +
                                              std::to_string(maxLevelledChannels) +
                                              " channels (7.1) can be levelled"};
    }
    m_layout = fileChannelLayout(m_input.get(), m_inputInfo.channels);
    // libsndfile shortens the length of a cut WAV or AIFF file to what is there and says so only in its
    // log; levelling the rest would end the output early without a word.
    std::string log(4096, '\0');
    sf_command(m_input.get(), SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    log.resize(std::strlen(log.c_str()));
    if (const auto shortfall = headerShortfall(log)) {
        std::optional<std::int64_t> promisedFrames;
        if (shortfall->heldBytes > 0) {
            promisedFrames = std::llround(static_cast<double>(m_inputInfo.frames) *
                                          static_cast<double>(shortfall->promisedBytes) /
                                          static_cast<double>(shortfall->heldBytes));
        }
        return cutShort(m_inputInfo.frames, promisedFrames);
    }
    return std::nullopt;
}

std::optional<LevelFailure> Run::openOutput() {
    const std::string& path = m_options.outputPath;
    const OutputFormatChoice format =
        chooseOutputFormat(path, m_inputInfo.format, m_inputInfo.channels, m_inputInfo.samplerate);
    if (!format.error.empty()) {
        return LevelFailure{exitBadInput, format.error};
    }
    std::string error;
    if (!m_replacement.create(error)) {
        return LevelFailure{exitFailure, "cannot write " + path + ": " + error};
    }
    SF_INFO info{};
    info.samplerate = m_inputInfo.samplerate;
    info.channels = m_inputInfo.channels;
    info.format = format.format;
    m_output.reset(sf_open_fd(m_replacement.descriptor(), SFM_WRITE, &info, SF_FALSE));
    if (!m_output) {
        return LevelFailure{exitFailure, "cannot write " + path + ": " + oneLine(sf_strerror(nullptr))};
    }
    // Integer samples: limit overs to full scale instead of letting them wrap around.
    if (!isFloatFormat(info.format)) {
        sf_command(m_output.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    return std::nullopt;
}

std::optional<LevelFailure> Run::processAll(OfflineLeveller& leveller, std::size_t chunkFrames) {
    const auto channels = static_cast<std::size_t>(m_inputInfo.channels);
    // flush() writes the latency in one go, which may exceed a chunk of tiny blocks at a high rate.
    const std::size_t outputFrames = std::max(chunkFrames, leveller.latencyFrames());
    ChunkQueue read(queuedChunks, channels, chunkFrames);
    ChunkQueue levelled(queuedChunks, channels, outputFrames);
    m_queues = {&read, &levelled};
    {
        // Cancels before the threads are joined, so that no stage waits forever for one that has ended
        // (or never started, when a thread cannot be made).
        struct CancelOnExit {
            ChunkQueue& read;
            ChunkQueue& levelled;
            ~CancelOnExit() {
                read.cancel();
                levelled.cancel();
            }
        };
        std::jthread reader;
        std::jthread writer;
        const CancelOnExit cancelOnExit{read, levelled};
        try {
            reader = std::jthread([&] { readAll(read, chunkFrames); });
            writer = std::jthread([&] { writeQueued(levelled, outputFrames); });
        } catch (const std::system_error& error) {
            fail({exitFailure, std::string("cannot start a thread: ") + error.what()});
        }
        if (!hasFailed()) {
            processQueued(leveller, read, levelled);
        }
        if (reader.joinable()) {
            reader.join();
        }
        if (writer.joinable()) {
            writer.join();
        }
    }
    m_queues.clear();
    return m_failure;
}

void Run::readAll(ChunkQueue& toProcessing, std::size_t chunkFrames) {
    std::vector<float> interleaved(chunkFrames * static_cast<std::size_t>(m_inputInfo.channels));
    while (true) {
        if (auto failure = stopped()) {
            fail(*failure);
            break;
        }
        Chunk* chunk = toProcessing.emptyChunk();
        if (chunk == nullptr) {
            break;
        }
        const sf_count_t read =
            sf_readf_float(m_input.get(), interleaved.data(), static_cast<sf_count_t>(chunkFrames));
        if (read <= 0) {
            break;
        }
        const auto frames = static_cast<std::size_t>(read);
        if (m_inputMeter) {
            m_inputMeter->add(interleaved.data(), frames);
        }
        chunk->assignInterleaved(interleaved.data(), frames);
        m_report.inputFrames += read;
        chunk->inputFramesDone = m_report.inputFrames;
        toProcessing.push();
    }
    if (sf_error(m_input.get()) != SF_ERR_NO_ERROR) {
        fail({exitBadInput,
              "cannot read " + m_options.inputPath + ": " + oneLine(sf_strerror(m_input.get()))});
    } else if (!hasFailed() && statesItsLength(m_inputInfo.format) && m_inputInfo.frames < SF_COUNT_MAX &&
               m_report.inputFrames < m_inputInfo.frames) {
        fail(cutShort(m_report.inputFrames, m_inputInfo.frames));
    }
    toProcessing.close();
}

void Run::processQueued(OfflineLeveller& leveller, ChunkQueue& fromReading, ChunkQueue& toWriting) {
    std::int64_t inputFramesDone = 0;
    while (Chunk* input = fromReading.filledChunk()) {
        if (auto failure = stopped()) {
            fail(*failure);
            break;
        }
        Chunk* output = toWriting.emptyChunk();
        if (output == nullptr) {
            break;
        }
        float* inputChannels[maxLevelledChannels];
        float* outputChannels[maxLevelledChannels];
        for (std::size_t c = 0; c < input->channels; ++c) {
            inputChannels[c] = input->channel(c);
            outputChannels[c] = output->channel(c);
        }
        const LevelledFrames levelled = leveller.process(inputChannels, outputChannels, input->frames);
        output->first = levelled.first;
        output->frames = levelled.count;
        output->inputFramesDone = inputFramesDone = input->inputFramesDone;
        fromReading.recycle();
        toWriting.push();
    }
    // Only a stream read to its end is played out: after a failure nothing more is written.
    if (!hasFailed()) {
        if (Chunk* output = toWriting.emptyChunk()) {
            float* outputChannels[maxLevelledChannels];
            for (std::size_t c = 0; c < output->channels; ++c) {
                outputChannels[c] = output->channel(c);
            }
            const LevelledFrames levelled = leveller.flush(outputChannels);
            output->first = levelled.first;
            output->frames = levelled.count;
            output->inputFramesDone = inputFramesDone;
            toWriting.push();
        }
    }
    toWriting.close();
}

void Run::writeQueued(ChunkQueue& fromProcessing, std::size_t chunkFrames) {
    std::vector<float> interleaved(chunkFrames * static_cast<std::size_t>(m_inputInfo.channels));
    // Some formats report a huge or no length.
    const bool lengthKnown = m_inputInfo.frames > 0 && m_inputInfo.frames < SF_COUNT_MAX;
    while (Chunk* chunk = fromProcessing.filledChunk()) {
        if (auto failure = stopped()) {
            fail(*failure);
            break;
        }
        const std::size_t frames = chunk->frames;
        const double done = static_cast<double>(chunk->inputFramesDone);
        chunk->copyInterleaved(interleaved.data());
        fromProcessing.recycle();
        if (auto failure = writeOutput(interleaved.data(), frames)) {
            fail(*failure);
            break;
        }
        if (m_progress) {
            m_progress(done / m_inputInfo.samplerate,
                       lengthKnown ? done / static_cast<double>(m_inputInfo.frames) : -1);
        }
    }
}

std::optional<LevelFailure> Run::writeOutput(const float* frames, std::size_t count) {
    if (count == 0) {
        return std::nullopt;
    }
    if (sf_writef_float(m_output.get(), frames, static_cast<sf_count_t>(count)) !=
        static_cast<sf_count_t>(count)) {
        return LevelFailure{exitFailure, "cannot write " + m_options.outputPath + ": " +
                                             oneLine(sf_strerror(m_output.get()))};
    }
    if (m_outputMeter) {
        m_outputMeter->add(frames, count);
    }
    m_report.outputFrames += static_cast<std::int64_t>(count);
    // The disk takes the output as it comes, so that the sync before the rename has little left to do.
    if (m_report.outputFrames - m_outputFramesAtSync >= backgroundSyncFrames) {
        m_replacement.syncInBackground();
        m_outputFramesAtSync = m_report.outputFrames;
    }
    return std::nullopt;
}

std::optional<LevelFailure> Run::stopped() const {
    const int signal = m_stopSignal.load();
    if (signal == 0) {
        return std::nullopt;
    }
    return LevelFailure{exitSignalBase + signal, "interrupted; " + m_options.outputPath + " was not written"};
}

void Run::fail(LevelFailure failure) {
    {
        const std::lock_guard lock(m_failureMutex);
        if (!m_failure) {
            m_failure = std::move(failure);
        }
    }
    for (ChunkQueue* queue : m_queues) {
        queue->cancel();
    }
}

bool Run::hasFailed() {
    const std::lock_guard lock(m_failureMutex);
    return m_failure.has_value();
}

} // namespace

LevelOutcome runLevel(const LevelOptions& options, const std::atomic<int>& stopSignal,
                      const LevelProgress& progress, LevelCompanionFile* companion) {
    return Run(options, stopSignal, progress, companion).execute();
}

} // namespace calmora
