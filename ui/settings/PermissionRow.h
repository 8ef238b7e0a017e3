#pragma once

#include "PermissionStatus.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace calmora {

// One permission of the settings: its name and purpose, a coloured status capsule and, while the permission
// is refused, a hint and a "Show How" button. It shows the status its owner pushes and reports the button.
class PermissionRow : public QWidget {
    Q_OBJECT

public:
    PermissionRow(const QString& title, const QString& detail, const QString& notNeededText,
                  QWidget* parent = nullptr);

    void setStatus(PermissionStatus status);
    // Where the permission cannot be granted at all, only worked around: what the capsule says instead of
    // "Needs permission", and the row's purpose; the restart hint goes (nothing to restart for), "Show How"
    // stays.
    void setCannotBeGranted(const QString& statusText, const QString& detail);
    PermissionStatus status() const { return m_status; }

    // For tests and screenshots.
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* hint() const { return m_hint; }
    QPushButton* showHowButton() const { return m_showHow; }

    // The status capsule's text for each status.
    static QString statusText(PermissionStatus status, const QString& notNeededText);

signals:
    void showHowClicked();

private:
    QString m_notNeededText;
    QString m_cannotBeGrantedText;
    QLabel* m_detail;
    PermissionStatus m_status = PermissionStatus::notChecked;
    QLabel* m_statusLabel;
    QLabel* m_hint;
    QPushButton* m_showHow;
};

} // namespace calmora
