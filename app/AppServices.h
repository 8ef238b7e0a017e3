#pragma once

#include "VolumeOverlayController.h"

#include <functional>
#include <memory>
#include <string>

namespace calmora {

class ActivationSource;
class AudioHardware;
class EventTap;
class FileAccess;
class FilePanels;
class LoginItem;
class MainLoop;
class PermissionProbe;
class PermissionRequests;
class SleepWakeSource;

// The platform services the application model works with. Every reference must outlive the model.
struct AppServices {
    AudioHardware& hardware;
    MainLoop& loop;
    SleepWakeSource& sleepWake;
    const PermissionProbe& permissions;
    PermissionRequests& permissionRequests;
    // Called once, when the volume keys are first needed.
    std::function<std::unique_ptr<EventTap>()> makeEventTap;
    // Called on the first volume-key press that shows the indicator.
    VolumeOverlayController::PanelFactory makeVolumeOverlayPanel;
    FilePanels& filePanels;
    FileAccess& files;
    LoginItem& loginItem;
    ActivationSource& activation;
    // The calibration sample, resources/test.wav as installed.
    std::string calibrationSamplePath;
};

} // namespace calmora
