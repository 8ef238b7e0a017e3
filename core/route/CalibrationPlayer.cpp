#include "CalibrationPlayer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <new>
#include <sndfile.h>
#include <system_error>

namespace calmora {

// The sample and the playing position, shared by the main thread (volume) and the render block (everything
// else). The samples never change after the block starts.
struct CalibrationPlayer::Playback {
    std::unique_ptr<float[]> samples; // interleaved, `fileChannels` per frame, no NaN or infinity
    std::uint32_t frames = 0;         // > 0
    std::uint32_t fileChannels = 0;   // > 0
    std::uint32_t sourceChannels = 0; // the channels played: the file's first one or two
    float gainStepPerFrame = 1;       // how fast a volume change is followed: full scale within a few ms

    std::atomic<float> volume{1}; // written by the main thread
    std::atomic<float> gain{1};   // render block only: the gain applied at the end of the last cycle
    std::atomic<std::uint32_t> position{0}; // render block only: the next frame of the sample

    static void render(void* state, const AudioIOCycle& cycle) noexcept CALMORA_NONBLOCKING;
};

namespace {

constexpr double volumeRampSeconds = 0.005;

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

float playerVolume(float volume) {
    return std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
}

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

} // namespace

std::string CalibrationError::description() const {
    switch (error) {
    case Case::outputUnavailable:
        // std::to_string is locale-independent: plain decimal with a minus sign.
        return "The selected output could not play calibration audio (" + std::to_string(status) + ").";
    case Case::missingAsset:
        return "The bundled calibration sample is missing.";
    case Case::unreadableAsset:
        return "The calibration sample could not be read.";
    case Case::platform:
        break;
    }
    return platformText;
}

// Writes one cycle: the sample from the current position, wrapping at its end, times the gain, which follows
// the volume in a straight line so that a change does not click. A mono sample goes to every channel, a
// stereo one to the first two; further output channels stay silent.
void CalibrationPlayer::Playback::render(void* state, const AudioIOCycle& cycle) noexcept {
    auto& playback = *static_cast<Playback*>(state);
    if (cycle.output == nullptr || cycle.output->count == 0 || cycle.output->buffers == nullptr) {
        return;
    }
    AudioBuffer& buffer = cycle.output->buffers[0];
    if (buffer.data == nullptr || buffer.channels == 0) {
        return;
    }
    const std::uint32_t outputChannels = buffer.channels;
    const std::uint32_t frames =
        buffer.byteSize / (outputChannels * static_cast<std::uint32_t>(sizeof(float)));

    const float target = playback.volume.load(std::memory_order_relaxed);
    const float step = playback.gainStepPerFrame;
    float gain = playback.gain.load(std::memory_order_relaxed);
    std::uint32_t position = playback.position.load(std::memory_order_relaxed);
    float* out = buffer.data;
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        if (gain != target) {
            gain = std::abs(target - gain) <= step ? target : gain + (target > gain ? step : -step);
        }
        const float* source =
            playback.samples.get() + static_cast<std::size_t>(position) * playback.fileChannels;
        for (std::uint32_t channel = 0; channel < outputChannels; ++channel) {
            float value = 0;
            if (channel < playback.sourceChannels) {
                value = source[channel];
            } else if (playback.sourceChannels == 1) {
                value = source[0];
            }
            *out++ = value * gain;
        }
        if (++position == playback.frames) {
            position = 0;
        }
    }
    playback.gain.store(gain, std::memory_order_relaxed);
    playback.position.store(position, std::memory_order_relaxed);
}

CalibrationPlayer::CalibrationPlayer(AudioHardware& hardware, std::string samplePath)
    : m_hardware(hardware), m_samplePath(std::move(samplePath)) {}

CalibrationPlayer::~CalibrationPlayer() {
    // No announcement here: observers may be half torn down along with the owner.
    if (m_unit) {
        m_unit->stop();
    }
}

std::optional<CalibrationError> CalibrationPlayer::play(AudioObjectID deviceID, float volume) {
    stop();

    std::error_code existsError;
    if (!std::filesystem::exists(m_samplePath, existsError)) {
        return CalibrationError::missingAsset();
    }

    SF_INFO info{};
    const SoundFile file(sf_open(m_samplePath.c_str(), SFM_READ, &info));
    if (!file) {
        return CalibrationError::platform(sf_strerror(nullptr));
    }

    // The whole file in one buffer, as long as its length fits in 32 bits.
    if (info.frames <= 0 || info.frames > std::numeric_limits<std::uint32_t>::max() || info.channels <= 0 ||
        info.samplerate <= 0) {
        return CalibrationError::unreadableAsset();
    }
    auto playback = std::make_shared<Playback>();
    playback->frames = static_cast<std::uint32_t>(info.frames);
    playback->fileChannels = static_cast<std::uint32_t>(info.channels);
    playback->sourceChannels = std::min<std::uint32_t>(playback->fileChannels, 2);
    const std::size_t sampleCount = static_cast<std::size_t>(playback->frames) * playback->fileChannels;
    // Not value-initialised: the read fills it, and zeroing a huge buffer first would commit all its pages.
    playback->samples.reset(new (std::nothrow) float[sampleCount]);
    if (!playback->samples) {
        return CalibrationError::unreadableAsset();
    }

    const sf_count_t read = sf_readf_float(file.get(), playback->samples.get(), info.frames);
    if (read != info.frames) {
        // A short read without an error code would otherwise surface as the text "No Error.".
        if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
            return CalibrationError::platform(sf_strerror(file.get()));
        }
        return CalibrationError::unreadableAsset();
    }
    std::replace_if(
        playback->samples.get(), playback->samples.get() + sampleCount,
        [](float v) { return !std::isfinite(v); }, 0.0f);

    const auto rampFrames =
        std::max(1.0, std::round(static_cast<double>(info.samplerate) * volumeRampSeconds));
    playback->gainStepPerFrame = static_cast<float>(1.0 / rampFrames);
    const float startVolume = playerVolume(volume);
    playback->volume.store(startVolume, std::memory_order_relaxed);
    playback->gain.store(startVolume, std::memory_order_relaxed);

    std::unique_ptr<AudioOutputUnit> unit = m_hardware.makeOutputUnit();
    if (const OSStatus status = unit->setCurrentDevice(deviceID); status != kAudioHardwareNoError) {
        return CalibrationError::outputUnavailable(status);
    }
    // The unit converts the file's rate and channel count to the device's.
    const OutputUnitFormat format{static_cast<double>(info.samplerate), playback->sourceChannels};
    if (const OSStatus status = unit->start(format, RealtimeBlock{&Playback::render, playback});
        status != kAudioHardwareNoError) {
        // The output can vanish between choosing it and starting; the unit then refuses it as it would
        // have refused it above.
        if (status == kAudioHardwareBadDeviceError || status == kAudioHardwareBadObjectError) {
            return CalibrationError::outputUnavailable(status);
        }
        return CalibrationError::platform(
            "The calibration audio could not start (sound server: " + soundServerStatusText(status) + ").");
    }

    m_unit = std::move(unit);
    m_playback = std::move(playback);
    m_isPlaying.set(true);
    return std::nullopt;
}

void CalibrationPlayer::stop() {
    if (m_unit) {
        m_unit->stop();
    }
    m_unit.reset();
    m_playback.reset();
    m_isPlaying.set(false);
}

void CalibrationPlayer::setVolume(float volume) {
    if (m_playback) {
        m_playback->volume.store(playerVolume(volume), std::memory_order_relaxed);
    }
}

} // namespace calmora
