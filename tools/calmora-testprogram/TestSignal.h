#pragma once

#include <cstdint>
#include <vector>

namespace calmora {

// Deterministic synthetic programme material for exercising the leveller: speech-like passages that alternate
// between loud and quiet, with an occasional music-like passage. Equal settings always give identical
// samples.

enum class PassageKind { speech, music };

struct Passage {
    PassageKind kind = PassageKind::speech;
    double seconds = 0;
    float loudnessLUFS = -23; // integrated loudness (EBU R128) of the whole passage
    std::uint64_t seed = 1;
};

struct TestProgramSettings {
    double seconds = 30;
    double sampleRateHz = 48000;
    int channels = 2; // 1 or 2
    std::uint64_t seed = 1;
};

// The passages of a programme, in order. Their lengths add up to at least `seconds`; the last one is cut by
// renderTestProgram() so the programme is exactly `seconds` long.
std::vector<Passage> testProgramPlan(const TestProgramSettings& settings);

// A programme of given passages instead: in their order, over and over until `seconds` (each passage at least
// 0.01 s long). Their own seeds are replaced by ones drawn from `seed`, so a repeat sounds different.
std::vector<Passage> repeatedProgramPlan(const std::vector<Passage>& passages,
                                         const TestProgramSettings& settings);

// One passage, interleaved, normalised to its loudness and faded in and out over a few milliseconds so that
// passages can be butted together without clicks. Mono is the left channel of the stereo rendering.
std::vector<float> renderPassage(const Passage& passage, double sampleRateHz, int channels);

// The whole programme, interleaved: round(seconds · sampleRateHz) frames, of testProgramPlan() or of `plan`.
std::vector<float> renderTestProgram(const TestProgramSettings& settings);
std::vector<float> renderTestProgram(const TestProgramSettings& settings, const std::vector<Passage>& plan);

} // namespace calmora
