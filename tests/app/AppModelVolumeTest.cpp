// The own volume, the volume keys and their permissions, and the comfort calibration.

#include "AppModelHarness.h"
#include "SoundProfiles.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <vector>

namespace calmora {
namespace {

using testing::AppModelHarness;
using testing::pressKey;
using testing::SystemVolume;

// A starting state, one key press and the state it must lead to. The expected values are checked
// both in the stored profile and in the indicator.
struct KeyRow {
    const char* name;
    double volume;
    bool muted;
    VolumeKey key;
    double expectedVolume;
    bool expectedMuted;
};

// Shows the row by name when a case fails.
void PrintTo(const KeyRow& row, std::ostream* out) {
    *out << row.name;
}

// Holds no state: each case builds its own harness in the test body, so the rows cannot influence
// each other.
class AppModelVolumeKeys : public ::testing::TestWithParam<KeyRow> {};

TEST_P(AppModelVolumeKeys, StepInSixteenthsAndShowTheIndicator) {
    const KeyRow& row = GetParam();
    AppModelHarness app;
    // The output has no system volume, since handleVolumeKey() does nothing for an output that has
    // one.
    app.hardware.setDefaultOutput(app.addOutput("digital", "Digital", SystemVolume::none));
    AppModel& model = app.launch();
    model.setOwnVolume(row.volume);
    // The mute is set after the volume because setting a volume above zero unmutes; in the other
    // order the muted rows would start unmuted.
    model.setOwnMuted(row.muted);

    model.handleVolumeKey(row.key);

    const DeviceProfile stored = app.store->profiles().at("digital");
    EXPECT_DOUBLE_EQ(stored.volume, row.expectedVolume);
    EXPECT_EQ(stored.muted, row.expectedMuted);
    // The indicator appears once for every row, even where the press changes nothing, as in
    // UpFromFull and DownFromZero.
    EXPECT_EQ(app.overlayPanel->shows, 1);
    EXPECT_DOUBLE_EQ(model.volumeOverlay().state().volume.value(), row.expectedVolume);
    EXPECT_EQ(model.volumeOverlay().state().muted.value(), row.expectedMuted);
}

// A press rounds to the nearest sixteenth and then moves one step. 0.53 is 8.48 sixteenths,
// rounded to 8, so up gives 9/16 = 0.5625 and down 7/16 = 0.4375. 0.55 is 8.8, rounded to 9, so up
// gives 0.625 and down 0.5. Up while muted counts from zero, hence 0.0625 and not 0.875. A step
// that ends above zero unmutes; one that ends at zero leaves the mute as it was.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppModelVolumeKeys,
    ::testing::Values(KeyRow{"UpFromHalf", 0.5, false, VolumeKey::up, 0.5625, false},
                      KeyRow{"UpFromFull", 1.0, false, VolumeKey::up, 1.0, false},
                      KeyRow{"UpBetweenSteps", 0.53, false, VolumeKey::up, 0.5625, false},
                      KeyRow{"DownBetweenSteps", 0.53, false, VolumeKey::down, 0.4375, false},
                      KeyRow{"UpRoundsToTheNearestStep", 0.55, false, VolumeKey::up, 0.625, false},
                      KeyRow{"DownRoundsToTheNearestStep", 0.55, false, VolumeKey::down, 0.5, false},
                      KeyRow{"UpWhenMutedStartsFromSilence", 0.8, true, VolumeKey::up, 0.0625, false},
                      KeyRow{"DownToZeroKeepsMuted", 0.0625, true, VolumeKey::down, 0.0, true},
                      KeyRow{"DownToZeroKeepsUnmuted", 0.0625, false, VolumeKey::down, 0.0, false},
                      KeyRow{"DownFromZero", 0.0, false, VolumeKey::down, 0.0, false},
                      KeyRow{"DownWhenMutedUnmutes", 0.5, true, VolumeKey::down, 0.4375, false},
                      KeyRow{"MuteToggles", 0.5, false, VolumeKey::mute, 0.5, true},
                      KeyRow{"MuteTogglesBack", 0.5, true, VolumeKey::mute, 0.5, false}),
    testing::rowName<KeyRow>);

// The volume actions that the desktop's shortcuts run: the own volume where the output has none, else the
// output's system volume, which the keys alone would leave to the desktop.
struct ActionRow {
    const char* name;
    // Also decides which volume the test prepares and which one it expects to move.
    SystemVolume systemVolume;
    bool mutedBefore;
    VolumeKey key;
    double expectedVolume;
    bool expectedMuted;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as ActionRow.
void PrintTo(const ActionRow& row, std::ostream* out) {
    *out << row.name;
}

class AppModelVolumeActions : public ::testing::TestWithParam<ActionRow> {};

TEST_P(AppModelVolumeActions, StepTheVolumeTheOutputHasAndShowTheIndicator) {
    const ActionRow& row = GetParam();
    AppModelHarness app;
    const AudioObjectID output = app.addOutput("out", "Out", row.systemVolume, 0.5f);
    app.hardware.setDefaultOutput(output);
    // With processing on, the own volume is enabled even for an output that has a system volume.
    // The action must still move the system volume, which is what the rows for such outputs check.
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    const bool own = row.systemVolume == SystemVolume::none;
    if (own) {
        model.setOwnVolume(0.5);
        model.setOwnMuted(row.mutedBefore);
    } else {
        // The mute is a 32-bit property on element 0, the whole device, whereas the volume read
        // below is that of channel 1.
        ASSERT_EQ(app.hardware.setPropertyData(output,
                                               {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0},
                                               std::uint32_t{row.mutedBefore ? 1u : 0u}),
                  kAudioHardwareNoError);
    }
    // A copy from before the action, so that the checks below can tell whether the own volume or
    // mute moved along with the system's.
    const std::optional<DeviceProfile> profileBefore = model.currentProfile();

    model.handleVolumeAction(row.key);

    // Asks the hardware each time it is called, so it reports the level after the action and not
    // the one the test started from.
    const auto systemVolume = [&] {
        return std::get<float>(
            readProperty(app.hardware, output,
                         {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1})
                .value);
    };
    const auto systemMuted = [&] {
        return readUInt32(app.hardware, output,
                          {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0});
    };
    if (own) {
        EXPECT_DOUBLE_EQ(model.currentProfile()->volume, row.expectedVolume);
        EXPECT_EQ(model.currentProfile()->muted, row.expectedMuted);
    } else {
        EXPECT_FLOAT_EQ(systemVolume(), static_cast<float>(row.expectedVolume));
        EXPECT_EQ(systemMuted(), std::optional<std::uint32_t>(row.expectedMuted ? 1u : 0u));
        EXPECT_DOUBLE_EQ(model.currentProfile()->volume, profileBefore->volume) << "the own volume stays";
        EXPECT_EQ(model.currentProfile()->muted, profileBefore->muted);
    }
    // The indicator is expected to behave the same for both kinds of volume, so these checks stand
    // outside the branch.
    EXPECT_EQ(app.overlayPanel->shows, 1);
    EXPECT_DOUBLE_EQ(model.volumeOverlay().state().volume.value(), row.expectedVolume);
    EXPECT_EQ(model.volumeOverlay().state().muted.value(), row.expectedMuted);
    EXPECT_FALSE(model.lastError());
}

// Both kinds of volume start at 0.5 and step by a sixteenth. They differ when muted:
// SystemUpUnmutes continues from the level under the mute, 0.5 to 0.5625, whereas the own volume
// starts again from silence, as UpWhenMutedStartsFromSilence shows for the keys.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppModelVolumeActions,
    ::testing::Values(ActionRow{"OwnUp", SystemVolume::none, false, VolumeKey::up, 0.5625, false},
                      ActionRow{"OwnDown", SystemVolume::none, false, VolumeKey::down, 0.4375, false},
                      ActionRow{"OwnMute", SystemVolume::none, false, VolumeKey::mute, 0.5, true},
                      ActionRow{"SystemUp", SystemVolume::settable, false, VolumeKey::up, 0.5625, false},
                      ActionRow{"SystemDown", SystemVolume::settable, false, VolumeKey::down, 0.4375, false},
                      ActionRow{"SystemMute", SystemVolume::settable, false, VolumeKey::mute, 0.5, true},
                      ActionRow{"SystemUnmute", SystemVolume::settable, true, VolumeKey::mute, 0.5, false},
                      ActionRow{"SystemUpUnmutes", SystemVolume::settable, true, VolumeKey::up, 0.5625,
                                false}),
    testing::rowName<ActionRow>);

TEST(AppModel, AVolumeActionTheOutputRefusesSaysSoAndShowsNothing) {
    AppModelHarness app;
    const AudioObjectID output = app.addOutput("speakers", "Speakers", SystemVolume::settable, 0.5f);
    app.hardware.setDefaultOutput(output);
    AppModel& model = app.launch();
    // The fault stays in force until clearFaults(), so reading the volume still works while each
    // attempt to set it is refused.
    app.hardware.injectFault({SimulatedHardware::Operation::setPropertyData, kAudioHardwareUnspecifiedError});

    model.handleVolumeAction(VolumeKey::up);
    EXPECT_EQ(model.lastError(), std::optional<std::string>(AppModel::systemVolumeFailedMessage));
    // The volume did not move, so an indicator here would show a level that the output does not
    // have.
    EXPECT_EQ(app.overlayPanel->shows, 0);

    app.hardware.clearFaults();
    model.handleVolumeAction(VolumeKey::up);
    EXPECT_FALSE(model.lastError()) << "the next good step clears it";
    EXPECT_EQ(app.overlayPanel->shows, 1);
}

struct OwnVolumeRow {
    const char* name;
    SystemVolume systemVolume;
    bool processingEnabled;
    bool calibrating;
    bool enabled;
};

// Shows the row by name when a case fails.
void PrintTo(const OwnVolumeRow& row, std::ostream* out) {
    *out << row.name;
}

class AppModelOwnVolumeEnabled : public ::testing::TestWithParam<OwnVolumeRow> {};

TEST_P(AppModelOwnVolumeEnabled, WhileProcessingWithoutASystemVolumeOrCalibrating) {
    const OwnVolumeRow& row = GetParam();
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("out", "Out", row.systemVolume));
    app.storePreferences(testing::preferencesWithProcessing(row.processingEnabled));
    AppModel& model = app.launch();
    // The route is applied before the calibration starts, so the calibrating rows with processing
    // on begin with a route in place.
    model.applyRoute();
    if (row.calibrating) {
        model.startCalibration();
        // If the sample did not play, the calibrating rows would silently test the case without a
        // calibration.
        ASSERT_TRUE(model.calibration().isPlaying());
    }
    EXPECT_EQ(model.ownVolumeEnabled(), row.enabled);
}

// All eight combinations are listed. Any one of three conditions enables the own volume:
// processing is on, the output has no system volume, or a calibration is playing. Only
// SystemVolumeProcessingOff meets none of them.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppModelOwnVolumeEnabled,
    ::testing::Values(
        OwnVolumeRow{"SystemVolumeProcessingOn", SystemVolume::settable, true, false, true},
        OwnVolumeRow{"SystemVolumeProcessingOff", SystemVolume::settable, false, false, false},
        OwnVolumeRow{"NoSystemVolumeProcessingOn", SystemVolume::none, true, false, true},
        OwnVolumeRow{"NoSystemVolumeProcessingOff", SystemVolume::none, false, false, true},
        OwnVolumeRow{"SystemVolumeProcessingOnCalibrating", SystemVolume::settable, true, true, true},
        OwnVolumeRow{"SystemVolumeProcessingOffCalibrating", SystemVolume::settable, false, true, true},
        OwnVolumeRow{"NoSystemVolumeProcessingOnCalibrating", SystemVolume::none, true, true, true},
        OwnVolumeRow{"NoSystemVolumeProcessingOffCalibrating", SystemVolume::none, false, true, true}),
    testing::rowName<OwnVolumeRow>);

TEST(AppModel, OwnVolumeIsClampedAndZeroKeepsTheMute) {
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("digital", "Digital", SystemVolume::none));
    AppModel& model = app.launch();
    model.setOwnMuted(true);

    // Limited to 1.0 before it is stored. The result is above zero, which is why the mute goes as
    // well.
    model.setOwnVolume(1.7);
    EXPECT_DOUBLE_EQ(model.currentProfile()->volume, 1.0);
    EXPECT_FALSE(model.currentProfile()->muted) << "raising the volume unmutes";

    // Muted again because the call before unmuted. -0.2 is limited to 0.0, and a volume of zero
    // has no say over the mute.
    model.setOwnMuted(true);
    model.setOwnVolume(-0.2);
    EXPECT_DOUBLE_EQ(model.currentProfile()->volume, 0.0);
    EXPECT_TRUE(model.currentProfile()->muted);
}

TEST(AppModel, VolumeKeysOnAnOutputWithASystemVolumeAreLeftAlone) {
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("speakers", "Speakers", SystemVolume::settable));
    // Access is already granted, so the monitor starts without a prompt and the test can press a
    // key through its callback.
    app.permissions.listenAccess = true;
    AppModel& model = app.launch();
    model.updateVolumeKeys(false);
    ASSERT_TRUE(app.keyStream->callback);

    EXPECT_FALSE(pressKey(*app.keyStream, volumeUpKeySymbol)) << "the system keeps the key";
    // Calls the handler directly, past the monitor, to show that the model itself ignores the key
    // for such an output. Not even a default profile may be stored.
    model.handleVolumeKey(VolumeKey::down);
    EXPECT_TRUE(app.store->profiles().empty());
    EXPECT_EQ(app.overlayPanel->shows, 0);
}

TEST(AppModel, VolumeKeysAreTakenOnceAllowedAndSwallowedOnceTrusted) {
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("digital", "Digital", SystemVolume::none));
    AppModel& model = app.launch();

    model.updateVolumeKeys(false);
    EXPECT_TRUE(model.volumeKeysNeedPermission());
    EXPECT_EQ(app.permissions.listenRequests, 0) << "no prompt unless asked for";

    app.permissions.grantListenAccessOnRequest = true;
    // The argument says whether the user may be prompted. The same call with false, above, only
    // found out that permission is missing.
    model.updateVolumeKeys(true);
    EXPECT_EQ(app.permissions.listenRequests, 1);
    EXPECT_FALSE(model.volumeKeysNeedPermission());
    EXPECT_EQ(app.keyStream->installedMode, TapMode::listenOnly);

    // pressKey() tells whether the key was swallowed. Here it is not, but the model still acts on
    // it: one step down from the default 1.0 is 15/16 = 0.9375.
    EXPECT_FALSE(pressKey(*app.keyStream, volumeDownKeySymbol)) << "a listen-only tap cannot remove the key";
    EXPECT_DOUBLE_EQ(model.currentProfile()->volume, 0.9375);
    EXPECT_EQ(app.overlayPanel->shows, 1);

    model.updateVolumeKeys(true);
    EXPECT_EQ(app.permissions.listenRequests, 1) << "a running monitor needs nothing more";
    EXPECT_EQ(app.keyStream->installs, 1);

    app.permissions.trusted = true;
    model.requestVolumeKeysToItself();
    EXPECT_EQ(app.permissions.keysToItselfRequests, 1);
    // Trust alone does not change a tap that is already installed; the request puts one in place
    // that can filter. The next press is then swallowed, and the volume goes on to 14/16 = 0.875.
    EXPECT_EQ(app.keyStream->installedMode, TapMode::activeFilter);
    EXPECT_TRUE(pressKey(*app.keyStream, volumeDownKeySymbol));
    EXPECT_DOUBLE_EQ(model.currentProfile()->volume, 0.875);
}

// The monitor runs for every output, but its tap is on (an X11 grab held) only while the selected output has
// no system volume; whatever moves the selection away gives the keys back to the desktop at once.
TEST(AppModel, VolumeKeysAreTakenOnlyWhileTheOutputUsesTheOwnVolume) {
    AppModelHarness app;
    const AudioObjectID digital = app.addOutput("digital", "Digital", SystemVolume::none);
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(digital);
    // Both permissions are granted from the start, so from here on only the choice of output
    // decides whether a key is taken.
    app.permissions.listenAccess = true;
    app.permissions.trusted = true;
    AppModel& model = app.launch();
    model.updateVolumeKeys(true);
    ASSERT_EQ(app.keyStream->installedMode, TapMode::activeFilter);
    // An output without a stored profile counts as 1.0, the default volume, so the speakers can be
    // asked about without creating a profile for them.
    const auto volumeOf = [&](const char* uid) {
        return app.store->profiles().count(uid) ? app.store->profiles().at(uid).volume : 1.0;
    };
    const auto pick = [&](const char* uid) {
        for (const AudioDevice& device : model.devices()) {
            if (device.uid == uid) {
                model.selectDevice(device);
            }
        }
        // A failed assertion leaves only this lambda, not the test, so the checks of the step
        // still run afterwards.
        ASSERT_EQ(model.selectedDevice()->uid, uid);
    };
    // Leaves room for a step up. At full volume the press would change nothing, and the expected
    // rise of 0.0625 could not be seen.
    model.setOwnVolume(0.5);

    struct Step {
        const char* name;
        std::function<void()> action;
        bool taken;
    };
    // The steps build on each other: each begins with the output and the processing state that the
    // one before left behind, so they cannot be reordered or run singly.
    const Step steps[] = {
        {"launched on the output without a system volume", [] {}, true},
        {"processing switched on", [&] { model.setProcessingEnabled(true); }, true},
        {"processing switched off", [&] { model.setProcessingEnabled(false); }, true},
        {"the default output moves to the speakers (following)",
         [&] {
             app.hardware.setDefaultOutput(speakers);
             // The change of the default output reaches the model through the loop; until it runs,
             // the previous output is still selected.
             app.loop.runPending();
         },
         false},
        {"the default output moves back",
         [&] {
             app.hardware.setDefaultOutput(digital);
             app.loop.runPending();
         },
         true},
        {"the speakers picked", [&] { pick("speakers"); }, false},
        {"activation while on the speakers", [&] { app.activation.activate(); }, false},
        {"the digital output picked", [&] { pick("digital"); }, true},
        {"the digital output unplugged",
         [&] {
             app.hardware.removeDevice(digital);
             app.loop.runPending();
         },
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(app.keyStream->enabled, step.taken);
        const double digitalBefore = volumeOf("digital");
        // The return value and the volume are checked together: a key that is swallowed must also
        // move the volume, and one left to the desktop must not.
        EXPECT_EQ(pressKey(*app.keyStream, volumeUpKeySymbol), step.taken);
        EXPECT_DOUBLE_EQ(volumeOf("digital"), step.taken ? digitalBefore + 0.0625 : digitalBefore);
        if (step.taken) {
            // Undoes the step, so that the volume does not climb towards 1.0 over the sequence.
            model.setOwnVolume(0.5);
        }
    }
    EXPECT_EQ(app.keyStream->installs, 1) << "switched on and off, never reinstalled";
    EXPECT_FALSE(app.store->profiles().count("speakers")) << "the speakers' volume was never touched";
}

TEST(AppModel, PermissionsAreCheckedAgainOnActivation) {
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("digital", "Digital", SystemVolume::none));
    AppModel& model = app.launch();
    model.updateVolumeKeys(false);
    ASSERT_TRUE(model.volumeKeysNeedPermission());
    int announcements = 0;
    const CancelOperation stopObserving = model.observeWillChange([&] { ++announcements; });

    // Back from the system settings with listen access granted.
    app.permissions.listenAccess = true;
    // The permission was changed behind the model's back; activation is what makes it look again
    // and start the monitor.
    app.activation.activate();
    EXPECT_FALSE(model.volumeKeysNeedPermission());
    EXPECT_EQ(app.keyStream->installedMode, TapMode::listenOnly);
    // At least one: the views need to be told, but how often is left open.
    EXPECT_GE(announcements, 1);

    // Back again with the keys to itself: the tap is reinstalled and swallows the keys.
    app.permissions.trusted = true;
    app.activation.activate();
    EXPECT_EQ(app.keyStream->installedMode, TapMode::activeFilter);
    EXPECT_TRUE(pressKey(*app.keyStream, muteKeySymbol));
    EXPECT_TRUE(model.currentProfile()->muted);
    EXPECT_EQ(app.permissions.listenRequests, 0) << "activation never prompts";
    // The observer refers to the local counter, which is destroyed before the harness and its
    // model, so it is removed while the counter still exists.
    stopObserving();
}

TEST(AppModel, ActivationLeavesTheKeysAloneForOutputsWithASystemVolume) {
    AppModelHarness app;
    app.hardware.setDefaultOutput(app.addOutput("speakers", "Speakers", SystemVolume::settable));
    app.permissions.listenAccess = true;
    AppModel& model = app.launch();
    int announcements = 0;
    const CancelOperation stopObserving = model.observeWillChange([&] { ++announcements; });

    app.activation.activate();
    // Although listening is allowed, activation does not create the monitor for this output. A
    // direct call to updateVolumeKeys() does, as the test of such outputs above relies on.
    EXPECT_EQ(model.volumeKeys(), nullptr);
    EXPECT_EQ(announcements, 1) << "the views still re-read the permission states";
    stopObserving();
}

struct WarningRow {
    const char* name;
    float volumeNow;
    // Makes reading the volume fail after the level has been saved, so there is a saved level but
    // nothing to compare it with.
    bool unreadable;
    bool warns;
};

// Shows the row by name when a case fails.
void PrintTo(const WarningRow& row, std::ostream* out) {
    *out << row.name;
}

class AppModelCalibrationWarning : public ::testing::TestWithParam<WarningRow> {};

TEST_P(AppModelCalibrationWarning, ComparesTheSystemVolumeWithTheSavedLevel) {
    const WarningRow& row = GetParam();
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable, 0.5f);
    app.hardware.setDefaultOutput(speakers);
    AppModel& model = app.launch();
    model.saveCalibration();
    // The precondition for every row: the saved level is 0.5, the value that volumeNow is measured
    // against.
    ASSERT_EQ(model.currentProfile()->calibration->volumeAtCalibration, 0.5f);
    EXPECT_FALSE(model.volumeDiffersFromCalibration());

    app.hardware.setVolume(speakers, 1, row.volumeNow);
    if (row.unreadable) {
        SimulatedHardware::Fault unreadable{SimulatedHardware::Operation::getPropertyData};
        // Limits the fault to the volume; reads of the output's other properties go on working.
        unreadable.selector = kAudioDevicePropertyVolumeScalar;
        app.hardware.injectFault(unreadable);
    }
    EXPECT_EQ(model.volumeDiffersFromCalibration(), row.warns);
}

// Measured from 0.5, a difference of 0.11 is tolerated and one of 0.13 warns, upwards and
// downwards alike. The unreadable row stands at 0.9, which would warn if it could be read, so its
// silence comes from the failed read.
INSTANTIATE_TEST_SUITE_P(Rows, AppModelCalibrationWarning,
                         ::testing::Values(WarningRow{"SlightlyLouder", 0.61f, false, false},
                                           WarningRow{"MovedAway", 0.63f, false, true},
                                           WarningRow{"MovedDown", 0.37f, false, true},
                                           WarningRow{"Unreadable", 0.9f, true, false}),
                         testing::rowName<WarningRow>);

// A level is a system volume from 0 to 1. Anything else read from the server is no level: stored, it would
// make the profiles impossible to write, and every later change to any output would be lost at the next
// start.
TEST(AppModel, ALevelThatIsNoVolumeIsNotStoredAndSavingGoesOn) {
    struct Row {
        const char* name;
        float systemVolume;
        // Empty means that the calibration is saved without a level, not that it is rejected.
        std::optional<float> stored;
    };
    const Row rows[] = {
        {"Infinite", std::numeric_limits<float>::infinity(), std::nullopt},
        {"NegativeInfinite", -std::numeric_limits<float>::infinity(), std::nullopt},
        {"NotANumber", std::numeric_limits<float>::quiet_NaN(), std::nullopt},
        {"AboveFull", 1.5f, std::nullopt},
        {"BelowSilence", -0.25f, std::nullopt},
        {"Full", 1.0f, 1.0f},
        {"Half", 0.5f, 0.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
        const AudioObjectID headphones = app.addOutput("headphones", "Headphones", SystemVolume::settable);
        app.hardware.setDefaultOutput(speakers);
        AppModel& model = app.launch();
        // Set after launch and straight on the simulated hardware, which passes on values that a
        // real level could not have.
        app.hardware.setVolume(speakers, 1, row.systemVolume);

        model.saveCalibration();
        ASSERT_TRUE(model.currentProfile()->calibration) << "the calibration itself is kept";
        EXPECT_EQ(model.currentProfile()->calibration->volumeAtCalibration, row.stored);
        // Holds for every row: without a stored level there is nothing to compare, and in the last
        // two rows the volume is still the one just saved.
        EXPECT_FALSE(model.volumeDiffersFromCalibration());

        // Later changes, on this output and another, reach the disk.
        model.setIntensity(0.8);
        model.selectDevice(AudioDevice{headphones, "headphones", "Headphones"});
        model.setMode(SoundMode::night);
        app.loop.advance(AppModel::saveDelaySeconds);
        EXPECT_EQ(model.lastError(), std::nullopt);
        const ProfileStore reloaded(app.defaults);
        const auto& profiles = reloaded.profiles();
        // An assertion would end the whole test at the first bad row. This reports the failure,
        // skips the at() calls that would throw, and goes on with the next row.
        if (profiles.count("speakers") != 1 || profiles.count("headphones") != 1) {
            ADD_FAILURE() << "the profiles did not reach the disk";
            continue;
        }
        EXPECT_DOUBLE_EQ(profiles.at("speakers").intensity, 0.8);
        EXPECT_EQ(profiles.at("speakers").calibration->volumeAtCalibration, row.stored);
        EXPECT_EQ(profiles.at("headphones").mode, SoundMode::night);
    }
}

TEST(AppModel, SavingALevelWithoutAReadableVolumeNeverWarns) {
    AppModelHarness app;
    const AudioObjectID digital = app.addOutput("digital", "Digital", SystemVolume::none);
    app.hardware.setDefaultOutput(digital);
    AppModel& model = app.launch();

    model.saveCalibration();
    // The record itself must exist, because it marks the output as calibrated; only the level
    // inside it is empty.
    const std::optional<CalibrationRecord> saved = model.currentProfile()->calibration;
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->volumeAtCalibration);
    EXPECT_FALSE(model.volumeDiffersFromCalibration());
}

TEST(AppModel, ACalibrationThatCannotPlayReportsAndRestoresTheRoute) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    // Set up after the route is running, so the refusal hits the calibration's own attempt to
    // choose its output. The same status has to appear in the reported message.
    SimulatedHardware::Fault refused{SimulatedHardware::Operation::setCurrentDevice};
    refused.status = kAudioHardwareBadDeviceError;
    app.hardware.injectFault(refused);

    model.startCalibration();
    EXPECT_FALSE(model.calibration().isPlaying());
    EXPECT_EQ(model.lastError(),
              CalibrationError::outputUnavailable(kAudioHardwareBadDeviceError).description());
    // The failed start must leave the route where it was, on the speakers, and not stop it.
    EXPECT_EQ(app.routeOutputUID(), "speakers");
    EXPECT_TRUE(app.store->profiles().empty()) << "nothing is stored";
}

// The root mean square of one whole loop of the sample (four seconds), so the noise's ups and downs cancel.
double loopRMS(AppModelHarness& app, AudioObjectID output) {
    // 48000 * 4 / 512 is exactly 375 blocks, with no remainder. Since a whole loop is measured, it
    // does not matter at which point of the sample the measurement starts.
    const std::vector<float> played = app.render(output, 48000 * 4 / 512);
    double sum = 0;
    for (const float sample : played) {
        sum += static_cast<double>(sample) * sample;
    }
    // Nothing rendered gives 0 instead of a division by zero; the callers then fail on their lower
    // bounds.
    return played.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(played.size()));
}

// While the sample plays, what the other programs play is captured and held silent, never heard raw on top
// of it; when the calibration ends (stopped or saved) the same route plays on, levelled, without a restart.
TEST(AppModel, CalibrationHoldsTheOtherProgramsSilentAndBringsThemBackLevelled) {
    // The reference is measured in a harness of its own, with no tone from other programs and no
    // processing, so that it holds the sample and nothing else.
    double sampleAlone = 0;
    {
        AppModelHarness quiet;
        const AudioObjectID speakers = quiet.addOutput("speakers", "Speakers", SystemVolume::settable, 0.4f);
        quiet.hardware.setDefaultOutput(speakers);
        AppModel& model = quiet.launch();
        model.startCalibration();
        ASSERT_TRUE(model.calibration().isPlaying());
        sampleAlone = loopRMS(quiet, speakers);
        // Rules out a silent reference, against which the later comparisons would prove nothing.
        ASSERT_GT(sampleAlone, 0.01);
    }
    struct Row {
        const char* name;
        // The two ways to end a calibration run through the same checks; only saving must also
        // leave a record.
        std::function<void(AppModel&)> end;
        bool saves;
    };
    const Row rows[] = {
        {"stopped", [](AppModel& model) { model.stopCalibration(); }, false},
        {"saved", [](AppModel& model) { model.saveCalibration(); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppModelHarness app;
        const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable, 0.4f);
        app.hardware.setDefaultOutput(speakers);
        app.storePreferences(testing::preferencesWithProcessing(true));
        AppModel& model = app.launch();
        model.applyRoute();
        const std::string route = app.routeUID();
        ASSERT_FALSE(route.empty());
        app.hardware.setSystemTone(1000, 0.5f);
        app.render(speakers, 60 * 48000 / 512); // a minute, for the leveller to settle
        const double levelled = loopRMS(app, speakers);
        // A sine with a peak of 0.5 has an RMS of 0.5 / √2, about 0.354. Staying below 80 % of
        // that, about 0.283, shows that the route is at work, and the lower bound below shows that
        // it is not silent.
        ASSERT_LT(levelled, 0.5 / std::sqrt(2.0) * 0.8) << "levelled, not raw";
        ASSERT_GT(levelled, 0.05);

        model.startCalibration();
        EXPECT_TRUE(model.calibration().isPlaying());
        EXPECT_TRUE(model.statusInputs().calibrating);
        EXPECT_FALSE(model.lastError());
        // The one running output unit belongs to the sample: the count is back at zero after the
        // calibration, while the route is still active.
        EXPECT_EQ(app.hardware.runningOutputUnitCount(), 1u);
        EXPECT_TRUE(app.hardware.isSystemMixMuted()) << "the other programs stay captured";
        EXPECT_EQ(app.routeUID(), route);
        // Eight blocks of 512 are 4096 frames, about 85 ms. Measured at once, the end of the fade
        // would count as sound from the other programs.
        app.render(speakers, 8); // the hold's short fade
        EXPECT_NEAR(loopRMS(app, speakers), sampleAlone, sampleAlone * 0.02) << "the sample alone";
        // The own volume still reaches the sample, and the route stays silent.
        model.setOwnVolume(0.5);
        // The expected gain comes from the profile's own conversion, because a volume of 0.5 need
        // not mean a gain of 0.5.
        const double expectedGain = dspProfile(*model.currentProfile()).outputGain;
        app.render(speakers, 8);
        EXPECT_NEAR(loopRMS(app, speakers), sampleAlone * expectedGain, sampleAlone * expectedGain * 0.05);
        // Back to full before the calibration ends; otherwise the route would return quieter than
        // the level measured at the start.
        model.setOwnVolume(1.0);

        row.end(model);
        EXPECT_FALSE(model.calibration().isPlaying());
        EXPECT_EQ(app.hardware.runningOutputUnitCount(), 0u);
        EXPECT_EQ(app.routeUID(), route) << "the same route plays on";
        EXPECT_EQ(model.route().state(), AudioRouteState::active("Speakers"));
        app.render(speakers, 8);
        EXPECT_NEAR(loopRMS(app, speakers), levelled, levelled * 0.05) << "levelled again";
        if (row.saves) {
            const CalibrationRecord saved = *app.store->profiles().at("speakers").calibration;
            EXPECT_EQ(saved.volumeAtCalibration, 0.4f);
            EXPECT_FALSE(saved.needsConfirmation);
        }
    }
}

TEST(AppModel, OwnVolumeChangesWhatTheCalibrationSampleSounds) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    // Processing is off and no route is applied, so the volume has to reach the sample without the
    // help of a route.
    AppModel& model = app.launch();
    model.startCalibration();
    ASSERT_TRUE(model.calibration().isPlaying());
    EXPECT_TRUE(model.ownVolumeEnabled()) << "the slider works while the sample plays";
    const double full = loopRMS(app, speakers);
    ASSERT_GT(full, 0.01);

    model.setOwnVolume(0.5);
    const double expectedGain = dspProfile(*model.currentProfile()).outputGain;
    // Compares a ratio, so the test does not depend on how loud the sample itself is.
    EXPECT_NEAR(loopRMS(app, speakers) / full, expectedGain, expectedGain * 0.05);
}

TEST(AppModel, ResetKeepsTheRunningRouteUntilTheNextChange) {
    AppModelHarness app;
    const AudioObjectID speakers = app.addOutput("speakers", "Speakers", SystemVolume::settable);
    app.hardware.setDefaultOutput(speakers);
    app.storePreferences(testing::preferencesWithProcessing(true));
    AppModel& model = app.launch();
    model.applyRoute();
    model.setBypass(true); // the original sound, so what is heard is the input at the own volume
    model.setMode(SoundMode::night);
    model.setOwnVolume(0.3);
    const std::string route = app.routeUID();
    // The gain that belongs to 0.3, kept from before the reset, since the profile it is computed
    // from is about to go. The bypassed input peaks at 1.0, so the peak heard equals this gain.
    const float quiet = dspProfile(*model.currentProfile()).outputGain;
    ASSERT_NEAR(app.settledPeak(speakers), quiet, quiet * 0.05f);

    // Removes the stored profile but does not hand the default one to the running route, so the
    // model and what is heard differ until the next change.
    model.resetCurrentDevice();
    app.loop.advance(AppModel::saveDelaySeconds);
    EXPECT_TRUE(app.store->profiles().empty());
    EXPECT_EQ(ProfileStore(app.defaults).profiles().size(), 0u) << "saved on a later turn";
    // With nothing stored, the current profile is the default one, although the store has no entry
    // for it.
    EXPECT_EQ(*model.currentProfile(), DeviceProfile::makeDefault("speakers", "Speakers"));
    EXPECT_EQ(app.routeUID(), route);
    EXPECT_NEAR(app.settledPeak(speakers), quiet, quiet * 0.05f) << "the route still plays at 0.3";

    // Changes only the intensity, but the route receives the whole profile, and with it the
    // default volume of 1.0. The bypass is still on, so the peak is that of the input.
    model.setIntensity(0.5);
    EXPECT_NEAR(app.settledPeak(speakers), 1.0f, 0.01f) << "the next change brings the default volume";
    EXPECT_EQ(app.routeUID(), route);
}

} // namespace
} // namespace calmora
