// calmora-window-shot: saves what an X11 window shows as PNG (for scripts: the window is named by its id).

#include <QGuiApplication>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: calmora-window-shot WINDOW-ID OUT.png\n"
                   "Saves what the window (an X11 id, decimal or 0x-hex) shows on the screen as PNG.\n",
                   stderr);
        return 2;
    }
    const std::string idText = argv[1];
    const std::string outPath = argv[2];
    char* end = nullptr;
    // strtoull() sets errno on overflow but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const unsigned long long id = std::strtoull(idText.c_str(), &end, 0);
    // Empty text needs its own test, because there end already points at the terminator.
    if (idText.empty() || *end != '\0' || errno != 0 || id == 0) {
        std::fprintf(stderr, "calmora-window-shot: not a window id: %s\n", idText.c_str());
        return 2;
    }
    // Created after the argument checks, so a wrong call is reported even without a display, and
    // before the screen and pixmap, which need it.
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen != nullptr ? screen->grabWindow(static_cast<WId>(id)) : QPixmap();
    if (shot.isNull()) {
        std::fprintf(stderr, "calmora-window-shot: cannot grab window %s\n", idText.c_str());
        return 1;
    }
    QSaveFile file(QString::fromStdString(outPath));
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed save
    // leaves an earlier picture intact.
    if (!file.open(QIODevice::WriteOnly) || !shot.save(&file, "PNG") || !file.commit()) {
        std::fprintf(stderr, "calmora-window-shot: cannot write %s\n", outPath.c_str());
        return 1;
    }
    return 0;
}
