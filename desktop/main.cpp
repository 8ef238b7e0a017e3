// calmora: the desktop application. Levels what the computer plays from its start until Quit, with or without
// its window; quitting, SIGTERM or SIGINT put every stream back where it played before.

#include "AppModel.h"
#include "DesktopApplication.h"
#include "FileDefaultsStore.h"
#include "LaunchArguments.h"
#include "PipeWireHardware.h"
#include "QtMainLoop.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QScreen>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifndef CALMORA_VERSION
// Fallbacks for a build that defines neither macro; both must stay string literals, as they are
// joined to others at compile time.
#define CALMORA_VERSION "0"
#endif
#ifndef CALMORA_DATA_FROM_BINARY
#define CALMORA_DATA_FROM_BINARY "../share/calmora"
#endif

namespace {

// Read by help2man for the manual page too: "Usage:" lines are the synopsis, the paragraph after them the
// description, "Options:" heads the options; an option's text starts in column 22 (help2man needs 20 or
// more under an option that fills its line).
const char* const usage =
    "Usage: calmora [--background | --volume-up | --volume-down | --volume-mute]\n"
    "  or:  calmora --help | --version\n"
    "\n"
    "Keeps everything this computer plays at a steady, comfortable loudness. One instance runs per session;\n"
    "starting it again brings its window forward. Closing the window leaves it levelling; Quit ends it.\n"
    "\n"
    "Options:\n"
    "  --background        start without opening the window (as at login): in the tray, or where\n"
    "                      there is none in the background, saying once how to open the window;\n"
    "                      changes nothing when Calmora runs\n"
    "  --volume-up, --volume-down, --volume-mute\n"
    "                      act as that volume key would, on any output (for desktop shortcuts,\n"
    "                      e.g. on Wayland); one of them at a time; starts Calmora in the\n"
    "                      background when it is not running\n"
    "  --help              show this text\n"
    "  --version           show the version\n";

// The handler writes to [1] and the event loop reads from [0]. A signal handler takes no user
// data, so the pair has to be global.
int signalSockets[2] = {-1, -1};

// Runs in the middle of whatever the signal interrupted, so it uses only the async-signal-safe
// write and restores errno for the interrupted code. If the buffer is full the byte is lost, which
// does no harm: unread bytes already wake the reader.
void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(signalSockets[1], &byte, 1);
    errno = saved;
}

// The calibration sample: in the data folder beside the program, installed or in the build tree.
std::string samplePath(const QString& applicationDir) {
    // With the default folder, /usr/bin becomes /usr/bin/../share/calmora/test.wav, which
    // cleanPath shortens to /usr/share/calmora/test.wav.
    return QDir::cleanPath(applicationDir + QStringLiteral("/" CALMORA_DATA_FROM_BINARY "/test.wav"))
        .toStdString();
}

} // namespace

int main(int argc, char** argv) {
    const calmora::LaunchArguments arguments =
        calmora::parseLaunchArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!arguments.error.empty()) {
        std::fprintf(stderr, "calmora: %s\n%s", arguments.error.c_str(), usage);
        return 2;
    }
    switch (arguments.request) {
    case calmora::LaunchArguments::Request::help:
        std::fputs(usage, stdout);
        return 0;
    case calmora::LaunchArguments::Request::version:
        std::printf("calmora %s\n", CALMORA_VERSION);
        return 0;
    case calmora::LaunchArguments::Request::run:
        break;
    }
    const std::optional<calmora::VolumeKey> volumeKey = arguments.volumeKey;
    const bool background = arguments.background;

    // Global key grabs and a freely placed popup need X11, so a Wayland session runs us under XWayland
    // unless the user chose a platform.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr &&
        std::getenv("DISPLAY") != nullptr) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }

    // Read before Qt takes it from the environment: a running instance ends this launch's feedback.
    const QVariantMap platformData = calmora::SingleInstance::launchPlatformData();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calmora"));
    QApplication::setApplicationVersion(QStringLiteral(CALMORA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("org.calmora.Calmora"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/calmora/icons/app.svg")));

    // Before the name is claimed: a stop asked for as soon as the name shows must end us cleanly.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0) {
        std::perror("calmora: socketpair");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    QSocketNotifier signalNotifier(signalSockets[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [] {
        char bytes[16];
        while (::read(signalSockets[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });

    calmora::SingleInstance instance;
    switch (instance.claim(QDBusConnection::sessionBus(), {volumeKey, background, platformData})) {
    case calmora::SingleInstance::Outcome::forwarded:
        return 0;
    case calmora::SingleInstance::Outcome::unanswered:
        std::fprintf(
            stderr,
            "calmora: Calmora is already running in this session but did not answer within %d seconds "
            "(it may be stopped or busy). Nothing was started. End that process, or wait for it, and "
            "start Calmora again.\n",
            calmora::SingleInstance::forwardTimeoutMilliseconds / 1000);
        return 1;
    case calmora::SingleInstance::Outcome::first:
    case calmora::SingleInstance::Outcome::alone:
        break;
    }

    calmora::QtMainLoop loop;
    // Without a sound server the application still opens; the hardware keeps trying to connect.
    calmora::PipeWireHardware hardware(loop);
    QSocketNotifier pipeWire(hardware.fd(), QSocketNotifier::Read);
    QObject::connect(&pipeWire, &QSocketNotifier::activated, &application,
                     [&hardware] { hardware.dispatch(); });

    calmora::DesktopApplication desktop({
        hardware,
        loop,
        calmora::chooseDefaultsStore(calmora::FileDefaultsStore::defaultFolder()),
        []() -> std::optional<int> {
            const QScreen* screen = QGuiApplication::primaryScreen();
            if (screen == nullptr) {
                return std::nullopt;
            }
            return screen->availableGeometry().height();
        },
        samplePath(QCoreApplication::applicationDirPath()),
        QCoreApplication::applicationFilePath().toStdString(),
    });
    desktop.serve(instance);
    desktop.start({volumeKey, background, platformData});
    const int status = QApplication::exec();
    desktop.shutdown();
    return status;
}
