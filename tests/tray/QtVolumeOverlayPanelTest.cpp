// The volume indicator's window: how it is placed, what it tells assistive technology, that it can never
// take the focus or a click, and its fade driven by the overlay controller on the real Qt loop.

#include "QtVolumeOverlayPanel.h"

#include "QtMainLoop.h"
#include "VolumeOverlayController.h"
#include "VolumeOverlayState.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace calmora {
namespace {

TEST(QtVolumeOverlayPanel, NeverTakesTheFocusOrAClickAndStaysOnTop) {
    VolumeOverlayState state;
    QtVolumeOverlayPanel panel(state);
    const Qt::WindowFlags flags = panel.windowFlags();
    // Not accepting the focus covers the keyboard and being transparent for input covers the
    // pointer, which then reaches the window beneath; neither flag implies the other.
    for (const Qt::WindowType flag : {Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput,
                                      Qt::WindowStaysOnTopHint, Qt::FramelessWindowHint}) {
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    }
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(panel.size(), QSize(220, 170));
}

TEST(QtVolumeOverlayPanel, AccessibleLabelFollowsTheState) {
    VolumeOverlayState state;
    QtVolumeOverlayPanel panel(state);
    // The name is there from the construction on, before the state has changed once.
    EXPECT_EQ(panel.accessibleName(), QStringLiteral("Volume 100%"));
    struct Row {
        bool muted;
        double volume;
        const char* label;
    };
    // One panel goes through all rows, so each name must replace the last. The second row has a
    // volume of 80% that the muted state hides; the last one changes the volume alone.
    for (const Row& row : {Row{false, 0.44, "Volume 44%"}, Row{true, 0.8, "Volume muted"},
                           Row{false, 0.0, "Volume 0%"}, Row{false, 0.5, "Volume 50%"}}) {
        SCOPED_TRACE(row.label);
        state.volume.set(row.volume);
        state.muted.set(row.muted);
        EXPECT_EQ(panel.accessibleName(), QString::fromLatin1(row.label));
    }
}

TEST(QtVolumeOverlayPanel, CentredAndAHundredAndTwentyAboveTheUsableBottom) {
    struct Row {
        const char* name;
        QRect available;
        QPoint expected;
    };
    // x centres the 220 wide panel and y leaves 120 under its 170 height. In the first row that is
    // (1280 - 220) / 2 = 530 and 760 - 120 - 170 = 470. The other two have an origin that is not
    // zero, which has to be added: 1280 + (1920 - 220) / 2 = 2130, and a bottom edge at 0 gives
    // -290.
    const Row rows[] = {
        {"primary with a bottom panel", QRect(0, 0, 1280, 760), {530, 470}},
        {"second screen to the right", QRect(1280, 0, 1920, 1080), {2130, 790}},
        {"screen above another", QRect(0, -900, 1600, 900), {690, -290}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(volumeOverlayPosition(row.available, QSize(220, 170)), row.expected);
    }
}

TEST(QtVolumeOverlayPanel, DrawsTheLitSegmentsInTheForegroundColour) {
    VolumeOverlayState state;
    QtVolumeOverlayPanel panel(state);
    state.volume.set(0.5);
    const QImage image = panel.grab().toImage();
    // The segments' row: 16 of 7 wide with 3 between, centred, 18 under the 72-high symbol frame.
    const int left = (220 - (16 * 7 + 15 * 3)) / 2;
    // Symbol, gap and the 10 high segments make 100, which leaves 35 above them. The segments
    // start at 35 + 72 + 18 = 125, and 5 more is their middle, 130.
    const int y = (170 - (72 + 18 + 10)) / 2 + 72 + 18 + 5;
    // Segments repeat every 10 pixels and 3 is the middle of a 7 wide one, so segment 7 is read at
    // x = 104, away from its antialiased edges.
    const auto alphaOf = [&](int segment) { return image.pixelColor(left + segment * 10 + 3, y).alphaF(); };
    EXPECT_GT(alphaOf(7), alphaOf(8) + 0.05) << "segment 8 of 16 is the last lit one at half volume";
    // Both groups are uniform, the lit ones from 0 to 7 and the unlit ones from 8 to 15, so the
    // step between 7 and 8 is a change of colour and not part of a gradient.
    EXPECT_NEAR(alphaOf(0), alphaOf(7), 0.01);
    EXPECT_NEAR(alphaOf(8), alphaOf(15), 0.01);
}

TEST(QtVolumeOverlayPanel, RoundedRegionLeavesOutTheCornersOnly) {
    struct Row {
        const char* name;
        QSize size;
        double radius;
        std::vector<QPoint> inside;
        std::vector<QPoint> outside;
    };
    // Measured at pixel centres, (7, 7) is 20.5 from the corner circle's centre at (22, 22) and
    // inside the radius of 22, while (3, 3) is 26.2 away. (16, 0) is just outside at 22.2, and
    // (22, 0) is where the straight edge begins. The last row asks for a radius of 30 in a square
    // of 8, which must still leave a shape that touches the middle of its sides.
    const Row rows[] = {
        {"the indicator's square",
         QSize(220, 170),
         22,
         {{22, 0}, {0, 22}, {110, 85}, {197, 0}, {219, 147}, {110, 169}, {7, 7}, {212, 162}},
         {{0, 0}, {219, 0}, {0, 169}, {219, 169}, {3, 3}, {216, 166}, {16, 0}, {0, 16}}},
        {"no radius", QSize(10, 4), 0, {{0, 0}, {9, 0}, {0, 3}, {9, 3}}, {{10, 0}, {0, 4}}},
        {"a radius larger than half the side", QSize(8, 8), 30, {{4, 4}, {0, 4}, {4, 0}}, {{0, 0}, {7, 7}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QRegion region = roundedRectRegion(row.size, row.radius);
        EXPECT_EQ(region.boundingRect(), QRect(QPoint(0, 0), row.size));
        for (const QPoint& point : row.inside) {
            EXPECT_TRUE(region.contains(point)) << point.x() << "," << point.y();
        }
        for (const QPoint& point : row.outside) {
            EXPECT_FALSE(region.contains(point)) << point.x() << "," << point.y();
        }
        // Mirror-symmetric both ways, as the drawn rounded square is.
        for (int y = 0; y < row.size.height(); ++y) {
            for (int x = 0; x < row.size.width(); ++x) {
                const bool in = region.contains(QPoint(x, y));
                ASSERT_EQ(in, region.contains(QPoint(row.size.width() - 1 - x, y))) << x << "," << y;
                ASSERT_EQ(in, region.contains(QPoint(x, row.size.height() - 1 - y))) << x << "," << y;
            }
        }
    }
    // Four quarter circles cut away: (4 - pi) r^2 of the square's area, to the rounding of the rows.
    long area = 0;
    // A region iterates over rectangles that do not overlap, so their areas add up. The expected
    // loss is 0.858 * 484, about 415 pixels, and 40 allows for whole pixels along the arcs.
    for (const QRect& rect : roundedRectRegion(QSize(220, 170), 22)) {
        area += static_cast<long>(rect.width()) * rect.height();
    }
    EXPECT_NEAR(static_cast<double>(220 * 170 - area), (4 - M_PI) * 22 * 22, 40);
}

TEST(QtVolumeOverlayPanel, WithoutACompositorItIsShapedAndOpaqueAndWithOneTranslucent) {
    VolumeOverlayState state;
    bool composited = false;
    // The panel asks this function again when it is shown, so changing the variable between two
    // shows plays a compositor that starts or stops.
    QtVolumeOverlayPanel panel(state, [&composited] { return composited; });
    const QPoint middleOfTheTopEdge(110, 2); // background only: the symbol and segments are further in
    panel.orderFront();
    EXPECT_EQ(panel.mask(), roundedRectRegion(QSize(220, 170), 22));
    EXPECT_EQ(panel.grab().toImage().pixelColor(middleOfTheTopEdge).alpha(), 255)
        << "an alpha the display cannot show would only darken the box";
    panel.orderOut();

    // A compositor started meanwhile: the next show is translucent with soft corners.
    composited = true;
    panel.orderFront();
    // The mask must go as well: left in place, it would cut the soft corners with a hard edge.
    EXPECT_TRUE(panel.mask().isEmpty());
    const QImage translucent = panel.grab().toImage();
    EXPECT_LT(translucent.pixelColor(middleOfTheTopEdge).alpha(), 240);
    EXPECT_EQ(translucent.pixelColor(0, 0).alpha(), 0);
    panel.orderOut();

    composited = false;
    // The change works in the other direction too, so the mask is not decided once for the panel's
    // lifetime.
    panel.orderFront();
    EXPECT_FALSE(panel.mask().isEmpty());
}

TEST(QtVolumeOverlayPanel, ShownByTheControllerAndGoneAfterTheDelayAndTheFade) {
    QtMainLoop loop;
    QtVolumeOverlayPanel* panel = nullptr;
    // The controller owns the panel it gets from this factory; the raw pointer is for looking at
    // it and is valid while the controller lives.
    VolumeOverlayController controller(loop, [&panel](VolumeOverlayState& state) {
        auto made = std::make_unique<QtVolumeOverlayPanel>(state);
        panel = made.get();
        return made;
    });
    controller.show(false, 0.3);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowOpacity(), 1.0);
    EXPECT_EQ(panel->accessibleName(), QStringLiteral("Volume 30%"));
    // This runs on real time, so the limit is generous and the test goes on as soon as the panel
    // is hidden.
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isVisible(), 10000);
    EXPECT_EQ(panel->windowOpacity(), 0.0);

    // The fade left the opacity at 0, so showing again has to restore it, or the panel would be
    // visible to Qt and invisible to the user.
    controller.show(true, 0.3);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowOpacity(), 1.0);
}

TEST(QtVolumeOverlayPanel, ASetAlphaDuringTheFadeKeepsTheOpacityButTheCompletionComes) {
    VolumeOverlayState state;
    QtVolumeOverlayPanel panel(state);
    panel.orderFront();
    bool completed = false;
    panel.fadeOut(0.2, [&] { completed = true; });
    // Waits until the fade has really begun, so that setAlpha() interrupts a running fade and not
    // one that is about to start.
    QTRY_VERIFY_WITH_TIMEOUT(panel.windowOpacity() < 1.0, 10000);
    panel.setAlpha(1.0);
    QTRY_VERIFY_WITH_TIMEOUT(completed, 10000);
    // Checked after the completion, because a fade that went on after setAlpha() would have ended
    // at 0.
    EXPECT_EQ(panel.windowOpacity(), 1.0);
}

} // namespace
} // namespace calmora
