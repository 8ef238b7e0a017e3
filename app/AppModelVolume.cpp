// The own volume, the volume keys and their permissions, and the comfort calibration.

#include "AppModel.h"
#include "PermissionProbe.h"
#include "PermissionRequests.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace calmora {

namespace {

// The volume keys step in sixteenths.
constexpr double volumeSteps = 16;

double stepped(double step) {
    return std::clamp(step, 0.0, volumeSteps) / volumeSteps;
}

} // namespace

std::optional<float> AppModel::readSystemVolume(const AudioDevice& device, std::uint32_t element) const {
    const PropertyRead read = readProperty(
        m_hardware, device.id, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element});
    if (read.status != kAudioHardwareNoError) {
        return std::nullopt;
    }
    const float* value = std::get_if<float>(&read.value);
    // A level that is no volume at all would be stored with the calibration and make every later save fail.
    if (value == nullptr || !std::isfinite(*value) || *value < 0.0f || *value > 1.0f) {
        return std::nullopt;
    }
    return *value;
}

void AppModel::setOwnVolume(double volume) {
    updateProfile([&](DeviceProfile& profile) {
        profile.volume = std::clamp(volume, 0.0, 1.0);
        // Raising the volume unmutes; setting it to 0 keeps the mute state.
        if (volume > 0) {
            profile.muted = false;
        }
    });
    const std::optional<DSPProfile> dsp = currentDSPProfile();
    m_calibration->setVolume(dsp ? dsp->outputGain : 1.0f);
}

void AppModel::setOwnMuted(bool muted) {
    updateProfile([&](DeviceProfile& profile) { profile.muted = muted; });
    const std::optional<DSPProfile> dsp = currentDSPProfile();
    m_calibration->setVolume(dsp ? dsp->outputGain : 1.0f);
}

void AppModel::updateVolumeKeys(bool prompt) {
    if (!m_volumeKeys) {
        // Both callbacks run inside the tap's callback; once the model is gone they answer no and do nothing.
        const std::weak_ptr<void> alive = m_lifetime.weak();
        m_volumeKeys = std::make_unique<VolumeKeyMonitor>(
            m_makeEventTap(), m_permissions, [this, alive] { return !alive.expired() && usesOwnVolume(); },
            [this, alive](VolumeKey key) {
                if (!alive.expired()) {
                    handleVolumeKey(key);
                }
            });
    }
    if (m_volumeKeys->isRunning()) {
        m_volumeKeys->updateTaking();
        publish(m_volumeKeysNeedPermission, false);
        return;
    }
    if (prompt && !m_permissions.hasListenAccess()) {
        m_permissionRequests.requestListenAccess();
    }
    const bool started = m_volumeKeys->start();
    publish(m_volumeKeysNeedPermission, !started);
}

void AppModel::handleVolumeKey(VolumeKey key) {
    const std::optional<DeviceProfile> profile = currentProfile();
    if (!profile || !usesOwnVolume()) {
        return;
    }
    const double volume = profile->volume;
    switch (key) {
    case VolumeKey::up: {
        const double base = profile->muted ? 0.0 : volumeSteps * std::clamp(volume, 0.0, 1.0);
        setOwnVolume(stepped(std::round(base) + 1));
        break;
    }
    case VolumeKey::down: {
        // The mute flag is not looked at: any step down above 0 also unmutes.
        const double step = volume <= 0 ? -1.0 : std::round(volumeSteps * std::min(volume, 1.0)) - 1;
        setOwnVolume(stepped(step));
        break;
    }
    case VolumeKey::mute:
        setOwnMuted(!profile->muted);
        break;
    }
    const std::optional<DeviceProfile> stored = currentProfile();
    m_volumeOverlay->show(stored->muted, stored->volume);
}

void AppModel::handleVolumeAction(VolumeKey key) {
    if (!selectedDeviceConnected()) {
        return;
    }
    if (usesOwnVolume()) {
        handleVolumeKey(key);
    } else {
        stepSystemVolume(key);
    }
}

void AppModel::stepSystemVolume(VolumeKey key) {
    const AudioDevice device = *m_selectedDevice;
    // The main element moves every channel at once; an output that only has channel volumes moves its first,
    // the one the calibration reads.
    AudioObjectPropertyAddress volumeAddress{
        kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain};
    bool settable = false;
    if (!m_hardware.hasProperty(device.id, volumeAddress) ||
        m_hardware.isPropertySettable(device.id, volumeAddress, settable) != kAudioHardwareNoError ||
        !settable) {
        volumeAddress.element = 1;
    }
    const AudioObjectPropertyAddress muteAddress{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput,
                                                 kAudioObjectPropertyElementMain};
    const std::optional<float> volume = readSystemVolume(device, volumeAddress.element);
    const std::optional<std::uint32_t> muteValue = readUInt32(m_hardware, device.id, muteAddress);
    if (!volume) {
        setLastError(std::string(systemVolumeFailedMessage));
        return;
    }
    const bool muted = muteValue.value_or(0) != 0;
    double nextVolume = *volume;
    bool nextMuted = muted;
    switch (key) {
    case VolumeKey::up:
    case VolumeKey::down: {
        const double step =
            std::round(volumeSteps * static_cast<double>(*volume)) + (key == VolumeKey::up ? 1 : -1);
        nextVolume = stepped(step);
        nextMuted = nextVolume > 0 ? false : muted;
        break;
    }
    case VolumeKey::mute:
        // Without a mute of its own the output stays as it is; the indicator still answers the key.
        nextMuted = muteValue ? !muted : muted;
        break;
    }
    bool changed = true;
    if (nextVolume != *volume) {
        changed = m_hardware.setPropertyData(device.id, volumeAddress, static_cast<float>(nextVolume)) ==
                  kAudioHardwareNoError;
    }
    if (changed && nextMuted != muted) {
        changed = m_hardware.setPropertyData(device.id, muteAddress, std::uint32_t{nextMuted ? 1u : 0u}) ==
                  kAudioHardwareNoError;
    }
    if (!changed) {
        setLastError(std::string(systemVolumeFailedMessage));
        return;
    }
    if (m_lastError && *m_lastError == systemVolumeFailedMessage) {
        setLastError(std::nullopt);
    }
    m_volumeOverlay->show(nextMuted, nextVolume);
}

void AppModel::updateVolumeKeyTaking() {
    if (m_volumeKeys) {
        m_volumeKeys->updateTaking();
    }
}

void AppModel::restartListenOnlyKeysIfTrusted() {
    if (m_volumeKeys && m_volumeKeys->isRunning() && !m_volumeKeys->canSwallow() &&
        m_permissions.hasVolumeKeysToItself()) {
        m_volumeKeys->stop();
        // A failed restart leaves the keys untaken; say so rather than keep reporting a working monitor.
        publish(m_volumeKeysNeedPermission, !m_volumeKeys->start());
    }
}

void AppModel::requestVolumeKeysToItself() {
    m_permissionRequests.requestVolumeKeysToItself();
    restartListenOnlyKeysIfTrusted();
    // The views re-read the permission states.
    m_announcer.announce();
}

void AppModel::handleDidBecomeActive() {
    if (!hasSystemVolume()) {
        updateVolumeKeys(false);
        restartListenOnlyKeysIfTrusted();
    }
    m_announcer.announce();
}

void AppModel::startCalibration() {
    if (!m_selectedDevice) {
        return;
    }
    setLastError(std::nullopt);
    // The sample is heard straight on the output, without processing, and alone: the route goes on capturing
    // what the other programs play, so it is neither heard raw nor levelled meanwhile, and the leveller is
    // ready for it when the sample ends.
    m_route->setOutputHeld(true);
    if (!routeRunsOnSelection()) {
        applyRoute();
    }
    const std::optional<DSPProfile> dsp = currentDSPProfile();
    if (const std::optional<CalibrationError> error =
            m_calibration->play(m_selectedDevice->id, dsp ? dsp->outputGain : 1.0f)) {
        setLastError(error->description());
        resumeRouteAfterCalibration();
    }
}

void AppModel::stopCalibration() {
    m_calibration->stop();
    resumeRouteAfterCalibration();
}

bool AppModel::routeRunsOnSelection() const {
    const std::optional<AudioDevice>& running = m_route->activeDevice();
    return routeWanted() && m_route->state().state == AudioRouteState::Case::active && running &&
           *running == *m_selectedDevice;
}

void AppModel::resumeRouteAfterCalibration() {
    m_route->setOutputHeld(false);
    // A route that ran through the calibration plays on, levelled; it is only given the settings changed
    // meanwhile, so the other programs come back without a gap.
    if (routeRunsOnSelection()) {
        forwardProfileToRoute();
    } else {
        applyRoute();
    }
}

void AppModel::saveCalibration() {
    if (!m_selectedDevice) {
        return;
    }
    m_calibration->stop();
    DeviceProfile profile = *currentProfile();
    // Saving on this machine is also what confirms an imported level.
    profile.calibration = CalibrationRecord{Timestamp::now(), readSystemVolume(*m_selectedDevice), false};
    m_store.setProfile(std::move(profile));
    saveStore();
    resumeRouteAfterCalibration();
}

void AppModel::confirmImportedCalibration() {
    const std::optional<DeviceProfile> current = currentProfile();
    if (!current || !current->calibration || !current->calibration->needsConfirmation) {
        return;
    }
    DeviceProfile profile = *current;
    profile.calibration->needsConfirmation = false;
    m_store.setProfile(std::move(profile));
    saveStore();
}

bool AppModel::volumeDiffersFromCalibration() const {
    const std::optional<DeviceProfile> profile = currentProfile();
    if (!profile || !profile->calibration || !profile->calibration->volumeAtCalibration) {
        return false;
    }
    const std::optional<float> current = readSystemVolume(*m_selectedDevice);
    if (!current) {
        return false;
    }
    return std::fabs(*current - *profile->calibration->volumeAtCalibration) >
           static_cast<float>(calibrationWarningThreshold);
}

void AppModel::resetCurrentDevice() {
    if (!m_selectedDevice) {
        return;
    }
    // The route is not told: it keeps what it last received until the next change reaches it.
    m_store.removeProfile(m_selectedDevice->uid);
    saveStore();
}

} // namespace calmora
