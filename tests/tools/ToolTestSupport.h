#pragma once

#include <string>
#include <vector>

namespace calmora::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Names of the entries, sorted; hidden ones included.
    std::vector<std::string> entries() const;

private:
    std::string m_path;
};

struct ProcessResult {
    int exitStatus = -1; // −1 when the process did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Starts a program with the arguments; its stdout and stderr go to files in `scratch` (not pipes, so a
// chatty child cannot block). Returns its process id.
int startProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const TemporaryFolder& scratch);
ProcessResult finishProgram(int processId, const TemporaryFolder& scratch);
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const TemporaryFolder& scratch);

struct Sound {
    int channels = 0;
    int sampleRateHz = 0;
    int format = 0;             // libsndfile's major | subtype
    std::vector<float> samples; // interleaved
    std::size_t frames() const {
        return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
    }
};

// Fails the current test (and returns false) when the file cannot be written or read.
bool writeSound(const std::string& path, const Sound& sound);
bool readSound(const std::string& path, Sound& sound);

// The file's bytes, with the time stamp in a WAV file's PEAK chunk zeroed: libsndfile writes the current
// time there, so two runs that write the same samples a second apart differ in it. Empty when the file
// cannot be read.
std::string soundFileBytes(const std::string& path);

// EBU R128 integrated loudness; −inf for silence.
double integratedLoudness(const Sound& sound);
// With libebur128's channel of each channel of the sound (EBUR128_LEFT …); the library's default map where
// the list ends.
double integratedLoudness(const Sound& sound, const std::vector<int>& channelMap);

} // namespace calmora::testing
