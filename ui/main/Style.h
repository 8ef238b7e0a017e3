#pragma once

// How the main window's semantic text styles, colours and symbols map to Qt: colours from the widget's
// palette, sizes relative to the application font, freedesktop icon names with our own SVGs as fallback.

#include "NumberSymbols.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QToolButton>

class QLabel;
class QLocale;
class QPalette;
class QWidget;

namespace calmora::style {

// Point sizes of the text styles, relative to a 13-point body text.
enum class TextStyle { title2, headline, body, callout, footnote, caption };
QFont font(TextStyle textStyle, const QFont& base, bool semibold = false);
void apply(QLabel* label, TextStyle textStyle, bool semibold = false);

// Accents chosen to read on both a light and a dark palette.
QColor blue();
QColor green();
QColor orange();
QColor red();
QColor label(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor quaternary(const QPalette& palette);
QColor withAlpha(QColor color, double opacity);
// Sets the label's text colour (its WindowText role).
void setTextColor(QLabel* label, const QColor& color);

// The symbol's freedesktop icon, else the bundled one. Names: speaker.slash, speaker.slash.fill,
// speaker.wave.1.fill, speaker.wave.2.fill, speaker.wave.3.fill, minus.circle, plus.circle, keyboard,
// exclamationmark.triangle, minus, app.
QIcon symbol(const char* name);
// The borderless minus or plus beside a step slider, reached by Tab, its name also its tooltip.
QToolButton* stepButton(const char* symbolName, const QString& accessibleName, QWidget* parent);

// A tooltip that shows `text` exactly as it is: Qt renders any tooltip that looks like markup as rich text,
// and names come from devices and other programs.
QString plainToolTip(const QString& text);

// The locale's decimal separator, minus and plus signs, for the status-text formatters.
NumberSymbols numberSymbols(const QLocale& locale);

} // namespace calmora::style
