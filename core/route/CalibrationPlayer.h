#pragma once

#include "AudioHardware.h"
#include "MainLoop.h"
#include "Observation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace calmora {

// Why calibration audio could not play.
struct CalibrationError {
    enum class Case { outputUnavailable, missingAsset, unreadableAsset, platform };

    Case error = Case::platform;
    OSStatus status = 0;      // outputUnavailable
    std::string platformText; // platform: the file library's or the hardware's own description

    static CalibrationError outputUnavailable(OSStatus status) {
        return {Case::outputUnavailable, status, {}};
    }
    static CalibrationError missingAsset() { return {Case::missingAsset, 0, {}}; }
    static CalibrationError unreadableAsset() { return {Case::unreadableAsset, 0, {}}; }
    static CalibrationError platform(std::string text) { return {Case::platform, 0, std::move(text)}; }

    std::string description() const;
    bool operator==(const CalibrationError&) const = default;
};

// Plays the calibration sample in a loop, straight to one output device at a given volume. Main thread only;
// the samples are rendered on the hardware's realtime thread.
class CalibrationPlayer {
public:
    // `samplePath`: the calibration sample (resources/test.wav as installed).
    CalibrationPlayer(AudioHardware& hardware, std::string samplePath);
    ~CalibrationPlayer();
    CalibrationPlayer(const CalibrationPlayer&) = delete;
    CalibrationPlayer& operator=(const CalibrationPlayer&) = delete;

    // Stops any playback, then loops the sample from its beginning on `deviceID`. On an error nothing plays.
    // `volume` is linear, clamped to 0…1 as a player volume is; NaN counts as 0.
    std::optional<CalibrationError> play(AudioObjectID deviceID, float volume);
    // Stops playback; publishes false even when already idle.
    void stop();
    // Linear 0…1; applies to the current playback only, reaching the new level within a few milliseconds.
    void setVolume(float volume);

    bool isPlaying() const { return m_isPlaying.value(); }
    CancelOperation observeIsPlaying(std::function<void(const bool&)> willChange) {
        return m_isPlaying.observe(std::move(willChange));
    }

private:
    struct Playback;

    AudioHardware& m_hardware;
    std::string m_samplePath;
    Published<bool> m_isPlaying{false};
    std::unique_ptr<AudioOutputUnit> m_unit;
    std::shared_ptr<Playback> m_playback; // shared with the render block
};

} // namespace calmora
