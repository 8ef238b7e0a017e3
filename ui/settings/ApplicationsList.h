#pragma once

#include "ExcludedApplicationsModel.h"

#include <QString>
#include <QWidget>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace calmora {

class ToggleSwitch;

// The rows of the settings' Applications section: one per program playing now or kept out, its name as
// plain text (shortened like the other rows' names), whether it plays, and a "Level its sound" switch (a
// JACK program, which Calmora never levels, says so in its place; one sent to another output says where,
// with a "Level It" button that brings it to the route's output). It
// holds no state of its own: setRows() shows the model's rows, a flip is reported and shows only once the
// model's rows say so.
class ApplicationsList : public QWidget {
    Q_OBJECT

public:
    // Names longer than this many characters are shortened, as the output menu shortens output names.
    static constexpr std::size_t nameCharacters = 36;

    explicit ApplicationsList(QWidget* parent = nullptr);

    // Rebuilds the rows when they differ from those shown; equal rows leave every widget as it is.
    void setRows(const std::vector<ExcludedApplicationsModel::Row>& rows);

    // For tests and screenshots: the switch and the name label of the row for `binary`, or null.
    ToggleSwitch* switchFor(const QString& binary) const;
    QLabel* nameFor(const QString& binary) const;
    // The note a JACK program's row shows instead of the switch, or null.
    QLabel* jackNoteFor(const QString& binary) const;
    // The "Level It" button of a row playing on another output, or null; the line under the name.
    QPushButton* levelItFor(const QString& binary) const;
    QLabel* detailFor(const QString& binary) const;
    int rowCount() const { return static_cast<int>(m_rows.size()); }

signals:
    void levelledChangedByUser(const QString& binary, bool levelled);
    void bringIntoLevellingByUser(const QString& binary);

private:
    QVBoxLayout* m_layout;
    QLabel* m_empty;
    std::vector<ExcludedApplicationsModel::Row> m_rows;
    std::vector<QWidget*> m_rowWidgets;
    bool m_shown = false;
};

} // namespace calmora
