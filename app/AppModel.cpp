#include "AppModel.h"

#include "ActivationSource.h"
#include "PermissionProbe.h"
#include "SoundProfiles.h"

#include <algorithm>
#include <utility>

namespace calmora {

namespace {

std::optional<AudioDevice> findByUID(const std::vector<AudioDevice>& devices,
                                     const std::optional<std::string>& uid) {
    if (!uid) {
        return std::nullopt;
    }
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const AudioDevice& device) { return device.uid == *uid; });
    if (found == devices.end()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<std::string> uidOf(const std::optional<AudioDevice>& device) {
    if (!device) {
        return std::nullopt;
    }
    return device->uid;
}

} // namespace

AppModel::AppModel(ProfileStore& store, const AppServices& services)
    : m_store(store), m_hardware(services.hardware), m_loop(services.loop),
      m_permissions(services.permissions), m_permissionRequests(services.permissionRequests),
      m_makeEventTap(services.makeEventTap), m_filePanels(services.filePanels), m_files(services.files),
      m_loginItem(services.loginItem), m_scheduler(services.loop), m_backend(services.hardware),
      m_deviceQueries(services.hardware, services.loop, [] {}) {
    // Settings that were there but could not be read were set aside and defaults used instead: the user must
    // hear of it before changing anything.
    for (const std::string& problem : m_store.loadProblems()) {
        m_lastError = m_lastError ? *m_lastError + " " + problem : problem;
    }

    // Before the route, so that its first tap already leaves the listed programs alone.
    m_excludedApplications =
        std::make_unique<ExcludedApplicationsModel>(m_store.defaults(), m_hardware, m_backend);
    m_route = std::make_unique<AudioRouteController>(m_backend, m_scheduler, m_loop, services.sleepWake);
    m_calibration = std::make_unique<CalibrationPlayer>(m_hardware, services.calibrationSamplePath);
    m_volumeOverlay = std::make_unique<VolumeOverlayController>(m_loop, services.makeVolumeOverlayPanel);

    // Views that observe only the model must still see preferences, profiles, the route state and the
    // calibration flag change.
    m_cancellables.push_back(m_store.observeWillChange([this] { m_announcer.announce(); }));
    m_cancellables.push_back(m_excludedApplications->observeWillChange([this] { m_announcer.announce(); }));
    m_cancellables.push_back(m_route->observeState([this](const AudioRouteState& next) {
        m_announcer.announce();
        // A retry or a restart after a device change starts with the settings captured when it was
        // scheduled; whatever the user changed meanwhile reaches the new processor here, before the route
        // reports itself active.
        if (next.state == AudioRouteState::Case::active) {
            forwardProfileToRoute();
        }
    }));
    m_cancellables.push_back(
        m_calibration->observeIsPlaying([this](const bool&) { m_announcer.announce(); }));

    const std::weak_ptr<void> alive = m_lifetime.weak();
    PropertyListenerID putBack = 0;
    if (m_hardware.addPropertyListener(
            kAudioObjectSystemObject,
            {kAudioHardwarePropertyCaptureSinkSettingPutBack, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMain},
            [this, alive](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) {
                // Once: a tool that keeps setting it would otherwise keep the message up.
                if (!alive.expired() && !m_putBackSaid) {
                    m_putBackSaid = true;
                    setLastError(std::string(captureSinkSettingPutBackMessage));
                }
            },
            putBack) == kAudioHardwareNoError) {
        m_putBackListener = putBack;
    }
    m_cancellables.push_back(services.activation.observeDidBecomeActive([this, alive] {
        if (!alive.expired()) {
            handleDidBecomeActive();
        }
    }));

    // The first enumeration comes after the store has loaded and the route knows the meter cadence.
    m_route->setLivePreviewEnabled(m_store.preferences().livePreviewEnabled);
    refreshDevices();

    m_deviceMonitor = std::make_unique<AudioDeviceMonitor>(
        m_hardware, m_loop,
        [this, alive] {
            if (!alive.expired()) {
                handleDefaultOutputChange();
            }
        },
        [this, alive] {
            if (!alive.expired()) {
                handleDevicesChange();
            }
        });
    m_deviceMonitor->start();
}

AppModel::~AppModel() {
    stopWatchingVolume();
    if (m_putBackListener) {
        m_hardware.removePropertyListener(kAudioObjectSystemObject,
                                          {kAudioHardwarePropertyCaptureSinkSettingPutBack,
                                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
                                          *m_putBackListener);
    }
    m_saveTask();
    if (m_savePending) {
        // Nobody is left to tell of a failure; the owner flushes first when it can still show one.
        m_store.save();
    }
    // The store outlives the model: withdraw every relay before the members go.
    for (const CancelOperation& cancel : m_cancellables) {
        cancel();
    }
}

// --- Derived values ---

std::optional<DeviceProfile> AppModel::currentProfile() const {
    if (!m_selectedDevice) {
        return std::nullopt;
    }
    return m_store.profile(m_selectedDevice->uid, m_selectedDevice->name);
}

std::optional<DSPProfile> AppModel::currentDSPProfile() const {
    const std::optional<DeviceProfile> profile = currentProfile();
    if (!profile) {
        return std::nullopt;
    }
    return dspProfile(*profile);
}

bool AppModel::effectiveBypass() const {
    return m_bypass || !m_store.preferences().processingEnabled;
}

bool AppModel::selectedDeviceConnected() const {
    return m_selectedDevice && findByUID(m_devices, m_selectedDevice->uid);
}

bool AppModel::deviceHasSystemVolume(const AudioDevice& device) const {
    if (!findByUID(m_devices, device.uid)) {
        // Away: the hardware can no longer tell. The keys, the own volume and the route keep the rule they
        // had, so nothing changes hands while the output is unplugged.
        return m_systemVolumeMemory.uid == device.uid ? m_systemVolumeMemory.settable : true;
    }
    const bool settable = m_deviceQueries.hasSettableVolume(device.id);
    m_systemVolumeMemory = {device.uid, settable};
    return settable;
}

void AppModel::rememberSystemVolume() {
    if (selectedDeviceConnected()) {
        deviceHasSystemVolume(*m_selectedDevice);
    }
}

bool AppModel::routeWanted() const {
    return m_selectedDevice &&
           (m_store.preferences().processingEnabled || !deviceHasSystemVolume(*m_selectedDevice));
}

bool AppModel::hasSystemVolume() const {
    return !m_selectedDevice || deviceHasSystemVolume(*m_selectedDevice);
}

bool AppModel::usesOwnVolume() const {
    // While the chosen output is away the sound plays elsewhere: the keys are the desktop's again.
    return selectedDeviceConnected() && !deviceHasSystemVolume(*m_selectedDevice);
}

bool AppModel::ownVolumeEnabled() const {
    if (!m_selectedDevice) {
        return false;
    }
    if (m_calibration->isPlaying()) {
        return true;
    }
    return m_store.preferences().processingEnabled || !deviceHasSystemVolume(*m_selectedDevice);
}

StatusInputs AppModel::statusInputs() const {
    const DSPMeterSnapshot& meter = m_route->meterUpdates().snapshot();
    const std::optional<DeviceProfile> profile = currentProfile();
    StatusInputs inputs;
    inputs.routeState = m_route->state();
    inputs.processingEnabled = m_store.preferences().processingEnabled;
    inputs.listenToOriginal = m_bypass;
    inputs.calibrating = m_calibration->isPlaying();
    inputs.mode = profile ? profile->mode : SoundMode::balanced;
    inputs.deviceName = m_selectedDevice ? std::optional<std::string>(m_selectedDevice->name) : std::nullopt;
    inputs.accessRefused = m_audioAccessRefused;
    inputs.muted = profile && profile->muted;
    inputs.asleep = m_route->asleep();
    inputs.levelChangeDB = meter.levelChangeDB;
    inputs.inputLoudness = meter.inputLoudnessLUFS;
    return inputs;
}

PermissionStatuses AppModel::permissionStatuses() const {
    PermissionStatuses statuses;
    switch (m_audioAccessRefused ? AudioRouteState::Case::permissionDenied : m_route->state().state) {
    case AudioRouteState::Case::active:
        statuses.audioCapture = PermissionStatus::working;
        break;
    case AudioRouteState::Case::permissionDenied:
        statuses.audioCapture = PermissionStatus::needsPermission;
        break;
    default:
        statuses.audioCapture =
            m_route->hasRunSuccessfully() ? PermissionStatus::working : PermissionStatus::notChecked;
        break;
    }
    if (!hasSystemVolume()) {
        statuses.keyboardAccess =
            m_permissions.hasListenAccess() ? PermissionStatus::working : PermissionStatus::needsPermission;
        statuses.volumeKeysToItself = m_permissions.hasVolumeKeysToItself()
                                          ? PermissionStatus::working
                                          : PermissionStatus::needsPermission;
    }
    return statuses;
}

// --- Outputs and the route ---

void AppModel::refreshDevices() {
    std::vector<AudioDevice> devices = m_deviceQueries.outputDevices();

    const GlobalPreferences& preferences = m_store.preferences();
    std::optional<std::string> wantedUID;
    if (preferences.followDefaultDevice) {
        const std::optional<AudioDevice> defaultOutput = m_deviceQueries.defaultOutputDevice();
        if (defaultOutput && findByUID(devices, defaultOutput->uid)) {
            wantedUID = defaultOutput->uid;
        }
    } else {
        wantedUID = preferences.selectedDeviceUID;
    }

    std::optional<AudioDevice> selected = findByUID(devices, wantedUID);
    if (!selected && !preferences.followDefaultDevice && wantedUID && wantedUID == uidOf(m_selectedDevice)) {
        // The output the user chose is unplugged. It stays the chosen one, as the stored selection and the
        // route (which waits for it) have it, until it is back or the user picks another.
        selected = m_selectedDevice;
    }
    if (!selected) {
        // The selection survives while its device is still listed.
        selected = findByUID(devices, uidOf(m_selectedDevice));
    }
    if (!selected && !devices.empty()) {
        selected = devices.front();
    }
    // A refusal lists nothing; telling it from an empty list is what lets the user know what to do.
    const bool refused = devices.empty() && m_deviceQueries.isAccessRefused();
    publish(m_devices, std::move(devices));
    publish(m_selectedDevice, std::move(selected));
    publish(m_audioAccessRefused, refused);
    rememberSystemVolume();
    updateVolumeKeyTaking();
    watchSelectedVolume();
}

void AppModel::applyRoute() {
    if (routeWanted()) {
        m_route->start(*m_selectedDevice, *currentDSPProfile(), effectiveBypass());
    } else {
        m_route->stop();
    }
}

void AppModel::handleMainWindowAppearance() {
    if (routeRunsOnSelection()) {
        forwardProfileToRoute();
    } else {
        applyRoute();
    }
    updateVolumeKeys(!hasSystemVolume());
}

void AppModel::handleDefaultOutputChange() {
    if (!m_store.preferences().followDefaultDevice) {
        return;
    }
    const std::optional<std::string> previousUID = uidOf(m_selectedDevice);
    refreshDevices();
    if (uidOf(m_selectedDevice) != previousUID) {
        applyRoute();
    }
}

void AppModel::handleDevicesChange() {
    const std::optional<std::string> previousUID = uidOf(m_selectedDevice);
    const std::vector<AudioDevice> before = m_devices;
    refreshDevices();
    if (m_store.preferences().followDefaultDevice && uidOf(m_selectedDevice) != previousUID) {
        // The default output may have changed together with the list, and its own notification would then
        // find the selection already moved: the same rule as there.
        applyRoute();
        return;
    }
    const AudioRouteState::Case route = m_route->state().state;
    if (!previousUID && m_selectedDevice && route == AudioRouteState::Case::active) {
        // The outputs are back after none were listed, and the server's return has already restarted the
        // route, while there was no selection to take the settings from: they reach it now.
        forwardProfileToRoute();
        return;
    }
    if (previousUID && m_selectedDevice && uidOf(m_selectedDevice) != previousUID) {
        // With following off the selection moves on a list change only to the output the user chose, back
        // after it was missing at launch, or away from an output that is gone: the route goes with it, so the
        // window never names one output while another plays.
        applyRoute();
        return;
    }
    // The selected output is back (Bluetooth headphones reconnected, the server restarted) while the route
    // could not run: start it there. Any other change leaves the route alone, so nothing flaps.
    if (selectedDeviceConnected() && !findByUID(before, m_selectedDevice->uid) &&
        (route == AudioRouteState::Case::recovering || route == AudioRouteState::Case::failed)) {
        applyRoute();
    }
}

void AppModel::selectDevice(const std::optional<AudioDevice>& device) {
    if (!device) {
        return;
    }
    publish(m_selectedDevice, device);
    rememberSystemVolume();
    updateVolumeKeyTaking();
    watchSelectedVolume();
    changePreferences([&](GlobalPreferences& preferences) {
        preferences.followDefaultDevice = false;
        preferences.selectedDeviceUID = device->uid;
    });
    applyRoute();
}

void AppModel::selectDeviceWithID(AudioObjectID id) {
    const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                    [id](const AudioDevice& device) { return device.id == id; });
    if (found != m_devices.end()) {
        // A copy: selecting may re-read the list.
        const AudioDevice device = *found;
        selectDevice(device);
    }
}

void AppModel::setProcessingEnabled(bool enabled) {
    changePreferences([&](GlobalPreferences& preferences) { preferences.processingEnabled = enabled; });
    applyRoute();
}

void AppModel::setFollowDefaultDevice(bool follow) {
    changePreferences([&](GlobalPreferences& preferences) { preferences.followDefaultDevice = follow; });
    refreshDevices();
    applyRoute();
}

void AppModel::setLivePreviewEnabled(bool enabled) {
    changePreferences([&](GlobalPreferences& preferences) { preferences.livePreviewEnabled = enabled; });
    m_route->setLivePreviewEnabled(enabled);
}

void AppModel::setMode(SoundMode mode) {
    updateProfile([&](DeviceProfile& profile) { profile.mode = mode; });
}

void AppModel::setIntensity(double intensity) {
    updateProfile([&](DeviceProfile& profile) { profile.intensity = intensity; });
}

void AppModel::setDialogueClarity(double clarity) {
    updateProfile([&](DeviceProfile& profile) { profile.dialogueClarity = clarity; });
}

void AppModel::setBypass(bool bypass) {
    publish(m_bypass, bypass);
    forwardProfileToRoute();
}

// --- Helpers ---

void AppModel::watchSelectedVolume() {
    const std::optional<AudioObjectID> wanted =
        selectedDeviceConnected() ? std::optional<AudioObjectID>(m_selectedDevice->id) : std::nullopt;
    if (wanted == m_watchedVolumeDevice) {
        return;
    }
    stopWatchingVolume();
    if (!wanted) {
        return;
    }
    const std::weak_ptr<void> alive = m_lifetime.weak();
    PropertyListenerID id = 0;
    const OSStatus status = m_hardware.addPropertyListener(
        *wanted, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1},
        [this, alive](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) {
            // Nothing of the model changes, but the calibration warning reads the new volume.
            if (!alive.expired()) {
                m_announcer.announce();
            }
        },
        id);
    if (status == kAudioHardwareNoError) {
        m_watchedVolumeDevice = wanted;
        m_volumeListener = id;
    }
}

void AppModel::stopWatchingVolume() {
    if (m_watchedVolumeDevice) {
        m_hardware.removePropertyListener(
            *m_watchedVolumeDevice, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1},
            m_volumeListener);
        m_watchedVolumeDevice.reset();
    }
}

void AppModel::changePreferences(const std::function<void(GlobalPreferences&)>& change) {
    GlobalPreferences preferences = m_store.preferences();
    change(preferences);
    m_store.setPreferences(std::move(preferences));
    saveStore();
}

void AppModel::updateProfile(const std::function<void(DeviceProfile&)>& change) {
    std::optional<DeviceProfile> profile = currentProfile();
    if (!profile) {
        return;
    }
    change(*profile);
    // A default profile becomes a stored one here.
    m_store.setProfile(std::move(*profile));
    saveStore();
    forwardProfileToRoute();
}

void AppModel::forwardProfileToRoute() {
    if (const std::optional<DSPProfile> profile = currentDSPProfile()) {
        m_route->update(*profile, effectiveBypass());
    }
}

void AppModel::saveStore() {
    m_savePending = true;
    if (m_saveTask) {
        return; // the write already waiting takes this change along
    }
    const std::weak_ptr<void> alive = m_lifetime.weak();
    m_saveTask = m_loop.schedule(saveDelaySeconds, [this, alive] {
        if (!alive.expired()) {
            m_saveTask = nullptr;
            flushPendingSave();
        }
    });
}

void AppModel::prepareToQuit() {
    flushPendingSave();
    m_calibration->stop();
    m_route->stop();
}

void AppModel::flushPendingSave() {
    m_saveTask();
    m_saveTask = nullptr;
    if (!m_savePending) {
        return;
    }
    m_savePending = false;
    reportSave(m_store.save());
}

void AppModel::reportSave(bool saved) {
    // A failed change stays in memory and the next save writes it again; until one succeeds the user is told
    // it is not on disk yet.
    if (!saved) {
        setLastError(std::string(saveFailedMessage));
    } else if (m_lastError == saveFailedMessage) {
        setLastError(std::nullopt);
    }
}

} // namespace calmora
