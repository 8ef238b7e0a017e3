// The tray panel's rows driven as a user would: clicks, keys and drags, and what their owner pushes.

#include "ElidedLabel.h"
#include "MenuSegmentedView.h"
#include "MenuStepSliderView.h"
#include "MenuSwitchView.h"
#include "MenuTextView.h"
#include "SegmentedControl.h"
#include "StepSlider.h"

#include <QAbstractButton>
#include <QApplication>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace calmora {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A shown volume row with a step of 0.05 that records each value it reports as a change by the
// user. The callback holds this, which stays valid because a widget member makes the struct
// impossible to copy.
struct SliderRow {
    MenuStepSliderView view;
    std::vector<double> reported;

    SliderRow() : view(QStringLiteral("Volume"), 0.05, [this](double value) { reported.push_back(value); }) {
        view.show();
    }
};

TEST(MenuStepSliderView, UpdateClampsShowsAndEnables) {
    struct Row {
        const char* name;
        double value;
        bool enabled;
        double slider;
        const char* percent;
        bool minus;
        bool plus;
    };
    // Values that are not finite fall to 0 rather than to the nearer end, so infinity gives 0
    // while 1.7 gives 1. At either end the button that would lead further out is disabled, and a
    // disabled row disables both.
    const Row rows[] = {
        {"not a number", nan, true, 0, "0%", false, true},
        {"infinite", inf, true, 0, "0%", false, true},
        {"negative", -0.2, true, 0, "0%", false, true},
        {"above one", 1.7, true, 1, "100%", true, false},
        {"middle", 0.47, true, 0.47, "47%", true, true},
        {"disabled in the middle", 0.47, false, 0.47, "47%", false, false},
        {"disabled at zero", 0, false, 0, "0%", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SliderRow s;
        // Starting from 0.3 and enabled makes the second update do the work; a row that ignored it
        // would still show 30%.
        s.view.update(0.3, true);
        s.view.update(row.value, row.enabled);
        EXPECT_DOUBLE_EQ(s.view.sliderValue(), row.slider);
        EXPECT_EQ(s.view.valueLabel()->text(), QString::fromLatin1(row.percent));
        EXPECT_EQ(s.view.slider()->isEnabled(), row.enabled);
        EXPECT_EQ(s.view.minus()->isEnabled(), row.minus);
        EXPECT_EQ(s.view.plus()->isEnabled(), row.plus);
        EXPECT_EQ(s.view.titleLabel()->dimmed(), !row.enabled);
        EXPECT_TRUE(s.reported.empty()) << "an update is not a user change";
    }
}

TEST(MenuStepSliderView, AnEchoWithinHalfAThousandthLeavesTheKnobAlone) {
    SliderRow s;
    // The slider counts in ten-thousandths, so 5000 is 0.5. Setting the position directly is
    // reported like a drag, unlike update().
    s.view.slider()->setValue(5000); // the user's drag
    ASSERT_EQ(s.reported.back(), 0.5);
    // 0.5004 is 0.0004 from the knob's 0.5 and is taken for the echo of the user's own change;
    // 0.5006 is 0.0006 away, past the limit of 0.0005, and moves the knob to 5006.
    s.view.update(0.5004, true);
    EXPECT_EQ(s.view.slider()->value(), 5000);
    EXPECT_EQ(s.view.valueLabel()->text(), QStringLiteral("50%"));
    s.view.update(0.5006, true);
    EXPECT_EQ(s.view.slider()->value(), 5006);
}

TEST(MenuStepSliderView, ButtonsStepOnTheGridAndADragIsNotSnapped) {
    struct Row {
        const char* name;
        double from;
        QToolButton* (MenuStepSliderView::*button)() const;
        double to;
    };
    // The grid is the multiples of 0.05. 0.47 lies at 9.4 steps, so plus goes to step 10 (0.5) and
    // minus to step 9 (0.45), while 0.5 is on step 10 and goes a whole step on. The last row lies
    // a rounding error above step 3 and must still go down to step 2, not to the 0.15 it already
    // shows.
    const Row rows[] = {
        {"up from between grid points", 0.47, &MenuStepSliderView::plus, 0.5},
        {"down from between grid points", 0.47, &MenuStepSliderView::minus, 0.45},
        {"up from a grid point", 0.5, &MenuStepSliderView::plus, 0.55},
        {"up to the top", 0.95, &MenuStepSliderView::plus, 1.0},
        {"down to the bottom", 0.05, &MenuStepSliderView::minus, 0.0},
        {"down from 0.15 stored a little above", 0.15000000000000002, &MenuStepSliderView::minus, 0.1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SliderRow s;
        s.view.update(row.from, true);
        // The button is held as a pointer to a member function, so one loop serves plus and minus.
        // One click must report exactly once.
        QTest::mouseClick((s.view.*row.button)(), Qt::LeftButton);
        ASSERT_EQ(s.reported.size(), 1u);
        EXPECT_NEAR(s.reported[0], row.to, 1e-12);
        EXPECT_NEAR(s.view.sliderValue(), row.to, 1e-12);
    }

    SliderRow top;
    top.view.update(1.0, true);
    EXPECT_FALSE(top.view.plus()->isEnabled());

    SliderRow drag;
    // 4731 is not a multiple of the 500 positions in a step, and it is reported as it is; the
    // label alone rounds it, to 47%.
    drag.view.slider()->setValue(4731);
    ASSERT_EQ(drag.reported.size(), 1u);
    EXPECT_DOUBLE_EQ(drag.reported[0], 0.4731);
    EXPECT_EQ(drag.view.valueLabel()->text(), QStringLiteral("47%"));
}

// The tray's slider row and the main window's step slider step the same value to the same result: from the
// value shown as the percentage, whatever position the knob was left at.
TEST(MenuStepSliderView, ButtonsStepAsTheMainWindowsSliderDoes) {
    struct Row {
        const char* name;
        double value;
        int direction;
    };
    // 0.49996 is shown as 50%, so up means 55%; counted from the raw value, the next grid point up
    // would be 0.5, a move nobody could see. 0.50004 is the same case downwards, where the result
    // is 45%.
    const Row rows[] = {
        {"up from just under a grid point", 0.49996, +1},
        {"down from just over a grid point", 0.50004, -1},
        {"up from just over a grid point", 0.50004, +1},
        {"down from just under a grid point", 0.49996, -1},
        {"up from between grid points", 0.52, +1},
        {"down from 0.15 stored a little above", 0.15000000000000002, -1},
        {"up from a sixteenth", 0.4375, +1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SliderRow tray;
        tray.view.update(row.value, true);
        StepSlider window(QStringLiteral("Volume"), 0.05);
        std::vector<double> windowReported;
        QObject::connect(&window, &StepSlider::valueEdited,
                         [&](double value) { windowReported.push_back(value); });
        window.setValue(row.value);
        window.show();

        QTest::mouseClick(row.direction > 0 ? tray.view.plus() : tray.view.minus(), Qt::LeftButton);
        QTest::mouseClick(row.direction > 0 ? window.plusButton() : window.minusButton(), Qt::LeftButton);
        // The two are compared with each other, not with a literal result; the expected grid
        // values are fixed in the test above.
        ASSERT_EQ(tray.reported.size(), 1u);
        ASSERT_EQ(windowReported.size(), 1u);
        EXPECT_DOUBLE_EQ(tray.reported[0], windowReported[0]);
    }
}

TEST(MenuStepSliderView, ArrowKeysMoveByTheStep) {
    SliderRow s;
    s.view.update(0.4, true);
    s.view.slider()->setFocus();
    QTest::keyClick(s.view.slider(), Qt::Key_Right);
    ASSERT_EQ(s.reported.size(), 1u);
    EXPECT_NEAR(s.reported[0], 0.45, 1e-12);
    // From 0.45 two steps down pass 0.4 and end at 0.35, so the keys work in both directions and
    // add up.
    QTest::keyClick(s.view.slider(), Qt::Key_Left);
    QTest::keyClick(s.view.slider(), Qt::Key_Left);
    EXPECT_NEAR(s.reported.back(), 0.35, 1e-12);
    EXPECT_EQ(s.view.valueLabel()->text(), QStringLiteral("35%"));
}

TEST(MenuRows, AccessibleNamesAndTheFixedWidth) {
    SliderRow s;
    EXPECT_EQ(s.view.slider()->accessibleName(), QStringLiteral("Volume"));
    EXPECT_EQ(s.view.minus()->accessibleName(), QStringLiteral("Decrease Volume"));
    EXPECT_EQ(s.view.plus()->accessibleName(), QStringLiteral("Increase Volume"));
    MenuSwitchView toggle(QStringLiteral("Calmora"), [](bool) {});
    EXPECT_EQ(toggle.toggle()->accessibleName(), QStringLiteral("Calmora"));
    MenuSegmentedView choice(QStringLiteral("Listen to"),
                             {QStringLiteral("Stabilised"), QStringLiteral("Original")}, [](int) {});
    EXPECT_EQ(choice.control()->accessibleName(), QStringLiteral("Listen to"));
    MenuTextView text;
    // The list names its element type because the four rows are of different classes and share
    // QWidget alone.
    for (QWidget* row : std::initializer_list<QWidget*>{&s.view, &toggle, &choice, &text}) {
        EXPECT_EQ(row->width(), 270);
    }
}

TEST(MenuTextView, ALongLineIsCutNotWidened) {
    MenuTextView text;
    text.show();
    // Sixty of the widest letters are longer than the row in any usual font, so the cut does not
    // depend on the font installed.
    const QString longTitle = QStringLiteral("On \u00B7 ") + QString(60, QLatin1Char('W'));
    text.title()->setText(longTitle);
    QCoreApplication::processEvents();
    EXPECT_EQ(text.width(), 270);
    // text() keeps the whole title and shownText() is what fits, so a caller reads back what it
    // set.
    EXPECT_EQ(text.title()->text(), longTitle);
    EXPECT_TRUE(text.title()->shownText().endsWith(QChar(0x2026)));
    EXPECT_LE(text.title()->width(), 238);
}

TEST(MenuSwitchView, ClickAndSpaceAskForTheOtherPosition) {
    std::vector<bool> asked;
    MenuSwitchView view(QStringLiteral("Calmora"), [&](bool on) { asked.push_back(on); });
    view.show();
    QTest::mouseClick(view.toggle(), Qt::LeftButton);
    // The click asked for true. With the switch now on, the space key must ask for false; setOn()
    // itself adds nothing to the list, which ends with two entries.
    view.toggle()->setOn(true); // the owner pushes what the model now says
    view.toggle()->setFocus();
    QTest::keyClick(view.toggle(), Qt::Key_Space);
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

TEST(MenuSegmentedView, ReportsIndexesInTheOrderOfTheLabelsAlsoByArrowKeys) {
    std::vector<int> chosen;
    MenuSegmentedView view(QStringLiteral("Sound mode"),
                           {QStringLiteral("Balanced"), QStringLiteral("Dialogue"), QStringLiteral("Night")},
                           [&](int index) { chosen.push_back(index); });
    view.show();
    // Out of order on purpose, so that a control reporting a running count instead of the
    // segment's index would fail.
    for (int index : {2, 0, 1}) {
        QTest::mouseClick(view.control()->segment(index), Qt::LeftButton);
    }
    EXPECT_EQ(chosen, (std::vector<int>{2, 0, 1}));

    chosen.clear();
    view.control()->setCurrent(0);
    view.control()->segment(0)->setFocus();
    QTest::keyClick(view.control()->segment(0), Qt::Key_Right);
    // The test plays the owner and pushes the choice that the first key press reported, so that
    // the second press starts from segment 1 and reports 2. Pushing a choice is not reported.
    view.control()->setCurrent(1);
    QTest::keyClick(view.control()->segment(1), Qt::Key_Right);
    EXPECT_EQ(chosen, (std::vector<int>{1, 2}));
}

} // namespace
} // namespace calmora

int main(int argc, char** argv) {
    // Must come before the QApplication, whose constructor loads the platform plugin. A platform
    // set from outside is kept, so the tests can also be run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Widgets need an application object, so it is made before any test runs. Qt and googletest
    // each take their own options out of argc and argv.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
