/*
 * Takes pictures of the settings window by building a complete application model for each scene on
 * simulated hardware. `settingsShots` passes one `Scene` after another to `shoot`, which turns its
 * flags into a device, permissions, saved exclusions and faults, opens the window, grabs it and
 * stops the route. Scenes share the event loop and the process environment, so `shoot` puts back
 * the variable it changes. The permissions help follows, one window moved from section to section.
 * A failed picture makes the result false but does not stop the later ones.
 */
#include "SettingsShots.h"

#include "AppModel.h"
#include "AppUpdates.h"
#include "ApplicationsList.h"
#include "DesktopServices.h"
#include "ExcludedApplications.h"
#include "LoginItem.h"
#include "MemoryDefaultsStore.h"
#include "PermissionsHelp.h"
#include "PosixFileAccess.h"
#include "ProfileStore.h"
#include "QtVolumeOverlayPanel.h"
#include "SettingsWindow.h"
#include "ShotSupport.h"
#include "SimulatedHardware.h"

#include <QDir>
#include <QEventLoop>
#include <QScrollArea>
#include <QTimer>
#include <cstdio>
#include <functional>

namespace calmora {
namespace {

// Key permissions as the picture needs them; requests change nothing.
class ChosenPermissions : public PermissionProbe, public PermissionRequests {
public:
    bool listenAccess = false;
    bool trusted = false;
    bool hasListenAccess() const override { return listenAccess; }
    bool hasVolumeKeysToItself() const override { return trusted; }
    void requestListenAccess() override {}
    void requestVolumeKeysToItself() override {}
};

// Stays unregistered whatever is asked, so taking pictures leaves the login of the user running
// them alone.
class NoLoginItem : public LoginItem {
public:
    std::optional<std::string> setRegistered(bool) override { return std::nullopt; }
    bool isRegistered() const override { return false; }
};

// One model on one simulated output with the permissions given.
struct Scene {
    // Picks the output: "speakers" with a volume control at 0.5, or "digital" with no volume
    // control at all.
    bool systemVolume = true;
    // Makes creating a process tap fail with a permissions error. It also turns processing on, so
    // `routeRuns` need not be set with it.
    bool captureRefused = false;
    bool routeRuns = false;
    bool listenAccess = false;
    bool trusted = false;
    // Programs playing, two of them kept out (one of those no longer playing) and one through JACK, for the
    // Applications section.
    bool applications = false;
    // As in a Wayland session, where no X11 client sees the volume keys.
    bool wayland = false;
};

// The locals are declared in order of dependence. They are destroyed in reverse, so the window
// goes before the model, and the model before the services, store and hardware it was given by
// reference.
bool shoot(MainLoop& loop, const Scene& scene, const QDir& folder, const QString& name) {
    SimulatedHardware hardware(loop);
    SimulatedHardware::DeviceSetup output(scene.systemVolume ? "speakers" : "digital",
                                          scene.systemVolume ? "Speakers" : "Digital Output");
    if (scene.systemVolume) {
        output.channelVolume = SimulatedHardware::VolumeControl{0.5f, true};
    }
    hardware.addDevice(output);
    MemoryDefaultsStore defaults;
    if (scene.applications) {
        const struct {
            std::int32_t pid;
            const char* binary;
            const char* name;
            bool jack;
        } programs[] = {
            {7001, "firefox-esr", "Firefox", false},
            {7002, "supertuxkart", "SuperTuxKart", false},
            {7003, "rhythmbox", "Rhythmbox", false},
            {7004, "orca", "Orca Screen Reader: speech and braille for the desktop", false},
            {7005, "ardour8", "Ardour", true},
        };
        for (const auto& program : programs) {
            const AudioObjectID process = hardware.addProcess(program.pid, program.binary, program.name);
            if (program.jack) {
                hardware.setJACKClient(process);
            }
            hardware.startPlaying(process, 440, 0.1f);
        }
        // Saved before the store and the model are built on these defaults. SuperTuxKart is also
        // in the table above and so is excluded while playing; Bitwig Studio is not, and so stands
        // for an excluded program that is silent.
        ExcludedApplications::save(defaults,
                                   {{"supertuxkart", "SuperTuxKart"}, {"bitwig-studio", "Bitwig Studio"}});
    }
    ProfileStore store(defaults);
    NoSleepWake sleepWake;
    ChosenPermissions permissions;
    permissions.listenAccess = scene.listenAccess;
    permissions.trusted = scene.trusted;
    QtFilePanels filePanels;
    PosixFileAccess files;
    NoLoginItem loginItem;
    QtActivationSource activation;
    // Filled by position, so the order must follow the fields of `AppServices`. `permissions`
    // appears twice because one object is both the probe and the receiver of requests.
    AppServices services{
        hardware,
        loop,
        sleepWake,
        permissions,
        permissions,
        [] { return std::make_unique<UnavailableEventTap>(); },
        [](VolumeOverlayState& state) { return std::make_unique<QtVolumeOverlayPanel>(state); },
        filePanels,
        files,
        loginItem,
        activation,
        "",
    };
    AppModel model(store, services);
    // The fault has to be in place before processing is turned on below, or the first tap could
    // succeed.
    if (scene.captureRefused) {
        hardware.injectFault({SimulatedHardware::Operation::createProcessTap, kAudioDevicePermissionsError});
    }
    if (scene.routeRuns || scene.captureRefused) {
        model.setProcessingEnabled(true);
    }
    const AppUpdates updates;
    // The window reads the session type as it is built.
    const QByteArray sessionType = qgetenv("XDG_SESSION_TYPE");
    // Other scenes leave the variable alone and show whatever session type the program was started
    // in.
    if (scene.wayland) {
        qputenv("XDG_SESSION_TYPE", "wayland");
    }
    SettingsWindow window(model, loop, updates);
    // A null value means the variable was not set, which differs from set but empty; it is then
    // removed again, so the next scene finds the environment as it was.
    if (sessionType.isNull()) {
        qunsetenv("XDG_SESSION_TYPE");
    } else {
        qputenv("XDG_SESSION_TYPE", sessionType);
    }
    window.show();
    shots::wait(0.5);
    if (scene.applications) {
        // The section alone: its header, caption and rows.
        QWidget* section = window.applications()->parentWidget()->parentWidget();
        // Saved before the window is hidden. The section is reached as the grandparent of the
        // list, so changing that nesting in the window changes what is pictured.
        const bool saved = shots::save(section->grab(), folder, name);
        window.hide();
        model.route().stop();
        return saved;
    }
    bool ok = shots::save(window.grab(), folder, name);
    // The first picture shows the window as it stands, the second the whole content of its scroll
    // area, including what is scrolled out of view. "-full" follows the suffix: with "-dark",
    // "settings-working" gives settings-working-dark.png and settings-working-dark-full.png.
    ok = shots::save(window.findChild<QScrollArea*>()->widget()->grab(), folder,
                     name + QStringLiteral("-full")) &&
         ok;
    window.hide();
    model.route().stop();
    return ok;
}

} // namespace

bool settingsShots(MainLoop& loop, const QDir& folder, const QString& suffix) {
    bool ok = true;
    // An empty `Scene` is the first launch: speakers with a volume control, no key permissions and
    // processing not turned on. The call stands before `&& ok` here and below, because the other
    // way round one failure would skip the remaining pictures.
    ok = shoot(loop, {}, folder, "settings-first-launch" + suffix) && ok;
    // Designated initialisers must keep the order in which `Scene` declares its fields.
    ok = shoot(loop, {.systemVolume = true, .routeRuns = true}, folder, "settings-working" + suffix) && ok;
    ok = shoot(loop, {.systemVolume = false, .captureRefused = true}, folder,
               "settings-needs-permission" + suffix) &&
         ok;
    ok = shoot(loop, {.systemVolume = false, .routeRuns = true, .listenAccess = true}, folder,
               "settings-listen-only" + suffix) &&
         ok;
    ok = shoot(loop, {.systemVolume = false, .routeRuns = true, .wayland = true}, folder,
               "settings-wayland" + suffix) &&
         ok;
    ok = shoot(loop, {.systemVolume = false, .routeRuns = true, .listenAccess = true, .trusted = true},
               folder, "settings-all-granted" + suffix) &&
         ok;

    ok = shoot(loop, {.systemVolume = true, .routeRuns = true, .applications = true}, folder,
               "settings-applications" + suffix) &&
         ok;

    PermissionsHelp help;
    for (const char* anchor : {"audio-capture", "volume-keys", "volume-indicator"}) {
        // Each section needs its own wait after the move, so that the grab shows the new position.
        help.showAnchor(QString::fromLatin1(anchor));
        shots::wait(0.4);
        ok = shots::save(help.grab(), folder,
                         QStringLiteral("help-") + QString::fromLatin1(anchor) + suffix) &&
             ok;
    }
    return ok;
}

} // namespace calmora
