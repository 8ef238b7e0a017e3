/*
 * Runs the hardware route backend against a simulated audio system and checks what it builds,
 * reports and leaves behind. A start leads from the fixture's device through the backend to a
 * process tap, an aggregate device that holds the tap, and a running IO procedure. The tests read
 * these objects back from the simulation by the IDs the session hands out, then stop the session
 * and check that they are gone. Injected faults make a chosen operation fail, and property changes
 * reach their listeners when the test loop is run.
 */
#include "ApplicationIdentity.h"
#include "HardwareRouteBackend.h"
#include "RealtimeDSP.h"
#include "SimulatedHardware.h"
#include "TestMainLoop.h"

#include <gtest/gtest.h>
#include <regex>

namespace calmora {
namespace {

using Operation = SimulatedHardware::Operation;

// A failure other than a permission refusal. Where a start step reports it, it is expected back
// inside RouteError::osStatus, while permissionsErrorStatus has to become permissionDenied().
constexpr OSStatus otherStatus = fourCharacterCode("what");
// A real node name, longer than the small-string buffer.
constexpr const char* speakersUID = "alsa_output.pci-0000_00_1f.3.analog-stereo";

class HardwareRouteSessionTest : public ::testing::Test {
protected:
    HardwareRouteSessionTest() {
        speakersID = hardware.addDevice({speakersUID, "Built-in Audio Analog Stereo"});
        speakers = AudioDevice{speakersID, speakersUID, "Built-in Audio Analog Stereo"};
        hardware.addProcess(777); // another application
    }

    // Starts with a default profile and bypass off. The callback keeps the raw pointer, so the
    // counter must live as long as the backend may call it; with null the calls go uncounted.
    MakeSessionResult start(int* tapCallbacks = nullptr) {
        return backend.makeSession(speakers, DSPProfile{}, false, [tapCallbacks] {
            if (tapCallbacks) {
                ++*tapCallbacks;
            }
        });
    }
    void expectNothingLeft() const {
        EXPECT_EQ(hardware.tapCount(), 0u);
        EXPECT_EQ(hardware.aggregateCount(), 0u);
        EXPECT_EQ(hardware.ioProcCount(), 0u);
        EXPECT_FALSE(hardware.isSystemMixMuted());
    }

    // Declaration order matters: the hardware is built on the loop and the backend on the
    // hardware, and destruction runs the other way round, so neither outlives what it refers to.
    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    HardwareRouteBackend backend{hardware};
    AudioObjectID speakersID = 0;
    AudioDevice speakers;
};

TEST_F(HardwareRouteSessionTest, StartBuildsTheMutedTapTheAggregateAndARunningProcedure) {
    int tapCallbacks = 0;
    auto result = start(&tapCallbacks);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RouteSession>>(result));
    auto& session = dynamic_cast<HardwareRouteSession&>(*std::get<std::unique_ptr<RouteSession>>(result));
    EXPECT_EQ(tapCallbacks, 1);
    ASSERT_NE(session.dsp(), nullptr);
    EXPECT_TRUE(session.ioProcID().has_value());

    auto tap = hardware.tap(session.tapID());
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->name, "Calmora System Audio");
    // The simulation also holds process 777, so a single entry with the current PID proves that
    // the application names just itself. Because the tap is exclusive, the listed process is the
    // one left out and everything else is captured.
    ASSERT_EQ(tap->processes.size(), 1u);
    auto pid = readProperty(hardware, tap->processes[0], {kAudioProcessPropertyPID});
    EXPECT_EQ(std::get<std::int32_t>(pid.value), hardware.currentProcessID());
    EXPECT_TRUE(tap->exclusive && tap->isPrivate && tap->mixdown);
    EXPECT_FALSE(tap->mono);
    EXPECT_EQ(tap->deviceUID, speakersUID);
    EXPECT_EQ(tap->muteBehavior, TapMuteBehavior::muted);
    EXPECT_TRUE(hardware.isSystemMixMuted());

    auto aggregate = hardware.aggregate(session.aggregateID());
    ASSERT_TRUE(aggregate);
    EXPECT_EQ(aggregate->name, "Calmora");
    EXPECT_TRUE(aggregate->isPrivate);
    EXPECT_EQ(aggregate->mainSubDeviceUID, speakersUID);
    ASSERT_EQ(aggregate->subDevices.size(), 1u);
    EXPECT_EQ(aggregate->subDevices[0].uid, speakersUID);
    EXPECT_TRUE(aggregate->subDevices[0].driftCompensation);
    EXPECT_EQ(aggregate->subDevices[0].driftQuality, 96u);
    ASSERT_EQ(aggregate->taps.size(), 1u);
    // The aggregate refers to its tap by UID, not by object ID, so the expected value is read from
    // the tap.
    EXPECT_EQ(aggregate->taps[0].uid, *readString(hardware, session.tapID(), {kAudioTapPropertyUID}));
    EXPECT_TRUE(aggregate->taps[0].driftCompensation);
    EXPECT_TRUE(aggregate->tapAutoStart);

    session.stop();
    expectNothingLeft();
    EXPECT_EQ(session.dsp(), nullptr);
    session.stop(); // a second stop finds nothing to release
    expectNothingLeft();
}

TEST_F(HardwareRouteSessionTest, WithoutItsOwnProcessObjectTheTapExcludesNothing) {
    hardware.injectFault(
        {Operation::getPropertyData, kAudioHardwareBadObjectError, false, kAudioProcessPropertyPID});
    EXPECT_TRUE(backend.tapDescription(speakers).processes.empty());
    // The PID fault has to go first, or it could produce the empty list by itself and hide how an
    // unreadable process list is handled.
    hardware.clearFaults();
    hardware.injectFault(
        {Operation::getPropertyData, otherStatus, false, kAudioHardwarePropertyProcessObjectList});
    EXPECT_TRUE(backend.tapDescription(speakers).processes.empty());
}

TEST_F(HardwareRouteSessionTest, ListedProgramsReachTheNextTapAndTheRunningOnesButNotStoppedOnes) {
    ASSERT_EQ(backend.setExcludedBinaries({"steam"}), kAudioHardwareNoError);
    auto first = start();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RouteSession>>(first));
    auto& running = dynamic_cast<HardwareRouteSession&>(*std::get<std::unique_ptr<RouteSession>>(first));
    ASSERT_TRUE(hardware.tap(running.tapID()));
    EXPECT_EQ(hardware.tap(running.tapID())->excludedBinaries, std::vector<std::string>{"steam"});

    // The session is not restarted: the same tap ID must show the new list, with its exclusivity
    // and processes unchanged.
    ASSERT_EQ(backend.setExcludedBinaries({"steam", "zoom"}), kAudioHardwareNoError);
    const auto live = hardware.tap(running.tapID());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->excludedBinaries, (std::vector<std::string>{"steam", "zoom"}));
    EXPECT_TRUE(live->exclusive);
    EXPECT_EQ(live->processes, backend.tapDescription(speakers).processes) << "still everything but us";

    // A refused change is reported and leaves the tap as it was; the next session still gets the new list.
    hardware.injectFault({Operation::setProcessTapDescription, otherStatus});
    EXPECT_EQ(backend.setExcludedBinaries({"orca"}), otherStatus);
    EXPECT_EQ(hardware.tap(running.tapID())->excludedBinaries, (std::vector<std::string>{"steam", "zoom"}));
    hardware.clearFaults();
    EXPECT_EQ(backend.tapDescription(speakers).excludedBinaries, std::vector<std::string>{"orca"});

    // A stopped session's tap is not asked again.
    running.stop();
    // With this fault in place, a call to change a tap would come back as otherStatus, so
    // kAudioHardwareNoError shows that none was made.
    hardware.injectFault({Operation::setProcessTapDescription, otherStatus});
    EXPECT_EQ(backend.setExcludedBinaries({}), kAudioHardwareNoError);
    expectNothingLeft();
}

// Each row breaks one step of the start, in the order the steps run. The later the step, the more
// has to be undone: at "start fails" the tap, the aggregate and the procedure already exist.
TEST_F(HardwareRouteSessionTest, EveryFailingStepGivesItsErrorAndLeavesNothingBehind) {
    struct Row {
        const char* name;
        SimulatedHardware::Fault fault;
        RouteError expected;
        // Expected runs of onTapCreated: 0 while creating the tap or reading its UID fails, 1 from
        // the aggregate on. The callback therefore belongs after the UID is known and before the
        // aggregate is made.
        int tapCallbacks;
    };
    const AudioObjectPropertyAddress uid{kAudioTapPropertyUID};
    // Status 0 with the flag set to true is a call that reports success but delivers nothing. It
    // has to end as unavailable, since there is no error number for osStatus to carry. A selector
    // limits a property fault to that one property.
    const Row rows[] = {
        {"tap refused",
         {Operation::createProcessTap, permissionsErrorStatus},
         RouteError::permissionDenied(),
         0},
        {"tap fails",
         {Operation::createProcessTap, otherStatus},
         RouteError::osStatus("Could not create the system audio tap", otherStatus),
         0},
        {"tap UID refused",
         {Operation::getPropertyData, permissionsErrorStatus, false, uid.selector},
         RouteError::permissionDenied(),
         0},
        {"tap UID fails",
         {Operation::getPropertyData, otherStatus, false, uid.selector},
         RouteError::osStatus("Could not read tap identity", otherStatus),
         0},
        {"tap UID missing",
         {Operation::getPropertyData, 0, true, uid.selector},
         RouteError::unavailable("Could not read tap identity"),
         0},
        {"aggregate refused",
         {Operation::createAggregateDevice, permissionsErrorStatus},
         RouteError::permissionDenied(),
         1},
        {"aggregate fails",
         {Operation::createAggregateDevice, otherStatus},
         RouteError::osStatus("Could not create the private audio route", otherStatus),
         1},
        {"procedure refused",
         {Operation::createIOProcID, permissionsErrorStatus},
         RouteError::permissionDenied(),
         1},
        {"procedure fails",
         {Operation::createIOProcID, otherStatus},
         RouteError::osStatus("Could not create the audio render callback", otherStatus),
         1},
        {"procedure missing",
         {Operation::createIOProcID, 0, true},
         RouteError::unavailable("Audio render callback was unavailable"),
         1},
        {"start refused",
         {Operation::startDevice, permissionsErrorStatus},
         RouteError::permissionDenied(),
         1},
        {"start fails",
         {Operation::startDevice, otherStatus},
         RouteError::osStatus("Could not start the private audio route", otherStatus),
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hardware.clearFaults();
        hardware.injectFault(row.fault);
        int tapCallbacks = 0;
        auto result = start(&tapCallbacks);
        ASSERT_TRUE(std::holds_alternative<RouteError>(result));
        EXPECT_EQ(std::get<RouteError>(result), row.expected);
        EXPECT_EQ(tapCallbacks, row.tapCallbacks);
        expectNothingLeft();
    }
}

TEST_F(HardwareRouteSessionTest, EachSessionGetsAFreshUIDUnderTheSamePrefix) {
    std::vector<std::string> uids;
    for (int i = 0; i < 2; ++i) {
        auto result = start();
        auto& session = dynamic_cast<HardwareRouteSession&>(*std::get<std::unique_ptr<RouteSession>>(result));
        uids.push_back(hardware.aggregate(session.aggregateID())->uid);
        session.stop();
    }
    // The fixed 4 and the [89AB] are the version and variant digits of a random UUID. regex_match
    // must cover the whole string, so nothing may follow it.
    const std::regex form(std::string(aggregateUIDPrefix) +
                          "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (const auto& uid : uids) {
        EXPECT_TRUE(std::regex_match(uid, form)) << uid;
    }
    EXPECT_NE(uids[0], uids[1]);
}

TEST_F(HardwareRouteSessionTest, ProcessorIsBuiltForTheAggregateRateOr48kHz) {
    // The lookahead reveals the rate the processor was built for: 96000 * 0.0015 = 144, 44100 *
    // 0.0015 = 66.15, which becomes 66, and 48000 * 0.0015 = 72. Rates of 0 and -1 must give the
    // 48 kHz value.
    const struct {
        double deviceRateHz;
        std::uint32_t lookahead; // 1.5 ms of frames
    } rows[] = {{96000, 144}, {44100, 66}, {0, 72}, {-1, 72}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.deviceRateHz);
        hardware.setNominalRate(speakersID, row.deviceRateHz);
        auto result = start();
        auto& session = *std::get<std::unique_ptr<RouteSession>>(result);
        EXPECT_EQ(session.dsp()->lookahead(), row.lookahead);
        session.stop();
    }
    // A successful read would now lead to 144, so 72 can only come from the fallback for a rate
    // that cannot be read.
    hardware.setNominalRate(speakersID, 96000);
    hardware.injectFault(
        {Operation::getPropertyData, otherStatus, false, kAudioDevicePropertyNominalSampleRate});
    auto result = start();
    auto& session = *std::get<std::unique_ptr<RouteSession>>(result);
    EXPECT_EQ(session.dsp()->lookahead(), 72u);
    session.stop();
}

TEST_F(HardwareRouteSessionTest, StopAfterAFailedTapCreationIsHarmless) {
    // Built directly, this session was never given a tap, an aggregate or a procedure, so stop()
    // must cope with their absence, and with a second call.
    HardwareRouteSession empty(hardware);
    empty.stop();
    empty.stop();
    expectNothingLeft();
}

TEST_F(HardwareRouteSessionTest, DeviceWatchFiresOnRateAndAliveChangesUntilRemoved) {
    int changes = 0;
    CancelOperation remove = backend.observeDevice(speakersID, [&] { ++changes; });
    EXPECT_EQ(hardware.listenerCount(), 2u);
    hardware.setNominalRate(speakersID, 44100);
    EXPECT_EQ(changes, 0) << "delivered on a later turn of the loop";
    loop.runPending();
    EXPECT_EQ(changes, 1);

    // The change is queued here and the watch removed before the loop runs, the order in which a
    // late delivery could reach an owner that is already gone.
    hardware.setNominalRate(speakersID, 48000);
    remove(); // a change already announced is not delivered after removal
    loop.runPending();
    hardware.removeDevice(speakersID);
    loop.runPending();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(hardware.listenerCount(), 0u);
    remove();
}

TEST_F(HardwareRouteSessionTest, DeviceWatchThatCannotBeCompletedLeavesNoListener) {
    // Only the alive listener is refused. The rate listener must not stay behind, or a half-built
    // watch would report rate changes but miss the loss of the device.
    hardware.injectFault(
        {Operation::addPropertyListener, otherStatus, false, kAudioDevicePropertyDeviceIsAlive});
    int changes = 0;
    CancelOperation remove = backend.observeDevice(speakersID, [&] { ++changes; });
    EXPECT_EQ(hardware.listenerCount(), 0u);
    hardware.setNominalRate(speakersID, 44100);
    loop.runPending();
    EXPECT_EQ(changes, 0);
    // Even a watch that failed returns a callable operation, so callers can cancel without
    // checking first.
    remove();
}

} // namespace
} // namespace calmora
