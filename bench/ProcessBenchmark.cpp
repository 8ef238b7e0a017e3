// Throughput of the leveller's process() alone, as a live callback drives it: 512-frame blocks, two mono
// buffers or one interleaved stereo buffer. "realtime" is how many seconds of audio one second of one core
// processes. The reference leveller (a plain frame-by-frame implementation with the C library's
// transcendentals) runs on the same input as the peer.

#include "RealtimeDSP.h"
#include "ReferenceLeveller.h"
#include "SoundProfiles.h"
#include "TestSignals.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using namespace calmora;

constexpr std::uint32_t blockFrames = 512;

// Ten seconds that keep every stage busy: loud and quiet passages, compressor and limiter at work.
testing::Stereo benchmarkProgram(double rate) {
    testing::Stereo s = testing::noise(rate, 2, 0.05f, 1);
    s.append(testing::sine(rate, 2, 440, 0.7f));
    s.append(testing::noise(rate, 2, 0.9f, 2));
    s.append(testing::noise(rate, 2, 0.01f, 3));
    s.append(testing::square(rate, 2, 150, 0.8f));
    return s;
}

DSPProfile benchmarkProfile() {
    DeviceProfile device = DeviceProfile::makeDefault("bench", "Bench");
    device.mode = SoundMode::dialogue;
    device.intensity = 0.7;
    device.dialogueClarity = 0.5;
    return dspProfile(device);
}

void setCounters(benchmark::State& state, double rate) {
    const double frames = static_cast<double>(state.iterations()) * blockFrames;
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["realtime"] = benchmark::Counter(frames / rate, benchmark::Counter::kIsRate);
}

void processNonInterleaved(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    testing::Stereo input = benchmarkProgram(rate);
    std::vector<float> outL(blockFrames), outR(blockFrames);
    auto dsp = RealtimeDSP::create(benchmarkProfile(), rate);
    dsp->update(benchmarkProfile(), false);
    const std::size_t blocks = input.frames() / blockFrames;
    std::size_t b = 0;
    for (auto _ : state) {
        testing::TwoMonoBuffers in(input.left.data() + b * blockFrames, input.right.data() + b * blockFrames,
                                   blockFrames);
        testing::TwoMonoBuffers out(outL.data(), outR.data(), blockFrames);
        dsp->process(in.list, out.list);
        benchmark::DoNotOptimize(outL.data());
        b = b + 1 == blocks ? 0 : b + 1;
    }
    setCounters(state, rate);
}

void processInterleaved(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const testing::Stereo program = benchmarkProgram(rate);
    std::vector<float> input(2 * program.frames());
    for (std::size_t i = 0; i < program.frames(); ++i) {
        input[2 * i] = program.left[i];
        input[2 * i + 1] = program.right[i];
    }
    std::vector<float> output(2 * blockFrames);
    auto dsp = RealtimeDSP::create(benchmarkProfile(), rate);
    dsp->update(benchmarkProfile(), false);
    const std::size_t blocks = program.frames() / blockFrames;
    std::size_t b = 0;
    for (auto _ : state) {
        AudioBuffer in{2, 2 * blockFrames * 4, input.data() + 2 * b * blockFrames};
        AudioBuffer out{2, 2 * blockFrames * 4, output.data()};
        AudioBufferList inList{1, &in};
        AudioBufferList outList{1, &out};
        dsp->process(inList, outList);
        benchmark::DoNotOptimize(output.data());
        b = b + 1 == blocks ? 0 : b + 1;
    }
    setCounters(state, rate);
}

// Silence after loud audio: every filter state and gain decays through the denormal range. Runs as fast as
// the steady case only because process() flushes denormals.
void processSilenceAfterLoudAudio(benchmark::State& state) {
    const double rate = 48000;
    auto dsp = RealtimeDSP::create(benchmarkProfile(), rate);
    dsp->update(benchmarkProfile(), false);
    testing::runInBlocks(*dsp, testing::noise(rate, 2, 0.9f, 4));
    std::vector<float> silenceL(blockFrames, 0.0f), silenceR(blockFrames, 0.0f), outL(blockFrames),
        outR(blockFrames);
    for (auto _ : state) {
        testing::TwoMonoBuffers in(silenceL.data(), silenceR.data(), blockFrames);
        testing::TwoMonoBuffers out(outL.data(), outR.data(), blockFrames);
        dsp->process(in.list, out.list);
        benchmark::DoNotOptimize(outL.data());
    }
    setCounters(state, rate);
}

void referenceNonInterleaved(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const testing::Stereo input = benchmarkProgram(rate);
    std::vector<float> outL(blockFrames), outR(blockFrames);
    testing::ReferenceLeveller reference(benchmarkProfile(), rate);
    const std::size_t blocks = input.frames() / blockFrames;
    std::size_t b = 0;
    for (auto _ : state) {
        reference.process(input.left.data() + b * blockFrames, input.right.data() + b * blockFrames,
                          outL.data(), outR.data(), blockFrames);
        reference.originalWaveform.clear(); // keep the peer's pair log from growing without bound
        reference.processedWaveform.clear();
        benchmark::DoNotOptimize(outL.data());
        b = b + 1 == blocks ? 0 : b + 1;
    }
    setCounters(state, rate);
}

// The same tail through the reference, which does not flush denormals.
void referenceSilenceAfterLoudAudio(benchmark::State& state) {
    const double rate = 48000;
    testing::ReferenceLeveller reference(benchmarkProfile(), rate);
    const testing::Stereo loud = testing::noise(rate, 2, 0.9f, 4);
    std::vector<float> outL(loud.frames()), outR(loud.frames());
    reference.process(loud.left.data(), loud.right.data(), outL.data(), outR.data(),
                      static_cast<std::uint32_t>(loud.frames()));
    std::vector<float> silence(blockFrames, 0.0f);
    for (auto _ : state) {
        reference.process(silence.data(), silence.data(), outL.data(), outR.data(), blockFrames);
        reference.originalWaveform.clear();
        reference.processedWaveform.clear();
        benchmark::DoNotOptimize(outL.data());
    }
    setCounters(state, rate);
}

BENCHMARK(processNonInterleaved)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(processInterleaved)->Arg(44100)->Arg(48000)->Arg(96000);
BENCHMARK(processSilenceAfterLoudAudio);
BENCHMARK(referenceNonInterleaved)->Arg(48000);
BENCHMARK(referenceSilenceAfterLoudAudio);

} // namespace

BENCHMARK_MAIN();
