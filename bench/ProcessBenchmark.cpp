// Throughput of the leveller's process() alone, as a live callback drives it: 512-frame blocks, two mono
// buffers or one interleaved buffer of two, six or eight channels. "realtime" is how many seconds of audio
// one second of one core processes. The reference leveller (a plain frame-by-frame implementation with the C
// library's transcendentals) runs on the same input as the peer. After the table, a summary from the same
// run: each benchmark's best rate in frames per CPU second and in core cycles per frame (from a clock
// measured on the spot, so that figures from different machines compare), and process() against the
// reference.

#include "RealtimeDSP.h"
#include "ReferenceLeveller.h"
#include "SoundProfiles.h"
#include "TestSignals.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>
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

// One interleaved buffer of `channels` channels in the standard order, as a surround output's filter port
// gives it; each channel a different programme, so no two lanes compute the same values.
void processChannels(benchmark::State& state) {
    const double rate = 48000;
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const testing::Stereo program = benchmarkProgram(rate);
    const std::size_t frames = program.frames();
    std::vector<float> input(channels * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Channel c plays the programme c · 997 frames later, alternating its two sides.
            const std::size_t source = (i + c * 997) % frames;
            input[channels * i + c] = (c % 2 == 0 ? program.left : program.right)[source];
        }
    }
    std::vector<float> output(channels * blockFrames);
    auto dsp = RealtimeDSP::create(benchmarkProfile(), rate, ChannelLayout::standard(channels));
    dsp->update(benchmarkProfile(), false);
    const std::size_t blocks = frames / blockFrames;
    std::size_t b = 0;
    for (auto _ : state) {
        AudioBuffer in{channels, channels * blockFrames * 4, input.data() + channels * b * blockFrames};
        AudioBuffer out{channels, channels * blockFrames * 4, output.data()};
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
BENCHMARK(processChannels)->Arg(2)->Arg(6)->Arg(8);
BENCHMARK(processSilenceAfterLoudAudio);
BENCHMARK(referenceNonInterleaved)->Arg(48000);
BENCHMARK(referenceSilenceAfterLoudAudio);

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Core cycles per CPU second, measured rather than read from /proc/cpuinfo (which gives a nominal or stale
// figure, and on virtual machines often the host's base clock): an integer addition of two registers that
// depends on the one before completes in one cycle on the x86-64 and AArch64 cores we build for, so a long
// chain of them counts cycles at whatever clock the core runs now, boost included. Best of a few tries, so an
// interruption does not count. Zero where the architecture is not known.
double measuredClockHz() {
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr std::uint64_t rounds = 2'000'000;
    constexpr std::uint64_t additionsPerRound = 100;
    // A register operand whose value the core cannot know in advance: some cores fold additions of a
    // constant in the renamer, so a chain of those would not take a cycle each.
    volatile std::uint64_t unknownStep = 1;
    const std::uint64_t step = unknownStep;
    double best = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint64_t value = 0;
        const double start = threadSeconds();
        for (std::uint64_t round = 0; round < rounds; ++round) {
#if defined(__x86_64__)
            asm volatile(".rept 100\n\taddq %1, %0\n\t.endr" : "+r"(value) : "r"(step));
#else
            asm volatile(".rept 100\n\tadd %0, %0, %1\n\t.endr" : "+r"(value) : "r"(step));
#endif
        }
        const double seconds = threadSeconds() - start;
        benchmark::DoNotOptimize(value);
        if (seconds > 0) {
            best = std::max(best, static_cast<double>(rounds * additionsPerRound) / seconds);
        }
    }
    return best;
#else
    return 0;
#endif
}

// The console table as usual, and each benchmark's best frames per second over its repetitions.
class BestRateReporter : public benchmark::ConsoleReporter {
public:
    // Colour on a terminal only, as the library's own main does by default.
    BestRateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("frames/s");
            if (run.run_type != Run::RT_Iteration || run.error_occurred || rate == run.counters.end()) {
                continue;
            }
            const std::string name = run.benchmark_name();
            if (m_best.find(name) == m_best.end()) {
                m_order.push_back(name);
            }
            m_best[name] = std::max(m_best[name], rate->second.value);
        }
    }

    void printSummary(double clockHz) const {
        if (m_order.empty()) {
            return;
        }
        if (clockHz > 0) {
            std::printf(
                "\nBest of each benchmark, per CPU second; cycles at the measured clock of %.3f GHz\n",
                clockHz / 1e9);
        } else {
            std::printf(
                "\nBest of each benchmark, per CPU second; no clock measurement on this architecture\n");
        }
        std::printf("%-36s %14s %14s\n", "benchmark", "M frames/s", "cycles/frame");
        for (const std::string& name : m_order) {
            const double rate = m_best.at(name);
            if (clockHz > 0) {
                std::printf("%-36s %14.2f %14.1f\n", name.c_str(), rate / 1e6, clockHz / rate);
            } else {
                std::printf("%-36s %14.2f %14s\n", name.c_str(), rate / 1e6, "-");
            }
        }
        printRatio("processNonInterleaved/48000", "referenceNonInterleaved/48000", "48 kHz programme");
        printRatio("processSilenceAfterLoudAudio", "referenceSilenceAfterLoudAudio",
                   "silence after loud audio");
    }

private:
    void printRatio(const std::string& ours, const std::string& reference, const char* what) const {
        const auto oursRate = m_best.find(ours);
        const auto referenceRate = m_best.find(reference);
        if (oursRate != m_best.end() && referenceRate != m_best.end() && referenceRate->second > 0) {
            std::printf("process() against the frame-by-frame reference, %s: %.1fx the frames per second\n",
                        what, oursRate->second / referenceRate->second);
        }
    }

    std::vector<std::string> m_order;
    std::map<std::string, double> m_best;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    BestRateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printSummary(measuredClockHz());
    return 0;
}
