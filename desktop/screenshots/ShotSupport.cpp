/*
 * Lets queued Qt events run for a set time between pictures, and writes finished pictures as PNG
 * files.
 */
#include "ShotSupport.h"

#include <QDir>
#include <QEventLoop>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <cstdio>

namespace calmora::shots {

void wait(double seconds) {
    QEventLoop loop;
    // 0.5 seconds become 500 ms. The timer can fire only once exec runs, so quit is not missed.
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

bool save(const QPixmap& picture, const QDir& folder, const QString& name) {
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (!picture.save(path)) {
        std::fprintf(stderr, "calmora-screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace calmora::shots
