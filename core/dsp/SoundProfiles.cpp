/*
 * Turns a device's saved profile into the numbers the processor runs on. Intensity and dialogue
 * clarity are first limited to 0…1, then the mode picks linear formulas that turn them into boost,
 * attenuation, compression and clarity settings. Target loudness and limiter ceiling are the same
 * for each mode, and the output gain depends on mute and volume alone.
 */
#include "SoundProfiles.h"

#include <algorithm>
#include <cmath>

namespace calmora {
namespace {

float clampedUnit(double value) {
    if (!(value > 0)) { // NaN counts as 0
        return 0;
    }
    if (value > 1) {
        return 1;
    }
    return static_cast<float>(value);
}

float outputGain(const DeviceProfile& profile) {
    if (profile.muted) {
        return 0;
    }
    const double volume = profile.volume;
    if (!(volume > 0.001)) { // the bottom of the range is silence, not −48 dB
        return 0;
    }
    // The volume maps linearly onto a 48 dB range: 1 is 0 dB, 0.5 is −24 dB.
    const float x = static_cast<float>(std::min(1.0, volume));
    // Dividing decibels by 20 gives the exponent for an amplitude gain: volume 0.5 gives −24 dB,
    // so 10^−1.2, about 0.063.
    return std::pow(10.0f, (1.0f - x) * -48.0f / 20.0f);
}

} // namespace

DSPProfile dspProfile(const DeviceProfile& profile) {
    const float i = clampedUnit(profile.intensity);
    const float c = clampedUnit(profile.dialogueClarity);
    DSPProfile result;
    result.targetLUFS = -23.3f;
    result.limiterCeiling = 0.96f;
    // There is no default case: a new mode without its own case would keep DSPProfile's initial
    // values for the five fields set here. As an example, balanced at intensity 0.5 gives 3 dB
    // boost, 5.5 dB attenuation and a ratio of 1.8.
    switch (profile.mode) {
    case SoundMode::balanced:
        result.maxBoostDB = 2 + 2 * i;
        result.maxAttenuationDB = 3 + 5 * i;
        result.compressionRatio = 1.4f + 0.8f * i;
        result.compressorThresholdDB = -8;
        result.clarityGainDB = 3 * c;
        break;
    case SoundMode::dialogue:
        result.maxBoostDB = 3 + 4 * i;
        result.maxAttenuationDB = 3 + 4 * i;
        result.compressionRatio = 1.6f + i;
        result.compressorThresholdDB = -10;
        result.clarityGainDB = 1 + 3 * c;
        break;
    case SoundMode::night:
        // Boost stays fixed here, so intensity only deepens the attenuation, from 6 to 14 dB, and
        // raises the ratio, from 2.2 to 4.
        result.maxBoostDB = 2;
        result.maxAttenuationDB = 6 + 8 * i;
        result.compressionRatio = 2.2f + 1.8f * i;
        result.compressorThresholdDB = -12;
        result.clarityGainDB = 3 * c;
        break;
    }
    result.outputGain = outputGain(profile);
    return result;
}

} // namespace calmora
