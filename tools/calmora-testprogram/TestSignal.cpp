/*
 * Makes a synthetic sound programme of speech-like and music-like passages at set loudness levels,
 * repeatable from a seed. A plan is drawn first: a list of passages, each with a kind, a length, a
 * loudness target and a seed of its own. Each passage is then rendered by itself, brought to its
 * target, faded at both ends and appended until the wanted length is filled. One random generator
 * is handed by reference through the code that renders a passage, so the order of draws is part of
 * the result: an added or moved draw changes what is drawn after it.
 */
#include "TestSignal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <ebur128.h>
#include <memory>
#include <numbers>

namespace calmora {
namespace {

constexpr double twoPi = 2 * std::numbers::pi;

// splitmix64: a fixed, documented sequence on every platform, unlike the standard distributions, whose output
// is implementation-defined.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}

    // The state moves by a fixed odd step, and the shifts and multiplications then scramble a copy
    // of it, so that even neighbouring seeds give unrelated values.
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // [0, 1)
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // Both ends are included: integer(3, 8) scales the draw to 0 up to just under 6, cuts it to
    // 0..5 and returns 3..8.
    int integer(int low, int high) { return low + static_cast<int>(uniform() * (high - low + 1)); }
    float noise() { return static_cast<float>(uniform() * 2 - 1); }

private:
    std::uint64_t m_state;
};

// Band-pass with 0 dB gain at its centre (b1 = 0, b2 = −b0), transposed direct form II.
class Resonator {
public:
    // Sets only the coefficients and keeps the filter's memory, so a running filter can be retuned
    // without a break in its output.
    void tune(double centreHz, double bandwidthHz, double sampleRateHz) {
        // Keeps the centre below half the sample rate, where the filter would stop working: at
        // 8000 Hz a centre of 8000 Hz becomes 3600 Hz.
        const double w0 = twoPi * std::min(centreHz, 0.45 * sampleRateHz) / sampleRateHz;
        const double alpha = std::sin(w0) * bandwidthHz / (2 * centreHz);
        const double a0 = 1 + alpha;
        m_b0 = static_cast<float>(alpha / a0);
        m_a1 = static_cast<float>(-2 * std::cos(w0) / a0);
        m_a2 = static_cast<float>((1 - alpha) / a0);
    }
    float process(float x) {
        // The order matters: the output needs the old m_z1, and the new m_z1 needs the old m_z2,
        // so m_z2 is updated last.
        const float y = m_b0 * x + m_z1;
        m_z1 = -m_a1 * y + m_z2;
        m_z2 = -m_b0 * x - m_a2 * y;
        return y;
    }

private:
    float m_b0 = 0, m_a1 = 0, m_a2 = 0, m_z1 = 0, m_z2 = 0;
};

// Raised-cosine rise over `rise` frames and fall over `fall` frames within a segment of `length` frames.
float segmentEnvelope(std::size_t index, std::size_t length, std::size_t rise, std::size_t fall) {
    // Maps 0 to 0, 0.5 to 0.5 and 1 to 1, with a flat slope at both ends.
    auto ramp = [](double x) { return static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * x)); };
    // With a rise of 0 this is never true, so there is no division by zero; the same holds for a
    // fall of 0 below.
    if (index < rise) {
        return ramp(static_cast<double>(index) / static_cast<double>(rise));
    }
    // Needs index < length, as the subtraction is unsigned. The last frame has left = 1, so the
    // fall ends just above zero.
    const std::size_t left = length - index;
    if (left < fall) {
        return ramp(static_cast<double>(left) / static_cast<double>(fall));
    }
    return 1;
}

// Centre frequencies in Hz for the three formant resonators.
struct Vowel {
    double f1, f2, f3;
};

constexpr std::array<Vowel, 6> vowels{{
    {730, 1090, 2440}, // a
    {270, 2290, 3010}, // i
    {300, 870, 2240},  // u
    {530, 1840, 2480}, // e
    {570, 840, 2410},  // o
    {660, 1720, 2410}, // ae
}};

// A talker: a band-limited sawtooth at a gliding pitch through three formant resonators for voiced
// syllables, filtered noise for consonant bursts.
class SpeechVoice {
public:
    SpeechVoice(Random& random, double sampleRateHz) : m_random(random), m_rateHz(sampleRateHz) {}

    // Adds the talker to `out`, which must be zeroed beforehand if nothing else is to be heard.
    // The position may run past the end; the loops check it before they write.
    void render(std::vector<float>& out) {
        std::size_t position = framesOf(m_random.uniform(0.05, 0.3));
        while (position < out.size()) {
            position = renderPhrase(out, position);
            position += framesOf(m_random.uniform(0.15, 0.6));
        }
    }

private:
    std::size_t framesOf(double seconds) const { return static_cast<std::size_t>(seconds * m_rateHz); }

    // Returns the position after the last syllable and its gap, which can lie beyond the end of
    // `out`.
    std::size_t renderPhrase(std::vector<float>& out, std::size_t position) {
        const int syllables = m_random.integer(3, 8);
        const double phrasePitchHz = m_random.uniform(120, 200);
        for (int index = 0; index < syllables && position < out.size(); ++index) {
            // Pitch falls over the phrase, as in a declarative sentence.
            const double declination = 1.0 - 0.15 * index / syllables;
            // The clamp keeps the talker within 100 to 220 Hz. A phrase at 120 Hz with a
            // declination of 0.875 and a draw of 0.9 would give 94.5 Hz and is raised to 100.
            const double startHz =
                std::clamp(phrasePitchHz * declination * m_random.uniform(0.9, 1.12), 100.0, 220.0);
            const double endHz = std::clamp(startHz * m_random.uniform(0.85, 1.15), 100.0, 220.0);
            const float stress = static_cast<float>(m_random.uniform(0.55, 1.0));
            // About half of the syllables open with a consonant burst; the vowel follows it
            // directly.
            if (m_random.uniform() < 0.5) {
                position = renderBurst(out, position, framesOf(m_random.uniform(0.03, 0.08)), stress);
            }
            position =
                renderVoiced(out, position, framesOf(m_random.uniform(0.12, 0.28)), startHz, endHz, stress);
            position += framesOf(m_random.uniform(0.02, 0.06));
        }
        return position;
    }

    std::size_t renderVoiced(std::vector<float>& out, std::size_t position, std::size_t length,
                             double startHz, double endHz, float stress) {
        // The previous syllable's vowel, kept across pauses and phrases.
        const Vowel from = m_vowel;
        const Vowel to = vowels[static_cast<std::size_t>(m_random.integer(0, vowels.size() - 1))];
        const std::size_t end = std::min(out.size(), position + length);
        const std::size_t rise = framesOf(0.03);
        const std::size_t fall = framesOf(0.05);
        // Retuning takes a sine and a cosine per resonator, so it is done only every 32 frames,
        // about 0.7 ms at 48 kHz.
        constexpr std::size_t retuneFrames = 32;
        for (std::size_t n = position; n < end; ++n) {
            const std::size_t index = n - position;
            // Measured against the full length, not the clipped end, so a syllable cut off by the
            // end of the buffer sounds the same up to the cut.
            const double progress = static_cast<double>(index) / static_cast<double>(length);
            if (index % retuneFrames == 0) {
                // The formants glide from the previous vowel, like a diphthong, over the first half.
                const double glide = std::min(1.0, 2 * progress);
                m_formant1.tune(from.f1 + (to.f1 - from.f1) * glide, 90, m_rateHz);
                m_formant2.tune(from.f2 + (to.f2 - from.f2) * glide, 110, m_rateHz);
                m_formant3.tune(from.f3 + (to.f3 - from.f3) * glide, 170, m_rateHz);
            }
            // The step is the share of a pitch period that passes in one frame. It stays far below
            // 1 at audio rates, so one subtraction is enough to wrap the phase.
            const double step = (startHz + (endHz - startHz) * progress) / m_rateHz;
            m_phase += step;
            if (m_phase >= 1) {
                m_phase -= 1;
            }
            // The plain sawtooth runs from −1 to 1; the correction only acts within one step of
            // its jump.
            const float source = static_cast<float>(2 * m_phase - 1 - polyBlep(m_phase, step));
            const float voiced = m_formant1.process(source) + 0.6f * m_formant2.process(source) +
                                 0.3f * m_formant3.process(source);
            out[n] += voiced * stress * segmentEnvelope(index, length, rise, fall);
        }
        m_vowel = to;
        // Returns the full length even when the buffer ended earlier, which lets the callers'
        // loops stop.
        return position + length;
    }

    std::size_t renderBurst(std::vector<float>& out, std::size_t position, std::size_t length, float stress) {
        m_hiss.tune(m_random.uniform(2500, 6000), 2500, m_rateHz);
        const float level = 0.5f * stress;
        const std::size_t end = std::min(out.size(), position + length);
        // A quick attack of 5 ms, then a fall over all the rest. A 30 ms burst at 48 kHz rises for
        // about 240 frames and falls for about 1200. Bursts last at least 30 ms, so length − rise
        // stays positive.
        const std::size_t rise = framesOf(0.005);
        for (std::size_t n = position; n < end; ++n) {
            const std::size_t index = n - position;
            out[n] += level * m_hiss.process(m_random.noise()) *
                      segmentEnvelope(index, length, rise, length - rise);
        }
        return position + length;
    }

    // Removes most of the aliasing a naive sawtooth would fold back at the discontinuity.
    static double polyBlep(double phase, double step) {
        // Just after the jump this equals −(1 − t)², from −1 to 0. At phase 0 the sawtooth's −1
        // minus −1 gives 0.
        if (phase < step) {
            const double t = phase / step;
            return t + t - t * t - 1;
        }
        // Just before the jump this equals (1 + t)², rising from 0 to 1. Near phase 1 the
        // sawtooth's 1 minus 1 gives 0, so both sides meet there instead of leaping from 1 to −1.
        if (phase > 1 - step) {
            const double t = (phase - 1) / step;
            return t * t + t + t + 1;
        }
        return 0;
    }

    Random& m_random;
    double m_rateHz;
    double m_phase = 0;
    Vowel m_vowel = vowels[0];
    Resonator m_formant1, m_formant2, m_formant3, m_hiss;
};

// Speech with a little room noise, the right channel slightly later and at another level than the left.
void renderSpeechPassage(Random& random, double sampleRateHz, std::vector<float>& left,
                         std::vector<float>& right) {
    // One mono talker feeds both channels; it starts at zero because the voice adds to what is
    // there.
    std::vector<float> dry(left.size(), 0.0f);
    SpeechVoice(random, sampleRateHz).render(dry);
    // At most 0.6 ms, which is up to 28 frames at 48 kHz.
    const auto delayFrames = static_cast<std::size_t>(random.uniform(0, 0.0006) * sampleRateHz);
    const float gainL = static_cast<float>(random.uniform(0.85, 1.0));
    const float gainR = static_cast<float>(random.uniform(0.85, 1.0));
    constexpr float roomLevel = 0.0005f;
    for (std::size_t n = 0; n < dry.size(); ++n) {
        left[n] = gainL * dry[n] + roomLevel * random.noise();
        // The first frames have no delayed sample yet; without the test the unsigned index would
        // wrap. The noise is drawn anew for each channel, so it differs between left and right.
        right[n] = (n >= delayFrames ? gainR * dry[n - delayFrames] : 0.0f) + roomLevel * random.noise();
    }
}

// Plucked chords over a bass line with a ticking hi-hat, at 120 beats per minute.
void renderMusicPassage(Random& random, double sampleRateHz, std::vector<float>& left,
                        std::vector<float>& right) {
    // Each note is a unit phasor turned by a fixed rotation per frame: sin and cos of the phase without a
    // libm call, from which the second and third harmonics follow by the multiple-angle formulas.
    struct Note {
        // An amplitude of 0 keeps a note silent until start() is called.
        double cosine = 1, sine = 0, stepCosine = 1, stepSine = 0;
        float amplitude = 0, decay = 1, pan = 0.5f;

        // Replaces the whole note. The values in braces follow the order in which the fields are
        // declared.
        void start(double hz, double rateHz, float level, float decayPerFrame, float position) {
            const double step = twoPi * hz / rateHz;
            *this = {1, 0, std::cos(step), std::sin(step), level, decayPerFrame, position};
        }
    };
    // Semitones above or below the root, three voices to a chord.
    constexpr std::array<std::array<int, 3>, 4> progression{{{0, 3, 7}, {-4, 0, 3}, {3, 7, 10}, {-2, 2, 5}}};
    const double rootHz = random.uniform(196, 262);
    const auto beatFrames = static_cast<std::size_t>(0.5 * sampleRateHz);
    // The factor per frame that lets a level fall to 1/e, about 37%, in the given time.
    auto decayPerFrame = [&](double seconds) {
        return static_cast<float>(std::exp(-1 / (seconds * sampleRateHz)));
    };
    std::array<Note, 4> notes{};
    float tick = 0;
    const float tickDecay = decayPerFrame(0.02);
    Resonator tickFilter;
    tickFilter.tune(8000, 4000, sampleRateHz);
    for (std::size_t n = 0; n < left.size(); ++n) {
        // Two ticks per beat, one every quarter of a second.
        if (n % (beatFrames / 2) == 0) {
            tick = 0.15f;
        }
        if (n % beatFrames == 0) {
            const std::size_t beat = n / beatFrames;
            // Each chord lasts four beats, or 2 s, so the progression comes round after 8 s.
            const auto& chord = progression[(beat / 4) % progression.size()];
            for (std::size_t voice = 0; voice < 3; ++voice) {
                // Twelve semitones double the frequency. The three voices are panned to 0.25, 0.5
                // and 0.75, from left to right.
                notes[voice].start(rootHz * std::exp2(chord[voice] / 12.0), sampleRateHz,
                                   static_cast<float>(random.uniform(0.25, 0.35)), decayPerFrame(0.4),
                                   0.25f + 0.25f * static_cast<float>(voice));
            }
            // The bass plays on every other beat, two octaves below the chord's first note: a root
            // of 196 Hz gives 49 Hz.
            if (beat % 2 == 0) {
                notes[3].start(rootHz * std::exp2(chord[0] / 12.0 - 2), sampleRateHz, 0.5f,
                               decayPerFrame(0.6), 0.5f);
            }
        }
        float sumL = 0, sumR = 0;
        for (Note& note : notes) {
            const double s = note.sine;
            const double c = note.cosine;
            // With s and c as sine and cosine of the phase, 2sc is the sine of twice the phase and
            // s(3 − 4s²) that of three times the phase.
            const double harmonics = s + 0.3 * (2 * s * c) + 0.15 * (s * (3 - 4 * s * s));
            const float tone = note.amplitude * static_cast<float>(harmonics);
            sumL += tone * (1 - note.pan);
            sumR += tone * note.pan;
            // Turns the phasor by one step. Both lines use the copies s and c, because the new
            // cosine must not enter into the new sine.
            note.cosine = c * note.stepCosine - s * note.stepSine;
            note.sine = c * note.stepSine + s * note.stepCosine;
            note.amplitude *= note.decay;
        }
        const float hat = tick * tickFilter.process(random.noise());
        tick *= tickDecay;
        left[n] = sumL + hat;
        right[n] = sumR + 0.8f * hat;
    }
}

constexpr float softClipKnee = 0.7f;
constexpr float softClipCeiling = 0.999f;

// Linear up to the knee, then bending toward full scale without reaching it.
float softClip(float x) {
    const float magnitude = std::abs(x);
    if (magnitude <= softClipKnee) {
        return x;
    }
    // The curve leaves the knee with slope 1, so there is no corner: an input of 1.0 comes out at
    // about 0.93. For large inputs tanh rounds to 1, hence the ceiling on the next line.
    const float bent =
        softClipKnee + (1 - softClipKnee) * std::tanh((magnitude - softClipKnee) / (1 - softClipKnee));
    return std::copysign(std::min(bent, softClipCeiling), x);
}

// Integrated loudness of interleaved samples; −inf when everything is below the absolute gate.
double integratedLoudness(const std::vector<float>& interleaved, int channels, double sampleRateHz) {
    struct Deleter {
        // ebur128_destroy() takes the address of the pointer and sets it to null; here that is the
        // deleter's own copy.
        void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
    };
    std::unique_ptr<ebur128_state, Deleter> state(ebur128_init(
        static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRateHz), EBUR128_MODE_I));
    // Stays in place when the meter cannot be created or fed, so the caller sees a failure as it
    // sees silence and applies no gain.
    double loudness = -HUGE_VAL;
    if (state && ebur128_add_frames_float(state.get(), interleaved.data(), interleaved.size() / channels) ==
                     EBUR128_SUCCESS) {
        ebur128_loudness_global(state.get(), &loudness);
    }
    return loudness;
}

} // namespace

std::vector<Passage> testProgramPlan(const TestProgramSettings& settings) {
    Random random(settings.seed);
    std::vector<Passage> plan;
    double total = 0;
    int speechPassages = 0;
    bool loud = true;
    // The last passage usually runs past the wanted length; renderTestProgram() cuts it. A length
    // of zero or less gives an empty plan.
    while (total < settings.seconds) {
        Passage passage;
        // With its own seed a passage renders the same by itself as within the programme.
        passage.seed = random.next();
        // Music follows every third speech passage. The count stays at 3 during the music, so the
        // test of the last kind is what prevents a second one in a row: speech, speech, speech,
        // music, speech and so on.
        const bool musicTurn = speechPassages > 0 && speechPassages % 3 == 0 && !plan.empty() &&
                               plan.back().kind == PassageKind::speech;
        if (musicTurn) {
            passage.kind = PassageKind::music;
            passage.seconds = random.uniform(5, 8);
            passage.loudnessLUFS = static_cast<float>(random.uniform(-26, -18));
        } else {
            passage.kind = PassageKind::speech;
            passage.seconds = random.uniform(8, 15);
            // Speech switches between loud and quiet, starting loud. Music leaves the flag alone,
            // so the contrast carries on across it: loud, quiet, loud, music, quiet.
            passage.loudnessLUFS =
                static_cast<float>(loud ? random.uniform(-16, -14) : random.uniform(-38, -32));
            loud = !loud;
            ++speechPassages;
        }
        total += passage.seconds;
        plan.push_back(passage);
    }
    return plan;
}

// Returns interleaved samples for one or two channels; mono is the left channel alone.
std::vector<float> renderPassage(const Passage& passage, double sampleRateHz, int channels) {
    const auto frames = static_cast<std::size_t>(std::llround(passage.seconds * sampleRateHz));
    std::vector<float> left(frames), right(frames);
    Random random(passage.seed);
    if (passage.kind == PassageKind::speech) {
        renderSpeechPassage(random, sampleRateHz, left, right);
    } else {
        renderMusicPassage(random, sampleRateHz, left, right);
    }

    std::vector<float> interleaved(frames * static_cast<std::size_t>(channels));
    for (std::size_t n = 0; n < frames; ++n) {
        if (channels == 1) {
            interleaved[n] = left[n];
        } else {
            interleaved[2 * n] = left[n];
            interleaved[2 * n + 1] = right[n];
        }
    }

    // Hot passages (mono at −14 LUFS especially) have speech peaks above full scale. Rounding them off softly
    // and making up the loudness converges in a few rounds and keeps the samples in range for integer files.
    constexpr int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        const double measured = integratedLoudness(interleaved, channels, sampleRateHz);
        // Silence has no finite loudness and is left as it is. From the second round on, a result
        // within 0.01 of the target ends the work; its samples have already been through
        // softClip().
        if (!std::isfinite(measured) || (round > 0 && std::abs(passage.loudnessLUFS - measured) < 0.01)) {
            break;
        }
        // A passage at −20 LUFS that should be at −14 needs 6 dB, a factor of about 2.
        const auto gain = static_cast<float>(std::pow(10.0, (passage.loudnessLUFS - measured) / 20));
        float peak = 0;
        for (float& sample : interleaved) {
            sample *= gain;
            peak = std::max(peak, std::abs(sample));
        }
        // When all peaks fit, the plain gain has met the target and nothing needs bending.
        if (peak < softClipCeiling) {
            break;
        }
        for (float& sample : interleaved) {
            sample = softClip(sample);
        }
    }
    // Fades of 10 ms let passages join without a click. Half the length is the limit, so that rise
    // and fall do not overlap in a very short passage. They come after the levelling, which would
    // otherwise measure them too.
    const std::size_t fade = std::min(frames / 2, static_cast<std::size_t>(0.01 * sampleRateHz));
    for (std::size_t n = 0; n < frames; ++n) {
        const float shape = segmentEnvelope(n, frames, fade, fade);
        for (int channel = 0; channel < channels; ++channel) {
            interleaved[n * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] *= shape;
        }
    }
    return interleaved;
}

// Goes through the given passages in order, again and again, keeping their kind, length and
// loudness but drawing new seeds, so that a repeat is not a copy of the same sound.
std::vector<Passage> repeatedProgramPlan(const std::vector<Passage>& passages,
                                         const TestProgramSettings& settings) {
    Random random(settings.seed);
    std::vector<Passage> plan;
    double total = 0;
    while (!passages.empty() && total < settings.seconds) {
        for (const Passage& given : passages) {
            Passage passage = given;
            passage.seed = random.next();
            total += passage.seconds;
            plan.push_back(passage);
            // Stops in mid-list once there is enough: lengths of 10 and 5 s for a programme of 22
            // s give 10, 5, 10.
            if (total >= settings.seconds) {
                break;
            }
        }
    }
    return plan;
}

std::vector<float> renderTestProgram(const TestProgramSettings& settings) {
    return renderTestProgram(settings, testProgramPlan(settings));
}

std::vector<float> renderTestProgram(const TestProgramSettings& settings, const std::vector<Passage>& plan) {
    const auto channels = static_cast<std::size_t>(settings.channels);
    // Rounds to whole frames before multiplying by the channels, so the cut cannot fall inside a
    // frame.
    const auto wanted =
        static_cast<std::size_t>(std::llround(settings.seconds * settings.sampleRateHz)) * channels;
    std::vector<float> program;
    program.reserve(wanted);
    for (const Passage& passage : plan) {
        const std::vector<float> samples = renderPassage(passage, settings.sampleRateHz, settings.channels);
        // Takes only what still fits, so the program does not outgrow `wanted` and the subtraction
        // cannot wrap.
        const std::size_t take = std::min(samples.size(), wanted - program.size());
        program.insert(program.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // A plan shorter than the wanted length is filled up with silence.
    program.resize(wanted, 0.0f);
    return program;
}

} // namespace calmora
