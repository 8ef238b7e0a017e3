/*
 * Turns semantic names into Qt fonts, colours, icons and number signs. Fonts scale from a base
 * font, and the neutral colours come from the palette passed in, so both follow the desktop's
 * settings, while the accents are fixed. symbol() registers the bundled icons on its first call,
 * picks the theme's icon or the bundled one, and passes it through withFadedDisabled();
 * stepButton() builds on it.
 */
#include "Style.h"

#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QTextDocument>
#include <cstring>

// Resources of a static library are registered only when asked for; outside any namespace, as Qt requires.
static void registerBundledIcons() {
    Q_INIT_RESOURCE(calmora_ui);
}

namespace calmora::style {

namespace {

// The styles' own disabled icon turns a grey symbol into much the same grey on a dark palette, so a disabled
// button would look usable: a disabled symbol is the symbol itself, faded.
QIcon withFadedDisabled(const QIcon& icon) {
    QIcon result;
    for (const int size : {14, 16, 20, 24, 32, 44}) {
        // An icon may have nothing to draw at a size; that size is skipped, and if all are, the
        // original icon is returned below.
        const QPixmap normal = icon.pixmap(size, size);
        if (normal.isNull()) {
            continue;
        }
        QPixmap faded(normal.size());
        // The copy has the same pixel count, so it needs the same ratio: at ratio 2 a 16-unit
        // symbol of 32 pixels would otherwise be drawn into the top left quarter only.
        faded.setDevicePixelRatio(normal.devicePixelRatio());
        // A new pixmap's content is undefined until filled.
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setOpacity(0.35);
        painter.drawPixmap(0, 0, normal);
        painter.end();
        result.addPixmap(normal, QIcon::Normal);
        result.addPixmap(faded, QIcon::Disabled);
    }
    return result.isNull() ? icon : result;
}

double points(TextStyle textStyle) {
    switch (textStyle) {
    case TextStyle::title2:
        return 17;
    case TextStyle::headline:
    case TextStyle::body:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::footnote:
    case TextStyle::caption:
        return 10.5;
    }
    // Reached only by a value outside the enumeration; it then counts as body text.
    return 13;
}

} // namespace

QFont font(TextStyle textStyle, const QFont& base, bool semibold) {
    QFont result = base;
    // pointSizeF() is -1 for a font sized in pixels, and setPointSizeF() needs a positive size.
    const double baseSize = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    // With a 10-point base, title2 gives 10 * 17 / 13, about 13.1, and caption about 8.1.
    result.setPointSizeF(baseSize * points(textStyle) / 13.0);
    // A headline has the size of body text, so its weight alone sets it apart.
    if (semibold || textStyle == TextStyle::headline) {
        result.setWeight(QFont::DemiBold);
    }
    return result;
}

void apply(QLabel* label, TextStyle textStyle, bool semibold) {
    // Scales the font the label has now, so a second call compounds: title2 twice takes 10 points
    // to about 17.1.
    label->setFont(font(textStyle, label->font(), semibold));
}

QColor blue() {
    return QColor(0x2f, 0x80, 0xed);
}
QColor green() {
    return QColor(0x2e, 0xa0, 0x4f);
}
QColor orange() {
    return QColor(0xe8, 0x83, 0x0c);
}
QColor red() {
    return QColor(0xe0, 0x3b, 0x2f);
}

QColor label(const QPalette& palette) {
    return palette.color(QPalette::WindowText);
}

QColor secondary(const QPalette& palette) {
    return withAlpha(palette.color(QPalette::WindowText), 0.6);
}

QColor quaternary(const QPalette& palette) {
    return withAlpha(palette.color(QPalette::WindowText), 0.1);
}

QColor withAlpha(QColor color, double opacity) {
    // Multiplies the alpha already there: a half-transparent colour at 0.6 ends at 0.3.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

void setTextColor(QLabel* label, const QColor& color) {
    // A disabled label keeps the palette's disabled colour, so a disabled section reads as one.
    QPalette palette = label->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, color);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, color);
    label->setPalette(palette);
}

QString plainToolTip(const QString& text) {
    // Empty text must stay empty, as the conversion would wrap it in markup and Qt would no longer
    // see an absent tooltip.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap);
}

QToolButton* stepButton(const char* symbolName, const QString& accessibleName, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbol(symbolName));
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    // A mouse click leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QIcon symbol(const char* name) {
    // The static's initialiser runs once, before the first bundled path is used.
    static const bool registered = (registerBundledIcons(), true);
    (void)registered;
    struct Mapping {
        const char* symbol;
        const char* themeName;
    };
    static constexpr Mapping mappings[] = {
        {"speaker.slash", "audio-volume-muted"},
        {"speaker.slash.fill", "audio-volume-muted"},
        {"speaker.wave.1.fill", "audio-volume-low"},
        {"speaker.wave.2.fill", "audio-volume-medium"},
        {"speaker.wave.3.fill", "audio-volume-high"},
        {"minus.circle", "list-remove"},
        {"plus.circle", "list-add"},
        {"keyboard", "input-keyboard"},
        {"exclamationmark.triangle", "dialog-warning"},
    };
    const QIcon fallback(QStringLiteral(":/calmora/icons/%1.svg").arg(QLatin1String(name)));
    for (const Mapping& mapping : mappings) {
        if (std::strcmp(mapping.symbol, name) == 0) {
            return withFadedDisabled(QIcon::fromTheme(QLatin1String(mapping.themeName), fallback));
        }
    }
    // Names without a theme entry, such as "minus" and "app", use the bundled icon directly.
    return withFadedDisabled(fallback);
}

NumberSymbols numberSymbols(const QLocale& locale) {
    NumberSymbols symbols;
    symbols.decimalSeparator = locale.decimalPoint().toStdString();
    symbols.minusSign = locale.negativeSign().toStdString();
    symbols.plusSign = locale.positiveSign().toStdString();
    return symbols;
}

} // namespace calmora::style
