#pragma once

#include "AppServices.h"
#include "AudioDevice.h"
#include "AudioDeviceMonitor.h"
#include "AudioRouteController.h"
#include "CalibrationPlayer.h"
#include "DSPProfile.h"
#include "ExcludedApplicationsModel.h"
#include "HardwareRouteBackend.h"
#include "Observation.h"
#include "PermissionStatus.h"
#include "ProfileStore.h"
#include "RouteContracts.h"
#include "SettingsRecords.h"
#include "StatusInputs.h"
#include "VolumeKey.h"
#include "VolumeKeyMonitor.h"
#include "VolumeOverlayController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calmora {

// The one coordinator of the application: owns the route, the calibration player, the device monitor, the
// volume keys and the volume indicator, publishes what the menu and the windows show, and carries out every
// user action. Views read it and call its operations; they never change the store or the route themselves.
//
// Main thread only. The model announces each change of its own fields, and relays every change of the store,
// the route state and the calibration playing flag, just before the change; meter ticks are not relayed.
// Each time the route becomes active, it is given the current profile and bypass.
// Failures of user actions end in lastError(); nothing is thrown.
class AppModel {
public:
    // Creates the collaborators, enumerates the outputs and chooses one, and starts following the default
    // output. No route runs until applyRoute(). The store must outlive the model.
    AppModel(ProfileStore& store, const AppServices& services);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    CancelOperation observeWillChange(std::function<void()> willChange) {
        return m_announcer.observe(std::move(willChange));
    }

    // --- Observable state ---
    // The outputs found by the last refreshDevices(), in the enumeration's order.
    const std::vector<AudioDevice>& devices() const { return m_devices; }
    // The output that is processed and whose profile the controls edit. With following off, an output the
    // user chose stays selected while it is away (see selectedDeviceConnected()).
    const std::optional<AudioDevice>& selectedDevice() const { return m_selectedDevice; }
    // Listen to the original sound; never persisted.
    bool bypass() const { return m_bypass; }
    const std::optional<std::string>& lastError() const { return m_lastError; }
    // The sound server refused our connection (found by the last refreshDevices()): the route cannot start,
    // and the status and the audio-capture permission say so as a refused route would.
    bool audioAccessRefused() const { return m_audioAccessRefused; }
    // The volume keys could not be taken for lack of listen access.
    bool volumeKeysNeedPermission() const { return m_volumeKeysNeedPermission; }

    // --- Owned objects ---
    ProfileStore& store() const { return m_store; }
    AudioRouteController& route() const { return *m_route; }
    CalibrationPlayer& calibration() const { return *m_calibration; }
    VolumeOverlayController& volumeOverlay() const { return *m_volumeOverlay; }
    // The applications kept out of the route; its changes are relayed as the model's.
    ExcludedApplicationsModel& excludedApplications() const { return *m_excludedApplications; }
    // Null until the volume keys are first needed; then kept for the model's life.
    VolumeKeyMonitor* volumeKeys() const { return m_volumeKeys.get(); }
    // Null only during construction.
    const AudioDeviceMonitor* deviceMonitor() const { return m_deviceMonitor.get(); }

    // --- Derived values, computed on every read ---
    // The selected output is listed. False while the output chosen with following off is unplugged: it stays
    // the selection, the route waits for it, and the views show it as disconnected.
    bool selectedDeviceConnected() const;
    // The stored profile of the selected output, or a fresh default one; none without a selected output.
    std::optional<DeviceProfile> currentProfile() const;
    std::optional<DSPProfile> currentDSPProfile() const;
    bool effectiveBypass() const;
    // Whether the system can set the selected output's volume; true without a selected output, so that no
    // own-volume control is offered then. For a selected output that is away, the answer it last gave.
    bool hasSystemVolume() const;
    // An output is selected and listed, and the system cannot set its volume, so ours is the only one.
    bool usesOwnVolume() const;
    // Whether the own-volume slider and the mute button are enabled.
    bool ownVolumeEnabled() const;
    // The system volume has moved more than 0.12 away from the saved comfortable level. Reads the hardware.
    bool volumeDiffersFromCalibration() const;
    StatusInputs statusInputs() const;
    // Audio capture from the route (working once it ran, refused when the server refused it); the two
    // volume-key permissions only for an output without a system volume.
    PermissionStatuses permissionStatuses() const;

    // --- Outputs and the route ---
    // Re-reads the outputs and chooses the selected one; writes no preference and leaves the route alone.
    void refreshDevices();
    // Starts a fresh route when processing is on or the output has no system volume (then bypassed), else
    // stops it. Every start is a restart, even when nothing changed.
    void applyRoute();
    // Each appearance of the main window: applyRoute(), except that a route already active on the selected
    // output only gets the current profile and bypass (opening the window must not be heard); then the
    // volume keys, asking for access only for an output without a system volume.
    void handleMainWindowAppearance();
    // The device monitor's callback; acts only while following the default output.
    void handleDefaultOutputChange();
    // The device monitor's callback for the device list: re-reads the outputs; starts the route when the
    // selected output is back while the route is recovering or failed. An active route stays as it is
    // unless, while following the default output, the selection itself changed.
    void handleDevicesChange();
    // None (a picker entry that is no longer listed) does nothing. An explicit pick ends following.
    void selectDevice(const std::optional<AudioDevice>& device);
    // The listed output with this id, as a picker names it; nothing when it is no longer listed.
    void selectDeviceWithID(AudioObjectID id);

    void setProcessingEnabled(bool enabled);
    void setFollowDefaultDevice(bool follow);
    void setLivePreviewEnabled(bool enabled);
    void setMode(SoundMode mode);
    // 0 to 1, as the controls produce it; not clamped.
    void setIntensity(double intensity);
    void setDialogueClarity(double clarity);
    // Switching between the processed and the original sound never restarts the route.
    void setBypass(bool bypass);

    // --- Own volume, volume keys and calibration ---
    // Clamped to 0…1; a volume above 0 also unmutes. Also reaches the calibration sample while it plays.
    void setOwnVolume(double volume);
    void setOwnMuted(bool muted);
    // Creates the volume key monitor on first need and starts it if the permissions allow; with `prompt`,
    // asks for listen access first if it is missing.
    void updateVolumeKeys(bool prompt);
    // Steps the own volume in sixteenths and shows the indicator; only for outputs without a system volume.
    void handleVolumeKey(VolumeKey key);
    // The volume actions the desktop's own shortcuts run (the keys Calmora may not see itself): on an output
    // without a system volume as handleVolumeKey(); on one with a system volume, steps that volume in
    // sixteenths (up and down unmute it unless they reach 0, mute toggles its mute) and shows the indicator.
    // A system volume that cannot be changed ends in systemVolumeFailedMessage.
    void handleVolumeAction(VolumeKey key);
    // Plays the sample on the selected output, alone: a route that is wanted runs on (or starts) held silent,
    // capturing the other programs' sound, until the calibration ends and that sound comes back levelled. On
    // failure sets lastError and lets the route be heard again.
    void startCalibration();
    void stopCalibration();
    // Stores the current system volume as the comfortable level (confirming an imported one) and lets the
    // route be heard again.
    void saveCalibration();
    // Keeps an imported comfortable level as this output's own: it no longer needs confirmation. Nothing
    // without one waiting.
    void confirmImportedCalibration();
    // Forgets the selected output's profile. A running route keeps what it last received until the next
    // profile change, bypass change, applyRoute() or restart of the route.
    void resetCurrentDevice();

    // --- Permissions, launch at login and settings backup ---
    // Asks for the keys to itself; once it has them, a listen-only key monitor is restarted as an active one.
    void requestVolumeKeysToItself();
    // The application became active again (typically back from the system settings): re-checks the key
    // permissions for outputs without a system volume.
    void handleDidBecomeActive();
    // Changes the preference only when the login item accepted the change.
    void setLaunchAtLogin(bool enabled);
    void exportSettings();
    // Replaces all settings from a file and re-reads the outputs; the running route is left as it is.
    void importSettings();

    // A problem the application entry met outside the model's operations (for example no settings folder),
    // shown like any other until something replaces it.
    void reportProblem(std::string message) { setLastError(std::move(message)); }

    // --- Saving ---
    // Every change is in memory at once; the disk write follows on a later loop turn, saveDelaySeconds after
    // the first unsaved change, so a slider drag or a held key costs a few writes instead of one per step.
    // Call before the process exits: writes what is still waiting, now. Nothing happens when nothing waits.
    void flushPendingSave();
    bool hasPendingSave() const { return m_savePending; }
    // Before quitting: the waiting settings first (the teardown can take seconds, and a logout that kills
    // the process meanwhile must not cost the last changes), then the calibration sample and the route, so
    // every stream plays on its own output again.
    void prepareToQuit();
    static constexpr double saveDelaySeconds = 0.3;

    static constexpr double calibrationWarningThreshold = 0.12;
    static constexpr const char* settingsFileName = "Calmora-settings.json";
    static constexpr const char* saveFailedMessage = "The settings could not be saved.";
    static constexpr const char* systemVolumeFailedMessage = "The output's volume could not be changed.";
    // Said once per run, the first time the hardware puts back a setting on the capture sink.
    static constexpr const char* captureSinkSettingPutBackMessage =
        "\"Calmora System Audio\" only carries the sound to Calmora: its volume, mute and use as the default "
        "output were put back. Set them on your output instead.";

private:
    // Announces first, then stores; an equal value changes nothing and announces nothing.
    template <class T>
    void publish(T& field, T next) {
        if (field == next) {
            return;
        }
        m_announcer.announce();
        field = std::move(next);
    }

    bool deviceHasSystemVolume(const AudioDevice& device) const;
    // Processing is on, or the selected output has no system volume.
    // The route runs, wanted, on the selected output.
    bool routeRunsOnSelection() const;
    // Ends the calibration's hold on the route: a route running on the selection plays on with the current
    // settings; otherwise the route is applied.
    void resumeRouteAfterCalibration();
    bool routeWanted() const;
    // Asks the selected output, while it is listed, so that the answer holds while it is away.
    void rememberSystemVolume();
    // The system volume of the output (element 1); none when it cannot be read, or is not a number from 0
    // to 1.
    std::optional<float> readSystemVolume(const AudioDevice& device, std::uint32_t element = 1) const;
    void stepSystemVolume(VolumeKey key);
    void changePreferences(const std::function<void(GlobalPreferences&)>& change);
    void updateProfile(const std::function<void(DeviceProfile&)>& change);
    void forwardProfileToRoute();
    // Marks the store as changed and schedules the write.
    void saveStore();
    // Reports the outcome of a write: a failure sets saveFailedMessage, a success clears it.
    void reportSave(bool saved);
    void setLastError(std::optional<std::string> message) { publish(m_lastError, std::move(message)); }
    void restartListenOnlyKeysIfTrusted();
    // The keys are taken only while the selected output uses the own volume; tells a running key monitor
    // whenever that may have changed.
    void updateVolumeKeyTaking();
    // The calibration warning reads the selected output's system volume: its changes are announced.
    void watchSelectedVolume();
    void stopWatchingVolume();

    ProfileStore& m_store;
    AudioHardware& m_hardware;
    MainLoop& m_loop;
    const PermissionProbe& m_permissions;
    PermissionRequests& m_permissionRequests;
    std::function<std::unique_ptr<EventTap>()> m_makeEventTap;
    FilePanels& m_filePanels;
    FileAccess& m_files;
    LoginItem& m_loginItem;

    ChangeAnnouncer m_announcer;
    std::vector<AudioDevice> m_devices;
    std::optional<AudioDevice> m_selectedDevice;
    bool m_bypass = false;
    std::optional<std::string> m_lastError;
    bool m_volumeKeysNeedPermission = false;
    bool m_audioAccessRefused = false;
    // What the selected output last answered about its system volume while it was listed.
    struct SystemVolumeMemory {
        std::string uid;
        bool settable = true;
    };
    mutable SystemVolumeMemory m_systemVolumeMemory;
    // The volume listener on the selected output, when one is installed.
    std::optional<AudioObjectID> m_watchedVolumeDevice;
    PropertyListenerID m_volumeListener = 0;
    std::optional<PropertyListenerID> m_putBackListener;
    bool m_putBackSaid = false;
    // The message the last failed import left in lastError; a good import clears it.
    std::optional<std::string> m_importError;

    MainQueueScheduler m_scheduler;
    HardwareRouteBackend m_backend;
    // The device queries hold no state; this instance only answers them and never listens.
    AudioDeviceMonitor m_deviceQueries;
    std::unique_ptr<ExcludedApplicationsModel> m_excludedApplications;
    std::unique_ptr<AudioRouteController> m_route;
    std::unique_ptr<CalibrationPlayer> m_calibration;
    std::unique_ptr<VolumeOverlayController> m_volumeOverlay;
    std::unique_ptr<VolumeKeyMonitor> m_volumeKeys;
    std::unique_ptr<AudioDeviceMonitor> m_deviceMonitor;
    std::vector<CancelOperation> m_cancellables;
    bool m_savePending = false;
    CancelOperation m_saveTask;
    // Declared last: callbacks check it, and it expires first when the model goes.
    Lifetime m_lifetime;
};

} // namespace calmora
