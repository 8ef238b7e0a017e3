#pragma once

// One application on simulated hardware and the virtual-clock loop, with every platform service faked.

#include "AppModel.h"
#include "AppTestDoubles.h"
#include "MemoryDefaultsStore.h"
#include "ProfileStore.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace calmora {

// A readable failure message; found by argument-dependent lookup, so it lives beside the type.
inline void PrintTo(const AudioRouteState& state, std::ostream* out) {
    static constexpr const char* cases[] = {
        "starting", "active", "recovering", "failed", "disabled", "requestingPermission", "permissionDenied"};
    *out << cases[static_cast<int>(state.state)] << "(\"" << state.deviceName << "\", " << state.attempt
         << ", \"" << state.message << "\")";
}

} // namespace calmora

namespace calmora::testing {

enum class SystemVolume { settable, none };

inline GlobalPreferences preferencesWithProcessing(bool enabled) {
    GlobalPreferences preferences;
    preferences.processingEnabled = enabled;
    return preferences;
}

// Names a TEST_P row after its `name` field.
template <class Row>
std::string rowName(const ::testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

class AppModelHarness {
public:
    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    MemoryDefaultsStore defaults;
    ManualSleepWake sleepWake;
    FakePermissions permissions;
    std::shared_ptr<FakeEventTap::Stream> keyStream = std::make_shared<FakeEventTap::Stream>();
    std::shared_ptr<FakeOverlayPanel::Record> overlayPanel = std::make_shared<FakeOverlayPanel::Record>();
    FakeFilePanels filePanels;
    MemoryFileAccess files;
    FakeLoginItem loginItem;
    ManualActivationSource activation;
    std::unique_ptr<ProfileStore> store;
    std::unique_ptr<AppModel> model; // last: it goes first

    // An output; with a settable system volume it has a channel volume (element 1) at `volume` and a mute,
    // off.
    AudioObjectID addOutput(const std::string& uid, const std::string& name, SystemVolume systemVolume,
                            float volume = 0.5f) {
        SimulatedHardware::DeviceSetup setup(uid, name);
        if (systemVolume == SystemVolume::settable) {
            setup.channelVolume = SimulatedHardware::VolumeControl{volume, true};
            setup.muted = false;
        }
        return hardware.addDevice(setup);
    }

    // Loads the store from the defaults and builds the model, as the application entry does.
    AppModel& launch() {
        store = std::make_unique<ProfileStore>(defaults);
        AppServices services{
            hardware,
            loop,
            sleepWake,
            permissions,
            permissions,
            [stream = keyStream] { return std::make_unique<FakeEventTap>(stream); },
            [record = overlayPanel](VolumeOverlayState&) {
                return std::make_unique<FakeOverlayPanel>(record);
            },
            filePanels,
            files,
            loginItem,
            activation,
            CALMORA_TEST_SAMPLE_PATH,
        };
        model = std::make_unique<AppModel>(*store, services);
        loop.runPending();
        return *model;
    }

    // Stores preferences before launch, as a previous run would have left them.
    void storePreferences(const GlobalPreferences& preferences) {
        ProfileStore previous(defaults);
        previous.setPreferences(preferences);
        previous.save();
    }

    // The UID of the one running route's private device, or empty when no route runs.
    std::string routeUID() const {
        const auto ids = hardware.aggregateIDs();
        if (ids.size() != 1) {
            return {};
        }
        return hardware.aggregate(ids.front())->uid;
    }

    // The output the one running route plays to, or empty.
    std::string routeOutputUID() const {
        const auto ids = hardware.aggregateIDs();
        if (ids.size() != 1) {
            return {};
        }
        return hardware.aggregate(ids.front())->mainSubDeviceUID;
    }

    // Renders `cycles` cycles of 512 frames and returns what the output played meanwhile.
    std::vector<float> render(AudioObjectID output, int cycles) {
        hardware.takeRecordedOutput(output);
        for (int cycle = 0; cycle < cycles; ++cycle) {
            hardware.renderCycle(512);
        }
        return hardware.takeRecordedOutput(output);
    }

    // Plays the system tone (peak 1.0) for half a second and returns the peak the output played over the
    // last 1024 frames, after every gain ramp has settled. Unprocessed audio reaches 1.0 times the own
    // volume's gain; the processor's limiter keeps processed audio at or below 0.96.
    float settledPeak(AudioObjectID output) {
        hardware.setSystemTone(1000, 1.0f);
        const std::vector<float> played = render(output, 48);
        float peak = 0;
        const std::size_t tail = std::min<std::size_t>(played.size(), 2048);
        for (std::size_t i = played.size() - tail; i < played.size(); ++i) {
            peak = std::max(peak, std::fabs(played[i]));
        }
        return peak;
    }
};

} // namespace calmora::testing
