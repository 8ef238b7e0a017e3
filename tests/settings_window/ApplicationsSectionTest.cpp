// The settings' Applications section on simulated hardware and the virtual-clock loop, driven by clicks.

#include "AppModelHarness.h"
#include "AppUpdates.h"
#include "ApplicationsList.h"
#include "SegmentedControl.h"
#include "SettingsWindow.h"
#include "StatusLine.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace calmora {
namespace {

using testing::AppModelHarness;
using testing::SystemVolume;

// Clicks through the Applications section of a real settings window while the audio hardware and
// the clock are simulated. The fixture brings up a route with one playing program, and the tests
// then compare three views of it: the row in the window, the exclusions the route's tap was given,
// and the entries in the store. Changes arrive as posted work, so a test that touches the hardware
// or the model directly calls settle() before it reads a row, while click() settles by itself.
class ApplicationsSection : public ::testing::Test {
protected:
    // The output and the playing program exist before launch, and the tenth of a virtual second
    // gives the route time to start once processing is on. The window comes last, so its first
    // rows are drawn over a route that is already running.
    ApplicationsSection() {
        app.addOutput("speakers", "Speakers", SystemVolume::settable);
        game = app.hardware.addProcess(6001, "supertuxkart", "SuperTuxKart");
        app.hardware.startPlaying(game, 440, 0.1f);
        app.launch();
        app.model->setProcessingEnabled(true);
        app.loop.advance(0.1);
        window = std::make_unique<SettingsWindow>(*app.model, app.loop, updates);
        window->show();
        settle();
    }

    void settle() {
        // The loop runs first because its callbacks may post Qt events. Deferred deletions are
        // sent explicitly, since processEvents() leaves them waiting, and a replaced row widget
        // could otherwise still be found.
        app.loop.runPending();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void click(QWidget* widget) {
        // A failed ASSERT leaves this helper but not the calling test, which goes on with the
        // failure recorded. The null check comes first because levelSwitch() gives null for a row
        // without a switch.
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisibleTo(window.get()));
        QTest::mouseClick(widget, Qt::LeftButton);
        settle();
    }
    // Looked up anew at each use, since settling may delete the widgets of a row; a pointer kept
    // across a click could dangle.
    ToggleSwitch* levelSwitch(const char* binary) const {
        return window->applications()->switchFor(QString::fromUtf8(binary));
    }
    // What the running route's tap leaves out.
    std::vector<std::string> tapLeavesOut() const {
        // Takes the first tap found among ids 1 to 199. The placeholder returned without a tap
        // keeps "no tap at all" from passing as "nothing left out" where a test expects an empty
        // list.
        for (AudioObjectID id = 1; id < 200; ++id) {
            if (const auto tap = app.hardware.tap(id)) {
                return tap->excludedBinaries;
            }
        }
        return {"(no tap)"};
    }

    // Declared ahead of the window, which refers to the model, the loop and the updates: members
    // are destroyed in reverse order, so the window goes first.
    AppModelHarness app;
    AppUpdates updates;
    std::unique_ptr<SettingsWindow> window;
    AudioObjectID game = 0;
};

TEST_F(ApplicationsSection, SwitchKeepsAProgramOutOfTheRunningRouteAndLetsItBackIn) {
    ASSERT_EQ(window->applications()->rowCount(), 1);
    ASSERT_NE(levelSwitch("supertuxkart"), nullptr);
    EXPECT_TRUE(levelSwitch("supertuxkart")->isOn());
    EXPECT_EQ(window->applications()->nameFor("supertuxkart")->text(), "SuperTuxKart");

    click(levelSwitch("supertuxkart"));
    EXPECT_FALSE(levelSwitch("supertuxkart")->isOn());
    // The test does not apply the route again; the click and its settling have to carry the
    // exclusion to the tap.
    EXPECT_EQ(tapLeavesOut(), std::vector<std::string>{"supertuxkart"});
    EXPECT_EQ(ExcludedApplications::load(app.defaults).entries,
              (std::vector<ExcludedApplication>{{"supertuxkart", "SuperTuxKart"}}));

    click(levelSwitch("supertuxkart"));
    EXPECT_TRUE(levelSwitch("supertuxkart")->isOn());
    EXPECT_TRUE(tapLeavesOut().empty());
}

TEST_F(ApplicationsSection, RowsFollowProgramsAndShowNamesAsPlainShortenedText) {
    const std::string hostile = "<b>Loud</b> & <a href='x'>Player</a> with a name longer than fits";
    const AudioObjectID player = app.hardware.addProcess(6002, "hostile-player", hostile);
    app.hardware.startPlaying(player, 660, 0.1f);
    settle();
    ASSERT_EQ(window->applications()->rowCount(), 2);
    QLabel* name = window->applications()->nameFor("hostile-player");
    ASSERT_NE(name, nullptr);
    // Left on automatic detection, a QLabel would render a name like this one as rich text.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(name->text().toStdString(), shortenedName(hostile, ApplicationsList::nameCharacters));
    EXPECT_TRUE(name->text().startsWith("<b>Loud</b>")) << "shown as the characters it is";
    EXPECT_TRUE(name->text().endsWith(QStringLiteral("…")));

    // A listed program that stops stays, switched off; one that is not listed goes.
    click(levelSwitch("supertuxkart"));
    app.hardware.stopPlaying(game);
    app.hardware.stopPlaying(player);
    settle();
    // Two rows become one: both programs stopped, but the first had just been switched off and is
    // therefore listed in the store.
    EXPECT_EQ(window->applications()->rowCount(), 1);
    ASSERT_NE(levelSwitch("supertuxkart"), nullptr);
    EXPECT_FALSE(levelSwitch("supertuxkart")->isOn());
    EXPECT_EQ(levelSwitch("hostile-player"), nullptr);
}

TEST_F(ApplicationsSection, ASaveThatFailsSaysSoAndTheSwitchStays) {
    app.defaults.failWrites(ExcludedApplications::storeKey);
    click(levelSwitch("supertuxkart"));
    // Neither the switch nor the tap may run ahead of the store: with the write refused, the
    // program is still levelled and the row has to show that.
    EXPECT_TRUE(levelSwitch("supertuxkart")->isOn());
    EXPECT_TRUE(tapLeavesOut().empty());
    ASSERT_TRUE(window->applicationsMessage()->isVisibleTo(window.get()));
    EXPECT_TRUE(window->applicationsMessage()->text().contains("could not be saved"))
        << window->applicationsMessage()->text().toStdString();
}

} // namespace
} // namespace calmora

namespace calmora {
namespace {

// A JACK program is listed with what Calmora does with it instead of a switch; a program of the same binary
// that plays otherwise beside it makes the row an ordinary one again.
TEST_F(ApplicationsSection, AJACKProgramIsListedAsLeftAloneWithoutASwitch) {
    const AudioObjectID workstation = app.hardware.addProcess(6002, "ardour", "Ardour");
    app.hardware.setJACKClient(workstation);
    app.hardware.startPlaying(workstation, 660, 0.1f);
    settle();
    ASSERT_EQ(window->applications()->rowCount(), 2);
    EXPECT_EQ(levelSwitch("ardour"), nullptr);
    QLabel* note = window->applications()->jackNoteFor("ardour");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisibleTo(window.get()));
    EXPECT_EQ(note->text(), "JACK · not levelled");
    EXPECT_FALSE(note->toolTip().isEmpty());
    EXPECT_EQ(window->applications()->jackNoteFor("supertuxkart"), nullptr);
    ASSERT_NE(levelSwitch("supertuxkart"), nullptr);

    // There is no switch to click, so the request goes straight to the model, which has to refuse
    // it by itself.
    app.model->excludedApplications().setLevelled("ardour", false);
    settle();
    EXPECT_TRUE(app.model->excludedApplications().message().has_value());
    EXPECT_TRUE(ExcludedApplications::load(app.defaults).entries.empty()) << "nothing stored for it";

    // Another process of the same binary, this one not marked as a JACK client. Rows are looked up
    // by binary, so it changes the answer for the existing name.
    const AudioObjectID pulseSide = app.hardware.addProcess(6003, "ardour", "Ardour");
    app.hardware.startPlaying(pulseSide, 880, 0.1f);
    settle();
    EXPECT_EQ(window->applications()->jackNoteFor("ardour"), nullptr);
    ASSERT_NE(levelSwitch("ardour"), nullptr);
    EXPECT_TRUE(levelSwitch("ardour")->isOn());
}

} // namespace
} // namespace calmora

namespace calmora {
namespace {

// A program sent to another output than the route's says where it plays, unlevelled, and offers "Level It"
// in place of the switch; the click sends it to the route's output, where it is captured and the row is an
// ordinary one again.
TEST_F(ApplicationsSection, AProgramOnAnotherOutputSaysWhereAndLevelItBringsItIn) {
    const AudioObjectID line = app.hardware.addDevice({"fake_line", "aux line out"});
    app.hardware.sendProcessOutput(game, line);
    settle();
    ApplicationsList* list = window->applications();
    ASSERT_NE(list->detailFor("supertuxkart"), nullptr);
    EXPECT_EQ(list->detailFor("supertuxkart")->text(),
              "supertuxkart · playing on aux line out · not levelled");
    EXPECT_EQ(levelSwitch("supertuxkart"), nullptr);
    QPushButton* levelIt = list->levelItFor("supertuxkart");
    ASSERT_NE(levelIt, nullptr);
    EXPECT_EQ(levelIt->text(), "Level It");

    click(levelIt);
    // Compared with the device it left, because what matters is that the click moved the program
    // away from there.
    EXPECT_NE(app.hardware.outputSentTo(game), line);
    EXPECT_EQ(list->levelItFor("supertuxkart"), nullptr);
    EXPECT_EQ(list->detailFor("supertuxkart")->text(), "supertuxkart · playing now");
    ASSERT_NE(levelSwitch("supertuxkart"), nullptr);
    EXPECT_TRUE(levelSwitch("supertuxkart")->isOn());
    EXPECT_FALSE(window->applicationsMessage()->isVisibleTo(window.get()));
}

} // namespace
} // namespace calmora
