/*
 * Draws the volume indicator window and places, shows and fades it on request. A change of volume
 * or mute reaches stateChanged(), which updates the accessible name and schedules a repaint;
 * paintEvent() then reads both values from the shared state. orderFront() settles whether the
 * window is shaped, and paintEvent() chooses its background by that. setAlpha() and fadeOut()
 * share a generation counter, so an older fade loses its hold on the opacity as soon as either is
 * called.
 */
#include "QtVolumeOverlayPanel.h"

#include "SliderValues.h"
#include "Style.h"
#include "VolumeOverlayController.h"
#include "VolumeOverlayState.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace calmora {

namespace {

constexpr double cornerRadius = 22;
constexpr int bottomOffset = 120;
constexpr int symbolFrameWidth = 96;
constexpr int symbolFrameHeight = 72;
constexpr int symbolSize = 64;
constexpr int stackSpacing = 18;
constexpr int segmentWidth = 7;
constexpr int segmentHeight = 10;
constexpr int segmentSpacing = 3;
constexpr double segmentRadius = 1.5;
constexpr double unlitOpacity = 0.22;

QString accessibleLabel(bool muted, double volume) {
    if (muted) {
        return QStringLiteral("Volume muted");
    }
    return QStringLiteral("Volume ") + QString::fromStdString(percentText(volume));
}

// The symbol in one colour: theme icons come in their own colours, the indicator draws in its text colour.
QPixmap tinted(const QIcon& icon, int size, const QColor& color, qreal devicePixelRatio) {
    QPixmap pixmap = icon.pixmap(QSize(size, size), devicePixelRatio);
    // A painter cannot be opened on a null pixmap, so a missing icon is handed back as it is and
    // nothing is drawn for it.
    if (pixmap.isNull()) {
        return pixmap;
    }
    QPainter painter(&pixmap);
    // SourceIn keeps the icon's alpha and replaces its colour, so the fill takes the shape of the
    // symbol, soft edges included.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

} // namespace

QPoint volumeOverlayPosition(const QRect& available, const QSize& panel) {
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. On a usable area of
    // 1920 x 1040 at 0,0 the 220 x 170 panel goes to x = (1920 - 220) / 2 = 850 and y = 1040 - 120
    // - 170 = 750.
    return {available.left() + (available.width() - panel.width()) / 2,
            available.bottom() + 1 - bottomOffset - panel.height()};
}

// Works row by row and joins neighbouring rows with the same inset into one rectangle, which keeps
// the region small. With a height of 170 and a radius of 22, row 0 has its centre 21.5 from the
// arc's centre line, so its inset is 22 - sqrt(484 - 462.25) = 17.3, rounded to 17; from row 21 on
// the inset is 0 until the lower corners begin.
QRegion roundedRectRegion(const QSize& size, double radius) {
    const int width = size.width();
    const int height = size.height();
    // At most half the shorter side, so that the upper and lower arcs do not overlap: a 10 x 10
    // square asked for 22 gets 5.
    radius = std::clamp(radius, 0.0, std::min(width, height) / 2.0);
    QRegion region;
    int bandTop = 0;
    // No row has a negative inset, so row 0 always opens a band, and closeBand() adds nothing for
    // the one before it.
    int bandInset = -1;
    const auto closeBand = [&](int bottom) {
        if (bandInset >= 0 && bottom > bandTop && width > 2 * bandInset) {
            region += QRect(bandInset, bandTop, width - 2 * bandInset, bottom - bandTop);
        }
    };
    for (int y = 0; y < height; ++y) {
        // The row's centre, measured from the centre line of the nearer corner arcs.
        const double centre = y + 0.5;
        const double dy = std::max({radius - centre, centre - (height - radius), 0.0});
        const int inset =
            dy > 0
                ? static_cast<int>(std::lround(radius - std::sqrt(std::max(radius * radius - dy * dy, 0.0))))
                : 0;
        if (inset != bandInset) {
            closeBand(y);
            bandTop = y;
            bandInset = inset;
        }
    }
    // The loop closes a band only when the inset changes, so the last one is still open here.
    closeBand(height);
    return region;
}

QtVolumeOverlayPanel::QtVolumeOverlayPanel(VolumeOverlayState& state, std::function<bool()> composited)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                           Qt::X11BypassWindowManagerHint),
      m_state(state), m_composited(std::move(composited)) {
    setObjectName(QStringLiteral("CalmoraVolumeIndicator"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(panelWidth, panelHeight);
    stateChanged(m_state.muted.value(), m_state.volume.value());
    // Observers hear a new value just before it is stored; the other field is read as it stands.
    m_observations.push_back(m_state.volume.observe(
        [this](const double& volume) { stateChanged(m_state.muted.value(), volume); }));
    m_observations.push_back(
        m_state.muted.observe([this](const bool& muted) { stateChanged(muted, m_state.volume.value()); }));
}

QtVolumeOverlayPanel::~QtVolumeOverlayPanel() {
    // The observers capture this panel and the state outlives it, so they have to be cancelled
    // before the panel is gone.
    for (const CancelOperation& cancel : m_observations) {
        cancel();
    }
}

void QtVolumeOverlayPanel::stateChanged(bool muted, double volume) {
    setAccessibleName(accessibleLabel(muted, volume));
    // The repaint runs later from the event loop, when the new value has been stored; painting at
    // once would still read the old one.
    update();
}

void QtVolumeOverlayPanel::placeOnPointerScreen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // The pointer may be on no screen; with no primary screen either, the panel stays where it
    // was.
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen != nullptr) {
        move(volumeOverlayPosition(screen->availableGeometry(), size()));
    }
}

void QtVolumeOverlayPanel::setAlpha(double alpha) {
    // Takes the opacity away from a running fade, whose next step would otherwise overwrite the
    // value set here.
    ++m_fadeGeneration;
    setWindowOpacity(alpha);
}

void QtVolumeOverlayPanel::orderFront() {
    const bool shaped = !m_composited();
    // The mask is touched only when the compositing answer has changed or a shaped window has no
    // mask yet. It is settled before show(), so the window does not appear with its corners uncut.
    if (shaped != m_shaped || (shaped && mask().isEmpty())) {
        m_shaped = shaped;
        if (shaped) {
            setMask(roundedRectRegion(size(), cornerRadius));
        } else {
            clearMask();
        }
        update();
    }
    show();
    raise();
}

void QtVolumeOverlayPanel::fadeOut(double seconds, std::function<void()> completed) {
    const int generation = ++m_fadeGeneration;
    auto* animation = new QVariantAnimation(this);
    // Starts from the present opacity, so a fade that follows a half-finished one does not jump
    // back to full.
    animation->setStartValue(windowOpacity());
    animation->setEndValue(0.0);
    animation->setDuration(static_cast<int>(seconds * 1000));
    connect(animation, &QVariantAnimation::valueChanged, this, [this, generation](const QVariant& value) {
        if (generation == m_fadeGeneration) {
            setWindowOpacity(value.toDouble());
        }
    });
    // Not tied to the generation: `completed` also runs at the end of a fade that setAlpha() or a
    // newer fade has overtaken, so the callback has to tell whether it still applies. It must not
    // be empty. Destroying the panel deletes the animation with it.
    connect(animation, &QVariantAnimation::finished, this,
            [completed = std::move(completed)] { completed(); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void QtVolumeOverlayPanel::orderOut() {
    hide();
}

void QtVolumeOverlayPanel::paintEvent(QPaintEvent*) {
    const bool muted = m_state.muted.value();
    const double volume = m_state.volume.value();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The translucent material: the window colour, mostly opaque, with a faint edge. Without a compositor the
    // alpha would only darken it.
    QColor background = palette().color(QPalette::Window);
    background.setAlphaF(m_shaped ? 1.0f : 0.88f);
    if (m_shaped) {
        // The window's shape cuts the corners; the faint edge then blends with the box, not with nothing,
        // which would show as a black line.
        painter.fillRect(rect(), background);
    }
    painter.setPen(QPen(style::withAlpha(palette().color(QPalette::WindowText), 0.12), 1));
    painter.setBrush(background);
    // Moved in by half a pixel so that the edge, 1 wide, covers whole pixels and is not clipped by
    // the window.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);

    const QColor foreground = palette().color(QPalette::WindowText);
    const int segmentsWidth =
        volumeOverlaySegmentCount * segmentWidth + (volumeOverlaySegmentCount - 1) * segmentSpacing;
    const int stackHeight = symbolFrameHeight + stackSpacing + segmentHeight;
    // Symbol, gap and segments are centred as one stack: 72 + 18 + 10 = 100 in a height of 170
    // leaves 35 above and below.
    const int top = (height() - stackHeight) / 2;

    const QRect symbolFrame((width() - symbolFrameWidth) / 2, top, symbolFrameWidth, symbolFrameHeight);
    const QPixmap symbol = tinted(style::symbol(std::string(speakerSymbolName(muted, volume)).c_str()),
                                  symbolSize, foreground, devicePixelRatioF());
    // center() of an even-sized rectangle lies just before the true middle, which the + 1 makes up
    // for: the frame spans x 62 to 157, its center() is 109, and 109 - 32 + 1 = 78 leaves 78 on
    // both sides of the symbol.
    const QRect symbolRect(symbolFrame.center().x() - symbolSize / 2 + 1,
                           symbolFrame.center().y() - symbolSize / 2 + 1, symbolSize, symbolSize);
    painter.drawPixmap(symbolRect, symbol);

    const int lit = litSegmentCount(muted, volume);
    const double left = (width() - segmentsWidth) / 2.0;
    const double y = symbolFrame.bottom() + 1 + stackSpacing;
    painter.setPen(Qt::NoPen);
    for (int index = 0; index < volumeOverlaySegmentCount; ++index) {
        // The first `lit` segments are drawn in full colour, the rest faintly, so the whole scale
        // stays visible when none is lit.
        painter.setBrush(index < lit ? foreground : style::withAlpha(foreground, unlitOpacity));
        painter.drawRoundedRect(
            QRectF(left + index * (segmentWidth + segmentSpacing), y, segmentWidth, segmentHeight),
            segmentRadius, segmentRadius);
    }
}

} // namespace calmora
