// The applications kept out of the route, as the settings show them: the programs playing now and the
// stored list, one switch each, stored and handed to the route at once.

#include "ExcludedApplicationsModel.h"

#include "HardwareRouteBackend.h"
#include "MemoryDefaultsStore.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <gtest/gtest.h>

namespace calmora {
namespace {

using Row = ExcludedApplicationsModel::Row;

// Sets up five processes, four of them playing, for the model to choose its rows from. The members
// are declared in the order they depend on one another: hardware takes the loop and backend takes
// hardware, so each is built after, and destroyed before, what it refers to. Each test makes its
// own model, so that it can first put something in the store.
class ExcludedApplicationsModelTest : public ::testing::Test {
protected:
    ExcludedApplicationsModelTest() {
        hardware.addDevice({"fake_speakers", "Fake Speakers"});
        steam = hardware.addProcess(5001, "steam", "Steam");
        orca = hardware.addProcess(5002, "orca", "");
        nameless = hardware.addProcess(5003, "", "Something");
        quiet = hardware.addProcess(5004, "rhythmbox", "Rhythmbox");
        // This process's own playback (the calibration sample, say) never shows.
        own = hardware.addProcess(hardware.currentProcessID(), "calmora", "Calmora");
        // quiet is left out, so a test can start it later and see its row appear.
        for (const AudioObjectID process : {steam, orca, nameless, own}) {
            hardware.startPlaying(process, 440, 0.1f);
        }
    }

    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    MemoryDefaultsStore store;
    HardwareRouteBackend backend{hardware};
    AudioObjectID steam = 0, orca = 0, nameless = 0, quiet = 0, own = 0;
};

TEST_F(ExcludedApplicationsModelTest, RowsArePlayingProgramsAndListedOnesSortedByName) {
    // save returns a value only when it fails, hence ASSERT_FALSE. The list is stored before the
    // model is made, because the model takes it up on construction.
    ASSERT_FALSE(ExcludedApplications::save(store, {{"bitwig-studio", "Bitwig Studio"}, {"steam", "Steam"}}));
    ExcludedApplicationsModel model(store, hardware, backend);
    // Orca gives no display name and shows its binary name; the nameless program cannot be listed and is not
    // shown; Rhythmbox plays nothing.
    const std::vector<Row> expected = {
        {"bitwig-studio", "Bitwig Studio", false, false},
        {"orca", "orca", true, true},
        {"steam", "Steam", true, false},
    };
    // In each expected row the first flag tells whether the program plays and the second whether
    // it is levelled. steam plays but is listed, so true, false; bitwig-studio is listed and has
    // no process, so false, false, and its name comes from the stored entry.
    EXPECT_EQ(model.rows(), expected);
    EXPECT_EQ(backend.excludedBinaries(), (std::vector<std::string>{"bitwig-studio", "steam"}))
        << "the route has the list before it first starts";
    EXPECT_FALSE(model.message());
}

TEST_F(ExcludedApplicationsModelTest, RowsFollowProgramsStartingAndStopping) {
    ExcludedApplicationsModel model(store, hardware, backend);
    int announcements = 0;
    CancelOperation observation = model.observeWillChange([&] { ++announcements; });
    hardware.startPlaying(quiet, 660, 0.1f);
    hardware.stopPlaying(steam);
    // Delivers what the hardware has queued on the loop; the rows are read only after that.
    loop.runPending();
    std::vector<std::string> shown;
    for (const Row& row : model.rows()) {
        shown.push_back(row.binary);
    }
    // steam goes because it neither plays nor is listed, the store being empty here; rhythmbox
    // comes in after orca by name.
    EXPECT_EQ(shown, (std::vector<std::string>{"orca", "rhythmbox"}));
    // Only that observers were told is checked, not how often, since the two changes may be
    // announced together or apart.
    EXPECT_GT(announcements, 0);
}

TEST_F(ExcludedApplicationsModelTest, SwitchStoresTheListAndHandsItToTheRoute) {
    {
        ExcludedApplicationsModel model(store, hardware, backend);
        model.setLevelled("steam", false);
        EXPECT_FALSE(model.message());
        EXPECT_EQ(backend.excludedBinaries(), std::vector<std::string>{"steam"});
        // Switching levelling off puts a program on the list and switching it on takes it off.
        // Over these calls the list goes from steam, to orca and steam, to orca alone.
        model.setLevelled("orca", false);
        model.setLevelled("steam", true);
        EXPECT_EQ(backend.excludedBinaries(), std::vector<std::string>{"orca"});
        // A listed program that stopped stays on the list, under the name it had.
        model.setLevelled("steam", false);
        hardware.stopPlaying(steam);
        loop.runPending();
        // orca still plays and steam is listed, which makes two rows; by name orca takes index 0
        // and steam index 1.
        ASSERT_EQ(model.rows().size(), 2u);
        EXPECT_EQ(model.rows()[1], (Row{"steam", "Steam", false, false}));
    }
    // Loaded after the model's scope has closed, so the comparison rests on the store alone.
    // orca's entry has the empty name the hardware gave, not the binary name its row shows.
    const ExcludedApplications::Loaded stored = ExcludedApplications::load(store);
    EXPECT_EQ(stored.entries, (std::vector<ExcludedApplication>{{"orca", ""}, {"steam", "Steam"}}));
}

TEST_F(ExcludedApplicationsModelTest, RefusedChangesSayWhyAndChangeNothing) {
    const struct {
        const char* name;
        bool failWrites;
        const char* binary;
        const char* messageHas;
    } rows[] = {
        {"a failed save", true, "steam", "could not be saved"},
        {"a program that is gone", false, "zoom", "no longer playing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A store for each case keeps the write failure of the first from reaching the second.
        // hardware and backend are shared, so the backend's list must come out of the first case
        // empty as well.
        MemoryDefaultsStore rowStore;
        if (row.failWrites) {
            rowStore.failWrites(ExcludedApplications::storeKey);
        }
        ExcludedApplicationsModel model(rowStore, hardware, backend);
        const std::vector<Row> before = model.rows();
        model.setLevelled(row.binary, false);
        ASSERT_TRUE(model.message());
        EXPECT_NE(model.message()->find(row.messageHas), std::string::npos) << *model.message();
        EXPECT_EQ(model.rows(), before);
        // The route, the model's list and the store must agree that nothing is excluded. A failed
        // save that still reached the route would exclude the program for this session only.
        EXPECT_TRUE(backend.excludedBinaries().empty());
        EXPECT_TRUE(model.entries().empty());
        EXPECT_FALSE(rowStore.data(ExcludedApplications::storeKey));
    }
}

// A program sent to another output than the route's plays on there, unlevelled, and its row says where;
// bringing it in sends it to the route's output as the user's own move, after which the route takes it.
TEST_F(ExcludedApplicationsModelTest, AProgramOnAnotherOutputSaysWhereAndIsBroughtToTheRoutesOutput) {
    const AudioObjectID headphones = hardware.addDevice({"fake_headphones", "Fake Headphones"});
    const AudioObjectID line = hardware.addDevice({"fake_line", "aux line out"});
    hardware.sendProcessOutput(steam, line);
    ExcludedApplicationsModel model(store, hardware, backend);
    // Looks the row up afresh at each call, because playsOn changes as the route starts and the
    // program moves. A binary without a row gives an empty Row.
    const auto rowOf = [&](const std::string& binary) {
        for (const Row& row : model.rows()) {
            if (row.binary == binary) {
                return row;
            }
        }
        return Row{};
    };
    EXPECT_EQ(rowOf("steam").playsOn, "") << "no route runs: no output is another than the route's";
    // With no route there is no output to bring the program to, so the call must end in a message
    // and leave steam on line.
    model.bringIntoLevelling("steam");
    ASSERT_TRUE(model.message());
    EXPECT_NE(model.message()->find("no longer plays on another"), std::string::npos) << *model.message();
    EXPECT_EQ(hardware.outputSentTo(steam), line);

    // The session is made on the same backend the model was given, with the headphones as its
    // output. From then on line is another output than the route's, and steam's row gets its name
    // in playsOn.
    MakeSessionResult made =
        backend.makeSession({headphones, "fake_headphones", "Fake Headphones"}, DSPProfile{}, false, [] {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RouteSession>>(made));
    std::unique_ptr<RouteSession> session = std::move(std::get<std::unique_ptr<RouteSession>>(made));
    loop.runPending();
    EXPECT_EQ(rowOf("steam").playsOn, "aux line out");
    EXPECT_TRUE(rowOf("steam").levelled) << "it is on no list: nothing to switch";
    EXPECT_EQ(rowOf("orca").playsOn, "") << "a program following the default is levelled";

    const struct {
        const char* name;
        bool refused;
        const char* binary;
        const char* messageHas; // empty: no message
        AudioObjectID steamOutput;
    } cases[] = {
        {"the server refuses", true, "steam", "did not move", line},
        {"a program on the route's output already", false, "orca", "no longer plays on another", line},
        {"brought in", false, "steam", "", headphones},
    };
    // The cases run in sequence on one model and one route. steam stays on line through the first
    // two and only the last moves it to headphones, so that case has to stay last. It also shows
    // that a success clears the message left by the case before it.
    for (const auto& step : cases) {
        SCOPED_TRACE(step.name);
        if (step.refused) {
            hardware.injectFault({SimulatedHardware::Operation::sendProcessToTappedOutput});
        }
        model.bringIntoLevelling(step.binary);
        // Cleared right after the call, so that the refusal stays with its own case and the later
        // ones meet a working server.
        hardware.clearFaults();
        if (*step.messageHas == 0) {
            EXPECT_FALSE(model.message()) << *model.message();
        } else {
            ASSERT_TRUE(model.message());
            EXPECT_NE(model.message()->find(step.messageHas), std::string::npos) << *model.message();
        }
        EXPECT_EQ(hardware.outputSentTo(steam), step.steamOutput);
        // orca was never sent anywhere, so its target stays kAudioObjectUnknown: it follows the
        // default output.
        EXPECT_EQ(hardware.outputSentTo(orca), kAudioObjectUnknown) << "no other program is moved";
        // Lets the model take in a move before the next case, or the final rowOf, reads its rows.
        loop.runPending();
    }
    EXPECT_EQ(rowOf("steam").playsOn, "") << "on the route's output, levelled";
    EXPECT_TRUE(model.entries().empty()) << "the exclusion list is not touched";
    session->stop();
}

TEST_F(ExcludedApplicationsModelTest, FullListRefusesOneMore) {
    std::vector<ExcludedApplication> full;
    // Fills the list to its limit with binaries game0 to game299, none of them steam, so the
    // switch below asks for entry 301.
    for (std::size_t i = 0; i < ExcludedApplications::maxEntries; ++i) {
        full.push_back({"game" + std::to_string(i), ""});
    }
    ASSERT_FALSE(ExcludedApplications::save(store, full));
    ExcludedApplicationsModel model(store, hardware, backend);
    model.setLevelled("steam", false);
    ASSERT_TRUE(model.message());
    EXPECT_NE(model.message()->find("at most 300"), std::string::npos) << *model.message();
    EXPECT_EQ(model.entries().size(), ExcludedApplications::maxEntries);
    // Comparing the entries, not only their number, also catches one that was dropped to make room
    // for steam.
    EXPECT_EQ(ExcludedApplications::load(store).entries, full);
}

TEST_F(ExcludedApplicationsModelTest, DamagedListIsReportedAndEveryProgramIsLevelled) {
    // Writes the broken bytes straight to the key, since save takes entries and not text.
    ASSERT_TRUE(store.setData(ExcludedApplications::storeKey, "{not json"));
    ExcludedApplicationsModel model(store, hardware, backend);
    ASSERT_TRUE(model.message());
    EXPECT_NE(model.message()->find("not valid JSON"), std::string::npos) << *model.message();
    // A list that cannot be read counts as empty: nothing is excluded, and the message is what
    // tells the user of it.
    EXPECT_TRUE(backend.excludedBinaries().empty());
    for (const Row& row : model.rows()) {
        EXPECT_TRUE(row.levelled) << row.binary;
    }
}

} // namespace
} // namespace calmora
