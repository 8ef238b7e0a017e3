/*
 * Shows one permission as texts on the left and a status capsule with a button on the right.
 * Everything that depends on the status is worked out in setStatus(), which the constructor calls
 * last and setCannotBeGranted() calls again after storing its text. The owner pushes each status
 * in; the row asks nobody for it and just passes the button's click on as a signal.
 */
#include "PermissionRow.h"

#include "Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace calmora {

PermissionRow::PermissionRow(const QString& title, const QString& detail, const QString& notNeededText,
                             QWidget* parent)
    : QWidget(parent), m_notNeededText(notNeededText) {
    auto* titleLabel = new QLabel(title, this);
    m_detail = new QLabel(detail, this);
    style::apply(m_detail, style::TextStyle::caption);
    style::setTextColor(m_detail, style::secondary(m_detail->palette()));
    m_detail->setWordWrap(true);
    m_hint = new QLabel(tr("Changed it and still not working? Quit Calmora and start it again."), this);
    style::apply(m_hint, style::TextStyle::caption);
    style::setTextColor(m_hint, style::orange());
    m_hint->setWordWrap(true);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(titleLabel);
    texts->addWidget(m_detail);
    texts->addWidget(m_hint);

    m_statusLabel = new QLabel(this);
    style::apply(m_statusLabel, style::TextStyle::caption, true);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_showHow = new QPushButton(tr("Show How"), this);
    connect(m_showHow, &QPushButton::clicked, this, &PermissionRow::showHowClicked);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addLayout(texts, 1);
    row->addSpacing(8);
    row->addWidget(m_statusLabel, 0, Qt::AlignVCenter);
    row->addWidget(m_showHow, 0, Qt::AlignVCenter);
    // Has to come after the labels and the button exist, since it writes to all of them.
    setStatus(PermissionStatus::notChecked);
}

QString PermissionRow::statusText(PermissionStatus status, const QString& notNeededText) {
    switch (status) {
    case PermissionStatus::working:
        return tr("Working");
    case PermissionStatus::needsPermission:
        return tr("Needs permission");
    case PermissionStatus::notChecked:
        return tr("Not checked yet");
    case PermissionStatus::notNeeded:
        return notNeededText;
    }
    return {};
}

void PermissionRow::setStatus(PermissionStatus status) {
    m_status = status;
    // The secondary colour stays for both "not checked" and "not needed": neither is a success or
    // a problem.
    QColor color = style::secondary(palette());
    if (status == PermissionStatus::working) {
        color = style::green();
    } else if (status == PermissionStatus::needsPermission) {
        color = style::orange();
    }
    const QColor background = style::withAlpha(color, 0.18);
    // Half the text height plus the 3px padding gives round ends: a 16px font makes a capsule
    // about 22px high with a radius of 11.
    const int radius = m_statusLabel->fontMetrics().height() / 2 + 3;
    // With the colours' own alpha: the secondary colour may be the text colour made translucent.
    const auto rgba = [](const QColor& c) {
        return QStringLiteral("rgba(%1, %2, %3, %4)")
            .arg(c.red())
            .arg(c.green())
            .arg(c.blue())
            .arg(c.alphaF());
    };
    // The first arg() fills %1 and %2 together and the next one fills %3. Numbers are written
    // without the user's locale, so the alpha keeps its decimal point, as a style sheet needs.
    m_statusLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background-color: %2; border-radius: %3px; padding: 3px 10px; }")
            .arg(rgba(color), rgba(background))
            .arg(radius));
    const bool refused = status == PermissionStatus::needsPermission;
    // The replacement text stands in for "Needs permission" alone; a row marked as impossible to
    // grant still says "Working" if that status arrives.
    m_statusLabel->setText(refused && !m_cannotBeGrantedText.isEmpty() ? m_cannotBeGrantedText
                                                                       : statusText(status, m_notNeededText));
    m_hint->setVisible(refused && m_cannotBeGrantedText.isEmpty());
    m_showHow->setVisible(refused);
}

// The text is kept in a member, so the call works before or after the first status and holds for
// later ones. Repeating the current status redraws the capsule and the hint at once.
void PermissionRow::setCannotBeGranted(const QString& statusText, const QString& detail) {
    m_cannotBeGrantedText = statusText;
    m_detail->setText(detail);
    setStatus(m_status);
}

} // namespace calmora
