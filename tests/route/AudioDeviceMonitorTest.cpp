/*
 * Tests AudioDeviceMonitor against simulated hardware, so devices, defaults and failures are set
 * by the test and no audio server is needed. Some tests shape the devices, inject faults and
 * compare what the monitor reports. The others call start() and count callbacks: the hardware's
 * notifications wait on the test loop until runPending(), so the counters are checked at zero
 * before that turn and at an exact number after it.
 */
#include "AudioDeviceMonitor.h"

#include "HardwareRouteBackend.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <gtest/gtest.h>

namespace calmora {
namespace {

using Operation = SimulatedHardware::Operation;
using VolumeControl = SimulatedHardware::VolumeControl;

// Keeps the order of the devices, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> names(const std::vector<AudioDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& d : devices) {
        result.push_back(d.name);
    }
    return result;
}

// The order of the members matters: the monitor uses the hardware, the loop and both counters, so
// it is declared last and destroyed first. It is not started here; tests that count notifications
// call start() themselves.
class AudioDeviceMonitorTest : public ::testing::Test {
protected:
    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    int defaultChanges = 0;
    int listChanges = 0;
    AudioDeviceMonitor monitor{hardware, loop, [this] { ++defaultChanges; }, [this] { ++listChanges; }};
};

TEST_F(AudioDeviceMonitorTest, ListsOnlyReadableOutputsAndNeverTheRoutesOwnDevice) {
    AudioObjectID speakers = hardware.addDevice({"speakers", "Speakers"});
    hardware.addDevice({"mic", "Microphone", /*hasOutput=*/false, /*hasInput=*/true});
    AudioObjectID headset = hardware.addDevice({"headset", "Headset", true, true});
    AudioObjectID noName = hardware.addDevice({"no-name", "Unnamed"});
    AudioObjectID noUID = hardware.addDevice({"no-uid", "No UID"});
    // Each fault is tied to one device and one property, so these two devices still exist in the
    // list but lack a readable name or UID.
    hardware.injectFault({Operation::getPropertyData, -1, false, kAudioObjectPropertyName, noName});
    hardware.injectFault({Operation::getPropertyData, -1, false, kAudioDevicePropertyDeviceUID, noUID});

    HardwareRouteBackend backend(hardware);
    // Making the session creates an aggregate device, which gives the monitor a device of the
    // route's own to leave out. The get below throws, and so fails the test, if the result holds
    // something other than a session.
    auto result = backend.makeSession({speakers, "speakers", "Speakers"}, DSPProfile{}, false, [] {});
    auto& session = *std::get<std::unique_ptr<RouteSession>>(result);
    ASSERT_EQ(hardware.aggregateCount(), 1u);

    const auto devices = monitor.outputDevices();
    // Headset was added after Speakers, so this also shows that the list is sorted by name. The
    // microphone is missing because it has no output.
    EXPECT_EQ(names(devices), (std::vector<std::string>{"Headset", "Speakers"}));
    EXPECT_EQ(devices[0], (AudioDevice{headset, "headset", "Headset"}));

    // Even when the system makes the route's own device the default output, it is not offered as one.
    hardware.setDefaultOutput(hardware.aggregateIDs().front());
    EXPECT_FALSE(monitor.defaultOutputDevice());
    hardware.setDefaultOutput(speakers);
    EXPECT_EQ(monitor.defaultOutputDevice(), (AudioDevice{speakers, "speakers", "Speakers"}));
    session.stop();
}

// The size and the data of the list are separate queries, so each is made to fail alone, with the
// faults cleared in between.
TEST_F(AudioDeviceMonitorTest, UnreadableListOrDefaultGivesNothing) {
    AudioObjectID speakers = hardware.addDevice({"speakers", "Speakers"});
    hardware.setDefaultOutput(speakers);
    hardware.injectFault({Operation::getPropertyDataSize, -1, false, kAudioHardwarePropertyDevices});
    EXPECT_TRUE(monitor.outputDevices().empty());
    hardware.clearFaults();
    hardware.injectFault({Operation::getPropertyData, -1, false, kAudioHardwarePropertyDevices});
    EXPECT_TRUE(monitor.outputDevices().empty());
    // The default itself can be read here; with the device list unreadable, none is to be reported
    // all the same.
    EXPECT_FALSE(monitor.defaultOutputDevice());
    hardware.clearFaults();
    hardware.injectFault({Operation::getPropertyData, -1, false, kAudioHardwarePropertyDefaultOutputDevice});
    EXPECT_FALSE(monitor.defaultOutputDevice());
}

TEST(AudioDeviceNameSort, IgnoresCaseFollowsTheLocaleAndKeepsEqualNamesInOrder) {
    std::locale english;
    try {
        // The constructor throws when the system lacks the named locale, and the test is then
        // skipped rather than failed.
        english = std::locale("en_US.UTF-8");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "en_US.UTF-8 is not installed (scripts/deps test generates it)";
    }
    std::vector<AudioDevice> devices = {{1, "a", "speakers"}, {2, "b", "Zebra Dock"}, {3, "c", "Écouteurs"},
                                        {4, "d", "Speakers"}, {5, "e", "amplifier"},  {6, "f", "HDMI"},
                                        {7, "g", "Étui"},     {8, "h", "Ecran"}};
    // Accents count only between otherwise equal names: Écouteurs precedes Ecran because o sorts
    // before r, and Étui follows both because of its t. Comparing bytes would put both accented
    // names after Zebra Dock.
    sortDevicesByName(devices, english);
    EXPECT_EQ(names(devices), (std::vector<std::string>{"amplifier", "Écouteurs", "Ecran", "Étui", "HDMI",
                                                        "speakers", "Speakers", "Zebra Dock"}));
    // The devices with ids 1 and 4 differ only in case, so they compare equal and id 1, which came
    // first, must stay first. A sort that is not stable could swap them.
    EXPECT_EQ(devices[5].id, 1u) << "equal names keep the system's order";

    // Without a usable locale the sort still ignores ASCII case.
    std::vector<AudioDevice> plain = {{1, "a", "speakers"}, {2, "b", "HDMI"}, {3, "c", "amplifier"}};
    // Plain byte order would put HDMI first, since H is 72 and a is 97.
    sortDevicesByName(plain, std::locale::classic());
    EXPECT_EQ(names(plain), (std::vector<std::string>{"amplifier", "HDMI", "speakers"}));
}

// Each row pairs a main volume with a first-channel volume, either of which may be absent. The
// channel decides whenever the main one is absent, fixed or cannot be queried.
TEST_F(AudioDeviceMonitorTest, SettableVolumeFallsBackToTheFirstChannel) {
    struct Row {
        const char* name;
        std::optional<VolumeControl> main;
        std::optional<VolumeControl> channel;
        bool mainQueryFails;
        bool expected;
    };
    const Row rows[] = {
        {"main settable", VolumeControl{0.5f, true}, std::nullopt, false, true},
        {"main fixed, channel settable", VolumeControl{0.5f, false}, VolumeControl{0.5f, true}, false, true},
        {"main fixed, channel fixed", VolumeControl{0.5f, false}, VolumeControl{0.5f, false}, false, false},
        {"main fixed only", VolumeControl{0.5f, false}, std::nullopt, false, false},
        {"channel settable only", std::nullopt, VolumeControl{0.5f, true}, false, true},
        {"main query fails, channel settable", VolumeControl{0.5f, true}, VolumeControl{0.5f, true}, true,
         true},
        {"main query fails, no channel", VolumeControl{0.5f, true}, std::nullopt, true, false},
        {"no volume at all", std::nullopt, std::nullopt, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimulatedHardware::DeviceSetup setup{"out", "Output"};
        setup.mainVolume = row.main;
        setup.channelVolume = row.channel;
        AudioObjectID id = hardware.addDevice(setup);
        // Removes the fault of an earlier row, which would otherwise stay in force.
        hardware.clearFaults();
        if (row.mainQueryFails) {
            SimulatedHardware::Fault f{Operation::isPropertySettable, -1, false,
                                       kAudioDevicePropertyVolumeScalar, id};
            // Limits the fault to the main element, so the channel's own query can still succeed;
            // the row with a settable channel depends on that.
            f.element = 0;
            hardware.injectFault(f);
        }
        EXPECT_EQ(monitor.hasSettableVolume(id), row.expected);
        // The rows reuse one UID, so each device has to go before the next is added.
        hardware.removeDevice(id);
    }
}

// The default goes to a, to b and back to a, and all three changes are to be reported:
// notifications are not merged, even when the last value equals the first.
TEST_F(AudioDeviceMonitorTest, DefaultOutputChangesReachTheCallbackOnALaterTurnOncePerNotification) {
    AudioObjectID a = hardware.addDevice({"a", "A"});
    AudioObjectID b = hardware.addDevice({"b", "B"});
    monitor.start();
    EXPECT_TRUE(monitor.isListening());
    hardware.setDefaultOutput(a);
    hardware.setDefaultOutput(b);
    hardware.setDefaultOutput(a);
    EXPECT_EQ(defaultChanges, 0);
    loop.runPending();
    EXPECT_EQ(defaultChanges, 3);
}

// An output plugged in or removed while the default stays is reported too, on its own callback.
TEST_F(AudioDeviceMonitorTest, DeviceListChangesReachTheirOwnCallbackOnALaterTurn) {
    const AudioObjectID a = hardware.addDevice({"a", "A"});
    // Set before start(), so this change is not counted and defaultChanges can be expected to stay
    // at 0.
    hardware.setDefaultOutput(a);
    monitor.start();
    EXPECT_TRUE(monitor.isFollowingDevices());
    const AudioObjectID b = hardware.addDevice({"b", "B"});
    hardware.removeDevice(b);
    EXPECT_EQ(listChanges, 0);
    loop.runPending();
    // Adding and removing b count separately, although the list ends as it began.
    EXPECT_EQ(listChanges, 2);
    EXPECT_EQ(defaultChanges, 0);
    EXPECT_EQ(names(monitor.outputDevices()), std::vector<std::string>{"A"});
}

TEST_F(AudioDeviceMonitorTest, FailedRegistrationLeavesTheMonitorNotListening) {
    // The fault names no property, so the listener for the default and the one for the device list
    // both fail to register.
    hardware.injectFault({Operation::addPropertyListener, -1});
    monitor.start();
    EXPECT_FALSE(monitor.isListening());
    EXPECT_FALSE(monitor.isFollowingDevices());
    hardware.setDefaultOutput(hardware.addDevice({"a", "A"}));
    loop.runPending();
    EXPECT_EQ(defaultChanges, 0);
    EXPECT_EQ(listChanges, 0);
}

TEST(AudioDeviceMonitor, NotificationAfterTheMonitorIsGoneDoesNothing) {
    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    int changes = 0;
    auto monitor = std::make_unique<AudioDeviceMonitor>(
        hardware, loop, [&] { ++changes; }, [&] { ++changes; });
    monitor->start();
    hardware.setDefaultOutput(hardware.addDevice({"a", "A"}));
    // The notifications are already queued when the monitor goes, so running them afterwards must
    // not reach the destroyed object or its callbacks. The listener count shows that its
    // destructor also unregistered from the hardware.
    monitor.reset();
    loop.runPending();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(hardware.listenerCount(), 0u);
}

} // namespace
} // namespace calmora
