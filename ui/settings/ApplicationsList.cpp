/*
 * Builds a row of widgets for each entry handed over by the model and turns clicks into signals
 * that carry the program's binary name. setRows() drives it: it compares the new rows with the
 * copy kept from last time, discards the old widgets and builds new ones with a note, a button or
 * a switch at the right. A click changes nothing in m_rows, so the owner acts on the signal and
 * calls setRows() again. The lookup methods find a row by its object name, then a child by a fixed
 * name, so those names must match the ones set in setRows().
 */
#include "ApplicationsList.h"

#include "SegmentedControl.h"
#include "StatusLine.h"
#include "Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace calmora {

// The empty note stays the layout's first item; setRows() shows or hides it and appends the rows
// after it.
ApplicationsList::ApplicationsList(QWidget* parent) : QWidget(parent) {
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    m_empty = new QLabel(tr("No application is playing now."), this);
    style::apply(m_empty, style::TextStyle::caption);
    style::setTextColor(m_empty, style::secondary(m_empty->palette()));
    m_layout->addWidget(m_empty);
}

void ApplicationsList::setRows(const std::vector<ExcludedApplicationsModel::Row>& rows) {
    // m_rows starts out empty, so without m_shown a first call with no rows would count as
    // unchanged. Equal rows return before any widget is touched, so a switch survives a refresh
    // that brings nothing new.
    if (m_shown && rows == m_rows) {
        return;
    }
    m_shown = true;
    // Later: the switch being flipped may be in one of them, still inside its own event.
    for (QWidget* widget : m_rowWidgets) {
        // Deletion waits for the event loop, so the old row leaves the layout and is hidden now;
        // otherwise it would stand beside its replacement until then.
        m_layout->removeWidget(widget);
        widget->hide();
        widget->deleteLater();
    }
    m_rowWidgets.clear();
    m_rows = rows;
    m_empty->setVisible(m_rows.empty());
    for (const ExcludedApplicationsModel::Row& row : m_rows) {
        auto* widget = new QWidget(this);
        // The lookups below compare this name with the binary they are given and return the first
        // match.
        widget->setObjectName(QString::fromStdString(row.binary));
        // Names come from other programs: never rich text.
        auto* name =
            new QLabel(QString::fromStdString(shortenedName(row.displayName, nameCharacters)), widget);
        name->setTextFormat(Qt::PlainText);
        name->setObjectName(QStringLiteral("name"));
        // Only a label that no longer shows the whole name needs the tooltip: a 50-character name
        // gets one, a 10-character name does not.
        if (name->text().toStdString() != row.displayName) {
            name->setToolTip(style::plainToolTip(QString::fromStdString(row.displayName)));
        }
        // Without another output to name, the line is shortened as a whole at 36 + 16 = 52
        // characters, any "playing now" included. The form with an output fills both places in one
        // arg() call, so a "%2" inside a program's name is not replaced.
        const QString binaryText = QString::fromStdString(row.binary);
        // Where it plays is the point of the line: the names are shortened each, never the words after them.
        const QString detail =
            !row.playsOn.empty()
                ? tr("%1 · playing on %2 · not levelled")
                      .arg(QString::fromStdString(shortenedName(row.binary, nameCharacters)),
                           QString::fromStdString(shortenedName(row.playsOn, nameCharacters)))
                : QString::fromStdString(shortenedName(
                      (row.playing ? tr("%1 · playing now").arg(binaryText) : binaryText).toStdString(),
                      nameCharacters + 16));
        auto* under = new QLabel(detail, widget);
        under->setTextFormat(Qt::PlainText);
        under->setObjectName(QStringLiteral("detail"));
        style::apply(under, style::TextStyle::caption);
        style::setTextColor(under, style::secondary(under->palette()));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(name);
        texts->addWidget(under);
        auto* layout = new QHBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(12);
        layout->addLayout(texts, 1);
        // The order decides: a JACK row gets the note whatever its other fields say. A row on
        // another output gets the button only while it is to be levelled; with playsOn set and
        // levelled false it falls through to the switch, shown off.
        if (row.jack) {
            // Nothing to switch: Calmora never takes a JACK program's sound.
            auto* jack = new QLabel(tr("JACK · not levelled"), widget);
            jack->setObjectName(QStringLiteral("jack"));
            jack->setToolTip(style::plainToolTip(
                tr("A JACK program connects its sound to an output itself; Calmora leaves it as it plays.")));
            style::apply(jack, style::TextStyle::caption);
            style::setTextColor(jack, style::secondary(jack->palette()));
            layout->addWidget(jack, 0, Qt::AlignVCenter);
        } else if (!row.playsOn.empty() && row.levelled) {
            // Sent to another output by the program, the user or the session manager: taking it would be
            // the user's own move, which the session manager then remembers.
            auto* levelIt = new QPushButton(tr("Level It"), widget);
            levelIt->setObjectName(QStringLiteral("levelIt"));
            levelIt->setToolTip(style::plainToolTip(
                tr("Moves it to the output Calmora levels; that output is remembered for it from now on.")));
            layout->addWidget(levelIt, 0, Qt::AlignVCenter);
            const QString binary = QString::fromStdString(row.binary);
            connect(levelIt, &QPushButton::clicked, this,
                    [this, binary] { emit bringIntoLevellingByUser(binary); });
        } else {
            auto* toggle = new ToggleSwitch(tr("Level its sound"), widget);
            toggle->setObjectName(QStringLiteral("levelled"));
            toggle->setToolTip(tr("Level its sound"));
            // Set before the connection below, so the starting value cannot be reported as a
            // change.
            toggle->setOn(row.levelled);
            layout->addWidget(toggle, 0, Qt::AlignVCenter);
            // The lambda keeps its own copy, because row refers into m_rows, which the next
            // setRows() overwrites.
            const QString binary = QString::fromStdString(row.binary);
            connect(toggle, &ToggleSwitch::toggledByUser, this,
                    [this, binary](bool on) { emit levelledChangedByUser(binary, on); });
        }
        m_layout->addWidget(widget);
        m_rowWidgets.push_back(widget);
    }
}

// Null when no row has this binary, and also when its row holds the JACK note or the button
// instead.
ToggleSwitch* ApplicationsList::switchFor(const QString& binary) const {
    for (QWidget* widget : m_rowWidgets) {
        if (widget->objectName() == binary) {
            return widget->findChild<ToggleSwitch*>(QStringLiteral("levelled"));
        }
    }
    return nullptr;
}

QLabel* ApplicationsList::jackNoteFor(const QString& binary) const {
    for (QWidget* widget : m_rowWidgets) {
        if (widget->objectName() == binary) {
            return widget->findChild<QLabel*>(QStringLiteral("jack"));
        }
    }
    return nullptr;
}

QPushButton* ApplicationsList::levelItFor(const QString& binary) const {
    for (QWidget* widget : m_rowWidgets) {
        if (widget->objectName() == binary) {
            return widget->findChild<QPushButton*>(QStringLiteral("levelIt"));
        }
    }
    return nullptr;
}

// Every row has this line, so null means that there is no row for the binary.
QLabel* ApplicationsList::detailFor(const QString& binary) const {
    for (QWidget* widget : m_rowWidgets) {
        if (widget->objectName() == binary) {
            return widget->findChild<QLabel*>(QStringLiteral("detail"));
        }
    }
    return nullptr;
}

QLabel* ApplicationsList::nameFor(const QString& binary) const {
    for (QWidget* widget : m_rowWidgets) {
        if (widget->objectName() == binary) {
            return widget->findChild<QLabel*>(QStringLiteral("name"));
        }
    }
    return nullptr;
}

} // namespace calmora
