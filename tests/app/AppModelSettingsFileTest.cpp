// Launch at login and the settings backup.

#include "AppModelHarness.h"
#include "SettingsJSON.h"

#include <functional>
#include <gtest/gtest.h>

namespace calmora {
namespace {

using testing::AppModelHarness;
using testing::SystemVolume;

// The one path that the panels answer with and the harness's files are keyed by. Two tests spell
// it out again inside the error text they expect, so a change here has to be made in those strings
// too.
constexpr const char* chosenPath = "/home/user/Calmora-settings.json";

// Encodes with the program's own encoder, so an import reads the format that an export writes. The
// version is stored as given, which lets a test produce a file of version 2. Encoding has to
// succeed, because the result is unwrapped without a check.
std::string settingsFile(int schemaVersion, const GlobalPreferences& preferences,
                         const std::vector<DeviceProfile>& profiles) {
    SettingsExport file;
    file.schemaVersion = schemaVersion;
    file.globalPreferences = preferences;
    file.deviceProfiles = profiles;
    return encodeSettingsFile(file).value();
}

// What the defaults said about settings they could not read, and what the store kept aside, reaches the user
// at launch; what was read still applies.
TEST(AppModel, SettingsThatCouldNotBeReadAreReportedAtLaunch) {
    {
        SCOPED_TRACE("profiles unreadable");
        AppModelHarness app;
        app.storePreferences(testing::preferencesWithProcessing(true));
        // The failure is set up before launch(), since the message under test is the one already
        // present when launch() returns.
        app.defaults.failReads(ProfileStore::profilesKey, "The profiles could not be read.");
        const AppModel& model = app.launch();
        EXPECT_EQ(model.lastError(), "The profiles could not be read.");
        EXPECT_TRUE(app.store->preferences().processingEnabled);
    }
    {
        SCOPED_TRACE("both unreadable");
        AppModelHarness app;
        app.defaults.failReads(ProfileStore::profilesKey, "The profiles could not be read.");
        app.defaults.failReads(ProfileStore::preferencesKey, "The preferences could not be read.");
        // The message about the preferences comes first although the failure of the profiles was
        // set up first: the order does not follow the order of the failures. The two texts are
        // joined by a single space.
        EXPECT_EQ(app.launch().lastError(),
                  "The preferences could not be read. The profiles could not be read.");
    }
    {
        SCOPED_TRACE("an output profile this version cannot read");
        AppModelHarness app;
        // One readable and one unreadable profile are stored together, which gives the "1 of its
        // 2" below and shows that the bad one does not take the good one with it.
        DeviceProfile newer = DeviceProfile::makeDefault("hdmi", "HDMI");
        newer.mode = SoundMode::night;
        std::string bytes =
            encodeStoredProfiles({DeviceProfile::makeDefault("speakers", "Speakers"), newer}).value();
        const std::string night = R"("mode":"night")";
        // Guards the replacement below: if the encoder ever writes the mode with other spacing,
        // the test stops here and prints the bytes, instead of passing npos to replace(), which
        // would throw.
        ASSERT_NE(bytes.find(night), std::string::npos) << bytes;
        // Only the value of the mode changes, so the bytes remain well-formed JSON and just this
        // one profile fails to decode.
        bytes.replace(bytes.find(night), night.size(), R"("mode":"music")");
        ASSERT_TRUE(app.defaults.setData(ProfileStore::profilesKey, bytes));
        const AppModel& model = app.launch();
        ASSERT_TRUE(model.lastError().has_value());
        EXPECT_NE(model.lastError()->find("could not read 1 of its 2 saved output profiles"),
                  std::string::npos)
            << *model.lastError();
        // Only the start of the key is compared, so the test does not depend on what follows
        // "kept-".
        EXPECT_NE(model.lastError()->find("deviceProfiles.kept-"), std::string::npos) << *model.lastError();
        EXPECT_EQ(app.store->profiles().count("speakers"), 1u);
    }
    {
        SCOPED_TRACE("nothing stored");
        AppModelHarness app;
        EXPECT_EQ(app.launch().lastError(), std::nullopt);
    }
}

TEST(AppModel, ImportOfAnotherVersionReportsItAndChangesNothing) {
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("speakers", "Speakers", SystemVolume::settable));
    AppModel& model = app.launch();
    // Gives the store a profile that differs from the defaults. With an empty store, an import
    // that wiped the profiles would go unnoticed.
    model.setMode(SoundMode::night);
    const GlobalPreferences preferences = app.store->preferences();
    const ProfileStore::Profiles profiles = app.store->profiles();
    // Taken right before the import and compared afterwards, so a write during the import shows
    // even if it stored the same values again.
    const int writes = app.defaults.writeCount();
    // Both the preferences and the profile differ from what the store holds, so applying either
    // half of the file before rejecting its version would fail a comparison below.
    app.files.files[chosenPath] = settingsFile(2, testing::preferencesWithProcessing(true),
                                               {DeviceProfile::makeDefault("other", "Other")});
    app.filePanels.openAnswer = chosenPath;

    model.importSettings();

    EXPECT_EQ(model.lastError(), "Settings format version 2 is not supported.");
    EXPECT_EQ(app.store->preferences(), preferences);
    EXPECT_EQ(app.store->profiles(), profiles);
    EXPECT_EQ(app.defaults.writeCount(), writes);
}

TEST(AppModel, ImportReplacesTheSettingsButLeavesTheRouteAlone) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    const std::string route = app.routeUID();
    DeviceProfile imported = DeviceProfile::makeDefault("elsewhere", "Elsewhere");
    // The file says that the calibration needs no confirmation, yet the check below expects the
    // flag to be set: the import sets it whatever the file says.
    imported.calibration = CalibrationRecord{Timestamp{7.0e8}, 0.4f, false};
    GlobalPreferences importedPreferences;
    importedPreferences.followDefaultDevice = false;
    importedPreferences.livePreviewEnabled = true;
    // No output with this UID was added to the harness. The preference is stored as imported,
    // while the selected device has to remain one that exists.
    importedPreferences.selectedDeviceUID = "elsewhere";
    app.files.files[chosenPath] = settingsFile(1, importedPreferences, {imported});
    app.filePanels.openAnswer = chosenPath;

    model.importSettings();

    EXPECT_FALSE(model.lastError());
    EXPECT_EQ(app.store->preferences().selectedDeviceUID, "elsewhere");
    // An assertion, because at() on the next line would throw if the profile were absent.
    ASSERT_EQ(app.store->profiles().count("elsewhere"), 1u);
    EXPECT_TRUE(app.store->profiles().at("elsewhere").calibration->needsConfirmation);
    EXPECT_EQ(model.selectedDevice()->uid, "speakers")
        << "the named output is not here; the current one stays";
    EXPECT_EQ(app.routeUID(), route) << "processing is now off, but the route waits for the next application";

    // The route keeps its slow meters without waveforms until the live preview is next switched.
    app.render(speakers, 10);
    app.loop.advance(0.6);
    EXPECT_TRUE(model.route().meterUpdates().snapshot().originalWaveform.empty());
    model.setLivePreviewEnabled(true);
    app.render(speakers, 10);
    // A tenth of the wait above is enough here, because switching the preview on also makes the
    // meter updates faster.
    app.loop.advance(0.06);
    EXPECT_FALSE(model.route().meterUpdates().snapshot().originalWaveform.empty());
}

TEST(AppModel, SavingALevelConfirmsAnImportedCalibration) {
    AppModelHarness app;
    // The output stands at 0.6 while the imported record says 0.4, so the level checked below can
    // only have come from the output at the time of saving.
    app.hardware.setDefaultOutput(app.addOutput("speakers", "Speakers", SystemVolume::settable, 0.6f));
    AppModel& model = app.launch();
    DeviceProfile imported = DeviceProfile::makeDefault("speakers", "Speakers");
    imported.calibration = CalibrationRecord{Timestamp{7.0e8}, 0.4f, false};
    app.files.files[chosenPath] = settingsFile(1, GlobalPreferences{}, {imported});
    app.filePanels.openAnswer = chosenPath;
    model.importSettings();
    ASSERT_TRUE(model.currentProfile()->calibration->needsConfirmation);

    model.saveCalibration();
    // Saving to the defaults is delayed. Without moving the loop on by that delay, the fresh store
    // below would still read the record written before saveCalibration().
    app.loop.advance(AppModel::saveDelaySeconds);

    const CalibrationRecord saved = *model.currentProfile()->calibration;
    EXPECT_FALSE(saved.needsConfirmation);
    EXPECT_EQ(saved.volumeAtCalibration, 0.6f);
    // A second store over the same defaults sees what was written, not what app.store holds in
    // memory.
    EXPECT_FALSE(ProfileStore(app.defaults).profiles().at("speakers").calibration->needsConfirmation)
        << "saved on a later turn";
}

struct FileFailureRow {
    const char* name;
    std::optional<std::string> contents; // none: the file cannot be read
    // Null means that the wording is not fixed: the test then asks only for a message that is not
    // empty.
    const char* expectedError;
};

TEST(AppModel, ImportFailuresEndInLastError) {
    const FileFailureRow rows[] = {
        {"Unreadable", std::nullopt, "No such file: /home/user/Calmora-settings.json"},
        {"NotJSON", std::string("not json"), nullptr},
    };
    for (const FileFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new harness for each row keeps the write count at zero up to the import, so the last
        // check can compare with 0.
        AppModelHarness app;
        app.addOutput("speakers", "Speakers", SystemVolume::settable);
        AppModel& model = app.launch();
        if (row.contents) {
            // Without contents the path is left out of the files, and reading it fails with the
            // "No such file" message.
            app.files.files[chosenPath] = *row.contents;
        }
        app.filePanels.openAnswer = chosenPath;
        const GlobalPreferences preferences = app.store->preferences();

        model.importSettings();

        ASSERT_TRUE(model.lastError());
        if (row.expectedError) {
            EXPECT_EQ(*model.lastError(), row.expectedError);
        } else {
            EXPECT_FALSE(model.lastError()->empty());
        }
        EXPECT_EQ(app.store->preferences(), preferences);
        EXPECT_EQ(app.defaults.writeCount(), 0);
    }
}

// A failed import leaves its message in the main window and the settings window; once a good file is
// imported the message no longer describes anything and goes. A message of another kind stays.
TEST(AppModel, AGoodImportTakesAwayTheMessageOfAFailedOne) {
    struct Row {
        const char* name;
        // Takes the harness and the model as arguments because both are created anew for each row,
        // after the table is built.
        std::function<void(AppModelHarness&, AppModel&)> fail;
        std::optional<std::string> afterGoodImport;
    };
    // Erases the old entry first, so that nullopt stands for a missing file whatever an earlier
    // call put there. It serves both the failing import and the good one after it.
    const auto importFile = [](AppModelHarness& app, AppModel& model, std::optional<std::string> contents) {
        app.files.files.erase(chosenPath);
        if (contents) {
            app.files.files[chosenPath] = *contents;
        }
        app.filePanels.openAnswer = chosenPath;
        model.importSettings();
    };
    const Row rows[] = {
        {"NotJSON", [&](AppModelHarness& app, AppModel& model) { importFile(app, model, "this is not"); },
         std::nullopt},
        {"AnotherVersion",
         [&](AppModelHarness& app, AppModel& model) {
             importFile(app, model, settingsFile(2, GlobalPreferences{}, {}));
         },
         std::nullopt},
        {"Unreadable", [&](AppModelHarness& app, AppModel& model) { importFile(app, model, std::nullopt); },
         std::nullopt},
        {"LoginItemRefused",
         [](AppModelHarness& app, AppModel& model) {
             app.loginItem.refusal = "Operation not permitted";
             model.setLaunchAtLogin(true);
         },
         "Operation not permitted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        app.addOutput("speakers", "Speakers", SystemVolume::settable);
        AppModel& model = app.launch();
        row.fail(app, model);
        // Without this check, a failure that left no message at all would satisfy the rows that
        // expect none after the good import.
        ASSERT_TRUE(model.lastError());

        GlobalPreferences imported;
        // Differs from the preferences' default, so finding it in the store proves that the second
        // import was applied and did not merely clear the message.
        imported.livePreviewEnabled = true;
        importFile(app, model, settingsFile(1, imported, {}));
        EXPECT_TRUE(app.store->preferences().livePreviewEnabled);
        EXPECT_EQ(model.lastError(), row.afterGoodImport);
    }
}

// A file that is not JSON is described the way the other import errors are: where, then what.
TEST(AppModel, AnImportThatIsNotJSONSaysWhere) {
    struct Row {
        const char* name;
        const char* contents;
        const char* message;
    };
    const Row rows[] = {
        {"Prose", "this is not", "line 1, column 2: not valid JSON"},
        {"CutShort", "{\n  \"schemaVersion\": 1,\n  \"globalPreferences\": {",
         "line 3, column 25: not valid JSON"},
        {"Empty", "", "line 1, column 1: not valid JSON"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        app.addOutput("speakers", "Speakers", SystemVolume::settable);
        AppModel& model = app.launch();
        app.files.files[chosenPath] = row.contents;
        app.filePanels.openAnswer = chosenPath;
        model.importSettings();
        EXPECT_EQ(model.lastError(), row.message);
    }
}

// The import itself succeeded, so the file's settings apply; that they are not on disk is a failed save.
TEST(AppModel, AnImportThatCannotBeSavedIsReportedAndRetried) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    AppModel& model = app.launch();
    GlobalPreferences imported;
    imported.livePreviewEnabled = true;
    app.files.files[chosenPath] = settingsFile(1, imported, {});
    app.filePanels.openAnswer = chosenPath;
    // Only the preferences key refuses writes; reading and decoding the chosen file are
    // unaffected.
    app.defaults.failWrites(ProfileStore::preferencesKey);

    model.importSettings();
    // The loop has not been advanced, so the import tried to save within the call and did not wait
    // for the save delay.
    EXPECT_EQ(model.lastError(), AppModel::saveFailedMessage);
    EXPECT_TRUE(app.store->preferences().livePreviewEnabled);

    app.defaults.allowWrites(ProfileStore::preferencesKey);
    // No setting has changed since the failed write. The save must therefore have stayed pending
    // for this call to write anything, and its success is what clears the message.
    model.flushPendingSave();
    EXPECT_TRUE(ProfileStore(app.defaults).preferences().livePreviewEnabled);
    EXPECT_EQ(model.lastError(), std::nullopt);
}

TEST(AppModel, CancelledPanelsDoNothing) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    // Neither panel has been given an answer, which the harness treats as the user cancelling.
    AppModel& model = app.launch();

    model.exportSettings();
    model.importSettings();

    // The export got as far as asking for a place to save, with this name proposed, and stopped
    // there.
    EXPECT_EQ(app.filePanels.proposedNames, std::vector<std::string>{"Calmora-settings.json"});
    EXPECT_EQ(app.files.writes, 0);
    EXPECT_FALSE(model.lastError());
    EXPECT_EQ(app.defaults.writeCount(), 0);
}

TEST(AppModel, ExportWritesTheSettingsFile) {
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("speakers", "Speakers", SystemVolume::settable));
    AppModel& model = app.launch();
    // Creates a stored profile for the speakers; the export below is expected to contain exactly
    // this one.
    model.setIntensity(0.8);
    app.files.files[chosenPath] = "an older, longer export that must be replaced whole";
    app.filePanels.saveAnswer = chosenPath;

    model.exportSettings();

    EXPECT_FALSE(model.lastError());
    // Decodes what was written and compares the values, so the test does not depend on the layout
    // of the text. Leftover bytes of the older contents would make the decoding fail.
    const DecodeResult<SettingsExport> written = decodeSettingsFile(app.files.files[chosenPath]);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value().schemaVersion, 1);
    EXPECT_EQ(written.value().globalPreferences, app.store->preferences());
    ASSERT_EQ(written.value().deviceProfiles.size(), 1u);
    EXPECT_EQ(written.value().deviceProfiles.front(), app.store->profiles().at("speakers"));
}

TEST(AppModel, ExportThatCannotBeWrittenEndsInLastError) {
    AppModelHarness app;
    app.addOutput("speakers", "Speakers", SystemVolume::settable);
    AppModel& model = app.launch();
    app.filePanels.saveAnswer = chosenPath;
    // Refuses this one path when writing, so the panel succeeds and the failure arises only at the
    // file.
    app.files.refusedPath = chosenPath;

    model.exportSettings();

    EXPECT_EQ(model.lastError(), "Read-only file system: /home/user/Calmora-settings.json");
}

struct LoginRow {
    const char* name;
    std::optional<std::string> refusal;
    bool preferenceAfter;
};

TEST(AppModel, LaunchAtLoginRecordsOnlyWhatTheServiceAccepted) {
    const LoginRow rows[] = {
        {"Accepted", std::nullopt, true},
        {"Refused", std::string("Operation not permitted"), false},
    };
    for (const LoginRow& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        app.addOutput("speakers", "Speakers", SystemVolume::settable);
        AppModel& model = app.launch();
        app.loginItem.refusal = row.refusal;

        model.setLaunchAtLogin(true);
        app.loop.advance(AppModel::saveDelaySeconds);

        // Checked in the running store, in a fresh store over the same defaults and at the login
        // service: after a refusal, none of the three may claim that the program launches at
        // login.
        EXPECT_EQ(app.store->preferences().launchAtLogin, row.preferenceAfter);
        EXPECT_EQ(ProfileStore(app.defaults).preferences().launchAtLogin, row.preferenceAfter);
        EXPECT_EQ(app.loginItem.registered, row.preferenceAfter);
        // One comparison covers both rows: an accepted request has no refusal and must leave no
        // error, and a refused one must pass on the service's own words.
        EXPECT_EQ(model.lastError(), row.refusal);
    }
}

} // namespace
} // namespace calmora
