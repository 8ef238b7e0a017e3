/*
 * Runs command-line programs for tests and captures what they print, and writes, reads and
 * measures the sound files they work on. startProgram() points a child's stdout and stderr at two
 * files named after the scratch folder, and finishProgram() waits for the child and reads those
 * files back, so both calls need the same TemporaryFolder, alive in between. The sound helpers
 * move interleaved floats between a Sound and libsndfile, and integratedLoudness() hands them to
 * libebur128. A failed spawn or wait, a file that will not open or a short transfer is recorded as
 * a non-fatal googletest failure, and the caller gets -1, a default ProcessResult or false back.
 */
#include "ToolTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ebur128.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sndfile.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace calmora::testing {
namespace {

std::string readText(const std::string& path) {
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Where a child's output goes; inside the scratch folder's parent so that the folder lists only what the
// program under test made.
std::string outputFile(const TemporaryFolder& scratch, const char* name) {
    // The folder /tmp/calmora-tools-Ab12Cd and the name "out" give /tmp/calmora-tools-Ab12Cd.out,
    // which is as unique as the folder's own name.
    return scratch.path() + "." + name;
}

} // namespace

TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/calmora-tools-XXXXXX";
    // mkdtemp() replaces the six X in place, so the pattern has to be a writable string, and
    // afterwards it is the folder's path.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
    }
    m_path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // The overloads that take an error code report a failed removal there instead of throwing out
    // of the destructor. An output file that does not exist, because no program was started, is no
    // error.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
    std::filesystem::remove(outputFile(*this, "out"), ignored);
    std::filesystem::remove(outputFile(*this, "err"), ignored);
}

std::vector<std::string> TemporaryFolder::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order; sorted, the list can be compared with a literal one.
    std::sort(names.begin(), names.end());
    return names;
}

int startProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const TemporaryFolder& scratch) {
    // argv needs writable, null-terminated strings that live until the spawn. The list is filled
    // before the first pointer is taken, because growing it later could move the strings.
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input gets end of file at once instead of waiting on the test
    // runner's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_TRUNC drops what an earlier program left when a scratch folder is used twice, so a result
    // holds the output of one run.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile(scratch, "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, outputFile(scratch, "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t processId = -1;
    // posix_spawn() returns the error number itself rather than setting errno, and it does not
    // search PATH, so program has to be a path.
    const int error = posix_spawn(&processId, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
        return -1;
    }
    return processId;
}

ProcessResult finishProgram(int processId, const TemporaryFolder& scratch) {
    ProcessResult result;
    int status = 0;
    // The -1 of a failed start has to stop here: waitpid() takes -1 to mean any child and could
    // collect a different one. It also lets runProgram() pass the id on unchecked.
    if (processId < 0 || waitpid(processId, &status, 0) != processId) {
        ADD_FAILURE() << "cannot wait for process " << processId;
        return result;
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    // Read after the wait, when the child has ended and written all it is going to write.
    result.out = readText(outputFile(scratch, "out"));
    result.err = readText(outputFile(scratch, "err"));
    return result;
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const TemporaryFolder& scratch) {
    return finishProgram(startProgram(program, arguments, scratch), scratch);
}

bool writeSound(const std::string& path, const Sound& sound) {
    SF_INFO info{};
    info.channels = sound.channels;
    info.samplerate = sound.sampleRateHz;
    info.format = sound.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot write " << path << ": " << sf_strerror(nullptr);
        return false;
    }
    const auto frames = static_cast<sf_count_t>(sound.frames());
    // libsndfile counts frames here, not samples: 960 stereo samples are 480 frames.
    const bool written = sf_writef_float(file, sound.samples.data(), frames) == frames;
    sf_close(file);
    if (!written) {
        ADD_FAILURE() << "short write to " << path;
    }
    return written;
}

bool readSound(const std::string& path, Sound& sound) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return false;
    }
    sound.channels = info.channels;
    sound.sampleRateHz = info.samplerate;
    sound.format = info.format;
    sound.samples.assign(static_cast<std::size_t>(info.frames * info.channels), 0.0f);
    const bool read = sf_readf_float(file, sound.samples.data(), info.frames) == info.frames;
    sf_close(file);
    if (!read) {
        ADD_FAILURE() << "short read from " << path;
    }
    return read;
}

std::string soundFileBytes(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return bytes;
    }
    auto littleEndian32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t index = 0; index < 4; ++index) {
            // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended
            // over the higher bytes.
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + index])) << (8 * index);
        }
        return value;
    };
    // Chunks: four-letter id, little-endian size, data padded to an even length. PEAK's data starts with
    // a version, then the time stamp.
    for (std::size_t chunk = 12; chunk + 8 <= bytes.size();) {
        const std::uint32_t size = littleEndian32(chunk + 4);
        // Counted from the chunk's start, the id is at 0, the size at 4, the version at 8 and the
        // time stamp at 12 to 15, hence the 16 bytes that must be present.
        if (bytes.compare(chunk, 4, "PEAK") == 0 && size >= 8 && chunk + 16 <= bytes.size()) {
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(chunk + 12), 4, '\0');
        }
        // The size leaves out the 8 header bytes and the padding: a chunk of size 5 takes 8 + 5 +
        // 1 = 14 bytes.
        chunk += 8 + size + (size & 1);
    }
    return bytes;
}

double integratedLoudness(const Sound& sound) {
    return integratedLoudness(sound, {});
}

double integratedLoudness(const Sound& sound, const std::vector<int>& channelMap) {
    ebur128_state* state = ebur128_init(static_cast<unsigned>(sound.channels),
                                        static_cast<unsigned long>(sound.sampleRateHz), EBUR128_MODE_I);
    // Stays NaN when no state can be created; NaN compares false with every number, so a test's
    // range check then fails.
    double loudness = NAN;
    for (std::size_t c = 0; state != nullptr && c < channelMap.size(); ++c) {
        ebur128_set_channel(state, static_cast<unsigned>(c), channelMap[c]);
    }
    if (state != nullptr) {
        ebur128_add_frames_float(state, sound.samples.data(), sound.frames());
        ebur128_loudness_global(state, &loudness);
        ebur128_destroy(&state);
    }
    return loudness;
}

} // namespace calmora::testing
