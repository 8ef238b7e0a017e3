/*
 * Turns the report of a finished run into text for people or JSON for programs. Both forms read
 * the same LevelReport and share its derived duration and speed, but the text rounds its numbers
 * and spells out infinities, while the JSON keeps full precision and uses null. Loudness figures
 * appear only when input and output were both measured. The functions return their result and
 * leave printing to the caller.
 */
#include "LevelReport.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace calmora {
namespace {

// The format must take exactly one double and may carry text around it. Results beyond 63
// characters are cut to fit the buffer.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// "-inf" for silence, else one decimal with the unit; a value that rounds to zero is "0.0", never "-0.0" (a
// limiter at rest reports a reduction of −0).
std::string level(double value, const char* unit) {
    if (!std::isfinite(value)) {
        return std::string(value < 0 ? "-inf " : "inf ") + unit;
    }
    std::string text = formatted("%.1f ", value);
    // The comparison follows rounding, so it catches small negatives as well as −0: −0.04 becomes
    // "-0.0 " and leaves as "0.0 ". The space is part of the format and has to be matched too.
    if (text == "-0.0 ") {
        text.erase(0, 1);
    }
    return text + unit;
}

// Adding +0 turns −0 into 0, which JSON readers would otherwise print as "-0.0".
nlohmann::ordered_json number(double value) {
    // A default-constructed JSON value is null, which stands for NaN and both infinities.
    return std::isfinite(value) ? nlohmann::ordered_json(value + 0.0) : nlohmann::ordered_json();
}

// A braced list of pairs that each start with a string becomes a JSON object; reportJson() merges
// this one into its input and output objects.
nlohmann::ordered_json measurementJson(const LoudnessMeasurement& measurement) {
    return {{"integratedLUFS", number(measurement.integratedLUFS)},
            {"loudnessRangeLU", number(measurement.loudnessRangeLU)},
            {"truePeakDBTP", number(measurement.truePeakDBTP)},
            {"largestShortTermStepLU", number(measurement.largestShortTermStepLU)}};
}

// Fills on the right and counts bytes. Text that already reaches the width is returned whole with
// no gap after it, so a column must be wider than its longest entry.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

} // namespace

std::string levelledChannelsText(int channels) {
    if (channels == 1) {
        return "Levelled 1 channel";
    }
    return "Levelled " + std::to_string(channels) + " channels with one gain";
}

double LevelReport::durationSeconds() const {
    // The cast keeps fractions of a second: 72000 frames at 48000 Hz give 1.5 s. A report without
    // a sample rate yields 0 instead of a division by zero.
    return sampleRateHz > 0 ? static_cast<double>(inputFrames) / sampleRateHz : 0.0;
}

double LevelReport::realtimeFactor() const {
    // A 60 s file processed in 0.5 s gives 120. The run's clock also covers reading, measuring and
    // writing, so this is the speed of the whole pipeline and not of the processor alone.
    return processingSeconds > 0 ? durationSeconds() / processingSeconds : 0.0;
}

std::string reportText(const LevelReport& report) {
    const LevelOptions& options = report.options;
    const DeviceProfile& profile = options.profile;
    std::string text = options.inputPath + " -> " + options.outputPath + "\n";
    text += levelledChannelsText(report.channels) + "\n";
    text += "Settings: " + std::string(rawValue(profile.mode)) +
            formatted(", intensity %.2f", profile.intensity) +
            formatted(", clarity %.2f", profile.dialogueClarity) +
            formatted(", volume %.2f", profile.volume) + (profile.muted ? ", muted" : "") +
            (options.bypass ? ", bypassed" : "") + ", block " + std::to_string(options.blockFrames) +
            " frames, delay of " + std::to_string(report.latencyFrames) + " frames " +
            (options.keepDelay ? "kept" : "compensated") + "\n";
    // Without measurements the whole table is left out, header included.
    if (report.input && report.output) {
        // The label column must hold "Integrated loudness" (19 characters), and the value column
        // entries such as "-23.0 LUFS" (10). The output column comes last and needs no padding.
        constexpr std::size_t labelWidth = 22, columnWidth = 14;
        text += padded("", labelWidth) + padded("input", columnWidth) + "output\n";
        auto row = [&](const char* label, double in, double out, const char* unit) {
            text +=
                padded(label, labelWidth) + padded(level(in, unit), columnWidth) + level(out, unit) + "\n";
        };
        row("Integrated loudness", report.input->integratedLUFS, report.output->integratedLUFS, "LUFS");
        row("Loudness range", report.input->loudnessRangeLU, report.output->loudnessRangeLU, "LU");
        row("True peak", report.input->truePeakDBTP, report.output->truePeakDBTP, "dBTP");
        row("Largest 3 s step", report.input->largestShortTermStepLU, report.output->largestShortTermStepLU,
            "LU");
    }
    // These values come from the processor itself, so they are printed even when measuring is off.
    const DSPMeterSnapshot& meters = report.meters;
    text += "Processor at the end: level change " + level(meters.levelChangeDB, "dB") + ", limiter " +
            level(meters.limiterReductionDB, "dB") + ", input " + level(meters.inputLoudnessLUFS, "LUFS") +
            ", output " + level(meters.outputLoudnessLUFS, "LUFS") + "\n";
    // Three decimals keep short runs readable: 0.004 s would show as 0.00 with two.
    text += formatted("Duration %.2f s, ", report.durationSeconds()) +
            formatted("processed in %.3f s", report.processingSeconds) +
            formatted(" (%.1fx realtime)\n", report.realtimeFactor());
    return text;
}

nlohmann::ordered_json reportJson(const LevelReport& report) {
    const LevelOptions& options = report.options;
    const DeviceProfile& profile = options.profile;
    // Input and output are built apart from the result so that the measurements can be merged into
    // them first. The ordered type keeps keys in the order written here.
    nlohmann::ordered_json input = {{"path", options.inputPath},
                                    {"sampleRateHz", report.sampleRateHz},
                                    {"channels", report.channels},
                                    {"frames", report.inputFrames}};
    nlohmann::ordered_json output = {{"path", options.outputPath}, {"frames", report.outputFrames}};
    // With measuring off the loudness keys are missing altogether, whereas a measured value that
    // is not finite is present as null. Readers can thus tell "not measured" from "silent".
    if (report.input && report.output) {
        input.update(measurementJson(*report.input));
        output.update(measurementJson(*report.output));
    }
    const DSPMeterSnapshot& meters = report.meters;
    // Meter values pass through number() because they may be infinite or −0. Duration and speed go
    // in directly, as their methods already return 0 where they would divide by zero.
    return {
        {"input", input},
        {"output", output},
        {"settings",
         {{"mode", std::string(rawValue(profile.mode))},
          {"intensity", profile.intensity},
          {"dialogueClarity", profile.dialogueClarity},
          {"volume", profile.volume},
          {"muted", profile.muted},
          {"bypass", options.bypass},
          {"blockFrames", options.blockFrames},
          {"latencyFrames", report.latencyFrames},
          {"delayCompensated", !options.keepDelay}}},
        {"processor",
         {{"channelsLevelled", report.channels},
          {"levelChangeDB", number(meters.levelChangeDB)},
          {"limiterReductionDB", number(meters.limiterReductionDB)},
          {"inputLoudnessLUFS", number(meters.inputLoudnessLUFS)},
          {"outputLoudnessLUFS", number(meters.outputLoudnessLUFS)}}},
        {"durationSeconds", report.durationSeconds()},
        {"processingSeconds", report.processingSeconds},
        {"realtimeFactor", report.realtimeFactor()},
    };
}

} // namespace calmora
