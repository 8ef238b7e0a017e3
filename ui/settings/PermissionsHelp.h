#pragma once

#include <QTextBrowser>

namespace calmora {

// The permissions help: a window on the bundled page, which has one section per permission, under the
// anchors audio-capture, volume-keys and volume-indicator. No browser is needed.
class PermissionsHelp : public QTextBrowser {
    Q_OBJECT

public:
    explicit PermissionsHelp(QWidget* parent = nullptr);

    // Shows the window (raised, activated) with the section under `anchor` at the top.
    void showAnchor(const QString& anchor);

    static const QUrl& pageUrl();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void scrollToSection(const QString& anchor);
};

} // namespace calmora
