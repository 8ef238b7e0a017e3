/*
 * Drives the PipeWire-backed hardware object through Core Audio style property calls, against a
 * live server that offers three fake sinks. A test builds a HardwareHarness, changes the server
 * from outside with pw-cli or setDefaultOutput, or through the hardware object itself, then runs
 * the harness loop until the new value shows up. Waiting with runUntil is essential, because
 * server changes arrive asynchronously and an immediate read may still give the old value. Sink
 * volumes, mute and the default output live in the server and outlast a harness, so tests that
 * alter volumes set them back to full before they end.
 */
#include "PipeWireTestSupport.h"
#include "TonePlayer.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace calmora::testing {
namespace {

// The two addresses differ only in scope, so a pair of size queries tells whether a device plays,
// records or does both.
const AudioObjectPropertyAddress outputStreams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
                                               kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress inputStreams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                              kAudioObjectPropertyElementMain};

TEST(PipeWireHardware, ConnectsToTheServer) {
    HardwareHarness harness;
    EXPECT_EQ(harness.hardware->connectionStatus(), kAudioHardwareNoError);
    // The descriptor has to be a real one, since an event loop watches it to know when to call
    // dispatch().
    EXPECT_GE(harness.hardware->fd(), 0);
}

TEST(PipeWireHardware, ListsTheSinksWithUIDNameAndOutputStreams) {
    HardwareHarness harness;
    struct Row {
        const char* uid;
        const char* name;
    };
    // The third row has a display name that can't be derived from its UID, so a name lookup that
    // merely reformatted the UID would fail here.
    const Row rows[] = {{"fake_speakers", "Fake Speakers"},
                        {"fake_headphones", "Fake Headphones"},
                        {"fake_line", "aux line out"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uid);
        const std::optional<AudioObjectID> device = harness.deviceNamed(row.uid);
        ASSERT_TRUE(device);
        // Device IDs have to stay above the system object's ID, otherwise a property call on a
        // device could be taken for one on the system object.
        EXPECT_GT(*device, kAudioObjectSystemObject);
        EXPECT_EQ(harness.nameOf(*device), row.name);
        std::uint32_t size = 0;
        EXPECT_EQ(harness.hardware->getPropertyDataSize(*device, outputStreams, size), kAudioHardwareNoError);
        // Four bytes hold exactly one 32-bit AudioObjectID, so each sink has a single output
        // stream.
        EXPECT_EQ(size, 4u);
        // The size variable still holds 4 from the output query, so this also proves that an empty
        // stream list writes 0 instead of leaving the argument alone.
        EXPECT_EQ(harness.hardware->getPropertyDataSize(*device, inputStreams, size), kAudioHardwareNoError);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(harness.hardware->hasProperty(*device, {kAudioDevicePropertyDeviceIsAlive}));
    }
    // The rows above prove the three sinks are present; the count proves that nothing else is
    // listed as a device.
    EXPECT_EQ(harness.devices().size(), 3u);
}

TEST(PipeWireHardware, DeviceIDsStayTheSameForTheLifeOfTheNode) {
    HardwareHarness harness;
    const std::vector<AudioObjectID> first = harness.devices();
    const std::vector<AudioObjectID> second = harness.devices();
    EXPECT_EQ(first, second);
    // An ID that belongs to no object must give an error. The temporary PropertyValue lives until
    // the end of the full expression, so the reference passed in stays valid during the call.
    EXPECT_EQ(harness.hardware->getPropertyData(9999, {kAudioDevicePropertyDeviceUID},
                                                *std::make_unique<PropertyValue>()),
              kAudioHardwareBadObjectError);
}

TEST(PipeWireHardware, DefaultOutputFollowsTheMetadataWithAListenerOnTheMainLoop) {
    HardwareHarness harness;
    // Starting from the speakers makes the later switch to the headphones a real change; setting a
    // default that already holds might notify nobody.
    ASSERT_TRUE(
        harness.runUntil([&] { return harness.defaultOutput() == harness.deviceNamed("fake_speakers"); }));
    int calls = 0;
    bool calledInsideDispatch = false;
    bool dispatching = false;
    PropertyListenerID listener = 0;
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice},
                  [&](AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
                      EXPECT_EQ(object, kAudioObjectSystemObject);
                      // An ASSERT inside the lambda leaves only the lambda. On a wrong size it
                      // guards the index below and skips the count, so the wait for calls > 0
                      // fails too.
                      ASSERT_EQ(addresses.size(), 1u);
                      EXPECT_EQ(addresses[0].selector, kAudioHardwarePropertyDefaultOutputDevice);
                      // The flag is sticky: one call made during a dispatch is remembered even if
                      // later calls arrive properly from the loop.
                      calledInsideDispatch = calledInsideDispatch || dispatching;
                      ++calls;
                  },
                  listener),
              kAudioHardwareNoError);
    // Deliveries are posted, so a dispatch of PipeWire's loop never runs a listener itself.
    harness.unwatch();
    // The harness's own watch is removed first, so that every dispatch the loop makes for this
    // descriptor goes through this wrapper and is bracketed by the flag. The new handle goes back
    // into harness.unwatch, taking the place of the old one.
    harness.unwatch = harness.loop.watch(harness.hardware->fd(), [&] {
        dispatching = true;
        harness.hardware->dispatch();
        dispatching = false;
    });

    ASSERT_TRUE(setDefaultOutput("fake_headphones"));
    EXPECT_TRUE(harness.runUntil([&] { return calls > 0; })) << defaultsSeenByServer();
    EXPECT_FALSE(calledInsideDispatch);
    EXPECT_EQ(harness.defaultOutput(), harness.deviceNamed("fake_headphones"));

    EXPECT_EQ(harness.hardware->removePropertyListener(kAudioObjectSystemObject,
                                                       {kAudioHardwarePropertyDefaultOutputDevice}, listener),
              kAudioHardwareNoError);
    // The count is taken after removal, and the default is then changed again. Waiting until the
    // new default is readable matters: without it the count could look unchanged simply because
    // the change had not arrived yet.
    const int callsBefore = calls;
    ASSERT_TRUE(setDefaultOutput("fake_speakers"));
    EXPECT_TRUE(
        harness.runUntil([&] { return harness.defaultOutput() == harness.deviceNamed("fake_speakers"); }));
    EXPECT_EQ(calls, callsBefore);
}

// Every change the session manager announces is heard, however quickly they follow each other. PipeWire
// 0.3.65 now and then tells a change to no client bound before it (the witness misses it too; a client that
// binds afterwards reads the new value; scripts/pw/pipewire-session), so the listener is held to what the
// witness heard.
TEST(PipeWireHardware, DefaultOutputListenerHearsEveryChangeInTurn) {
    HardwareHarness harness;
    DefaultSinkWitness witness;
    // The witness needs a first reading before any change is made, because the loop below compares
    // each new name with the sink it last heard.
    ASSERT_TRUE(harness.runUntil([&] { return witness.poll(); })) << "pw-metadata -m told nothing";
    AudioObjectID announced = kAudioObjectUnknown;
    PropertyListenerID listener = 0;
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) {
                      // The listener reads the default itself during the callback, so this records
                      // what a client would see when notified, not merely that a call happened.
                      announced = harness.defaultOutput().value_or(kAudioObjectUnknown);
                  },
                  listener),
              kAudioHardwareNoError);
    // Adding a listener isn't counted on to report the current value, so it is seeded here. A
    // round whose sink is already the default brings no new notification and has to match this
    // value.
    announced = harness.defaultOutput().value_or(kAudioObjectUnknown);
    int unannounced = 0;
    for (int change = 0; change < 20; ++change) {
        const std::string name = change % 2 == 0 ? "fake_headphones" : "fake_speakers";
        SCOPED_TRACE("change " + std::to_string(change) + " to " + name);
        // Read before the change is made. If change 1 to the speakers went unannounced, the
        // witness still holds the headphones, so change 2 to the headphones is no change for it
        // and waiting for an announcement would be pointless.
        const bool wasDefault = witness.sink() == name;
        const int before = witness.announcements();
        ASSERT_TRUE(setDefaultOutput(name));
        // The witness hears an announcement within moments, or none comes at all.
        if (!wasDefault && !harness.runUntil(
                               [&] {
                                   // Polling inside the condition takes in the witness's new
                                   // output on each pass. Both tests are needed: the count rules
                                   // out an old reading, and the name rules out an announcement
                                   // about another sink.
                                   witness.poll();
                                   return witness.announcements() > before && witness.sink() == name;
                               },
                               5)) {
            // With nothing heard by the witness there is nothing to hold the listener to, so the
            // round is counted and its listener check skipped.
            ++unannounced;
            continue;
        }
        // The expected device comes from what the witness heard, not from the name requested, and
        // is looked up as an ID because that is what the listener records.
        const AudioObjectID wanted = harness.deviceNamed(witness.sink()).value_or(0);
        ASSERT_TRUE(harness.runUntil([&] { return announced == wanted; }))
            << "the witness heard " << witness.sink() << "\n"
            << defaultsSeenByServer();
    }
    // Unannounced changes are the session manager's rare slip, not the rule.
    EXPECT_LE(unannounced, 3);
}

TEST(PipeWireHardware, VolumeScalarIsTheCubeRootOfTheChannelVolumes) {
    HardwareHarness harness;
    const std::optional<AudioObjectID> device = harness.deviceNamed("fake_headphones");
    ASSERT_TRUE(device);
    int volumeChanges = 0;
    PropertyListenerID listener = 0;
    // The listener is on element 1, the first channel, while the command below changes both
    // channels in one go.
    ASSERT_EQ(harness.hardware->addPropertyListener(
                  *device, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1},
                  [&](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { ++volumeChanges; },
                  listener),
              kAudioHardwareNoError);
    ASSERT_EQ(runCommand("pw-cli set-param fake_headphones Props '{ channelVolumes: [0.125, 0.512] }'"), 0);
    const AudioObjectPropertyAddress main{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                          0};
    const AudioObjectPropertyAddress first{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                           1};
    const auto volume = [&](const AudioObjectPropertyAddress& address) {
        PropertyValue value;
        harness.hardware->getPropertyData(*device, address, value);
        const float* scalar = std::get_if<float>(&value);
        // The fallback of -1 lies outside the scalar's range, so a failed read can't satisfy any
        // of the comparisons below.
        return scalar != nullptr ? *scalar : -1.0f;
    };
    // The cube root of 0.125 is 0.5 and that of 0.512 is 0.8. Element 0 stands for the whole
    // device and reports the loudest channel, hence 0.8 below; it needs no wait of its own, as
    // both channels came in the same update.
    EXPECT_TRUE(harness.runUntil([&] { return std::fabs(volume(first) - 0.5f) < 1e-4f; }));
    EXPECT_NEAR(volume(main), 0.8f, 1e-4f);
    EXPECT_TRUE(harness.runUntil([&] { return volumeChanges > 0; }));
    bool settable = false;
    EXPECT_EQ(harness.hardware->isPropertySettable(*device, main, settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);
    EXPECT_EQ(harness.hardware->isPropertySettable(*device, first, settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);
    // The sink has two channels, elements 1 and 2, so element 3 must be reported as absent.
    EXPECT_FALSE(harness.hardware->hasProperty(
        *device, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 3}));
    // Later tests use the same sink, so full volume is restored, and the wait makes sure the
    // server has applied it before this test ends.
    runCommand("pw-cli set-param fake_headphones Props '{ channelVolumes: [1.0, 1.0] }'");
    EXPECT_TRUE(harness.runUntil([&] { return std::fabs(volume(first) - 1.0f) < 1e-4f; }));
}

// The server allows volumes above 100 %; the scalar is the 0…1 a volume control shows, so a louder channel
// reads as full, and the quieter one as it is.
TEST(PipeWireHardware, VolumeScalarStaysWithinZeroToOne) {
    HardwareHarness harness;
    const std::optional<AudioObjectID> device = harness.deviceNamed("fake_headphones");
    ASSERT_TRUE(device);
    const auto volume = [&](std::uint32_t element) {
        PropertyValue value;
        const OSStatus status = harness.hardware->getPropertyData(
            *device, {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element}, value);
        const float* scalar = std::get_if<float>(&value);
        return status == kAudioHardwareNoError && scalar != nullptr ? *scalar : -1.0f;
    };
    struct Row {
        const char* name;
        const char* channelVolumes;
        float first;
        float second;
        float main;
    };
    // The cube roots before limiting are 2.0 and 0.5 in the first row, then 1.5 and 1.2 in the
    // second. Values above 1 read as 1, and main is the larger of the two limited channels.
    const Row rows[] = {
        {"FirstChannelAtTwiceFull", "[8.0, 0.125]", 1.0f, 0.5f, 1.0f},
        {"BothAboveFull", "[3.375, 1.728]", 1.0f, 1.0f, 1.0f},
        {"BothWithin", "[0.125, 0.512]", 0.5f, 0.8f, 0.8f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(runCommand(std::string("pw-cli set-param fake_headphones Props '{ channelVolumes: ") +
                             row.channelVolumes + " }'"),
                  0);
        // Channel 2 is the one to wait on because its reading differs from row to row: 0.5, 1.0,
        // 0.8. Channel 1 reads 1.0 in both of the first two rows, so it would match before the
        // second row's update had arrived.
        EXPECT_TRUE(harness.runUntil([&] { return std::fabs(volume(2) - row.second) < 1e-4f; }))
            << "read " << volume(2);
        EXPECT_NEAR(volume(1), row.first, 1e-4f);
        EXPECT_NEAR(volume(0), row.main, 1e-4f);
    }
    runCommand("pw-cli set-param fake_headphones Props '{ channelVolumes: [1.0, 1.0] }'");
    EXPECT_TRUE(harness.runUntil([&] { return std::fabs(volume(1) - 1.0f) < 1e-4f; }));
}

// Set as desktop mixers do (the cube of the scalar, the channels' balance kept), and heard by another
// client of the server, not only by our own mirror.
TEST(PipeWireHardware, SetsTheVolumeScalarAndTheMute) {
    // Two harnesses give two separate clients. Each looks up the sink for itself, and an ID is
    // used only with the harness that returned it.
    HardwareHarness harness;
    HardwareHarness other;
    const std::optional<AudioObjectID> device = harness.deviceNamed("fake_headphones");
    const std::optional<AudioObjectID> seen = other.deviceNamed("fake_headphones");
    ASSERT_TRUE(device && seen);
    ASSERT_EQ(runCommand(
                  "pw-cli set-param fake_headphones Props '{ channelVolumes: [0.125, 0.512], mute: false }'"),
              0);
    const AudioObjectPropertyAddress main{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                          0};
    const AudioObjectPropertyAddress first{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                                           1};
    const AudioObjectPropertyAddress mute{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0};
    const auto scalar = [](HardwareHarness& client, AudioObjectID object,
                           const AudioObjectPropertyAddress& address) {
        PropertyValue value;
        client.hardware->getPropertyData(object, address, value);
        const float* read = std::get_if<float>(&value);
        return read != nullptr ? *read : -1.0f;
    };
    const auto muted = [](HardwareHarness& client, AudioObjectID object) {
        return readUInt32(*client.hardware, object,
                          {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0});
    };
    // The known starting point must have reached this client before the set below, because the new
    // channel volumes are worked out from the current balance.
    ASSERT_TRUE(harness.runUntil([&] { return std::fabs(scalar(harness, *device, main) - 0.8f) < 1e-4f; }));
    ASSERT_TRUE(harness.runUntil([&] { return muted(harness, *device) == std::optional<std::uint32_t>(0); }));
    bool settable = false;
    EXPECT_EQ(harness.hardware->isPropertySettable(*device, mute, settable), kAudioHardwareNoError);
    EXPECT_TRUE(settable);

    // The loudest channel to 0.5 (linear 0.125), the other keeping its share: 0.125 × 0.125 / 0.512.
    ASSERT_EQ(harness.hardware->setPropertyData(*device, main, 0.5f), kAudioHardwareNoError);
    // There is no wait here on purpose: the client that sets a value must read it back at once,
    // before the server has confirmed it.
    EXPECT_NEAR(scalar(harness, *device, main), 0.5f, 1e-4f) << "read back at once";
    // The share works out as 0.125 × 0.125 / 0.512, about 0.0305, whose cube root is 0.3125. That
    // equals 0.5 × 0.5 / 0.8, so scaling the scalars by the same ratio gives the same balance.
    const float quieter = std::cbrt(0.125f * 0.125f / 0.512f);
    EXPECT_TRUE(other.runUntil([&] { return std::fabs(scalar(other, *seen, main) - 0.5f) < 1e-4f; }))
        << "another client reads " << scalar(other, *seen, main);
    EXPECT_NEAR(scalar(other, *seen, first), quieter, 1e-4f);

    ASSERT_EQ(harness.hardware->setPropertyData(*device, mute, std::uint32_t{1}), kAudioHardwareNoError);
    EXPECT_EQ(muted(harness, *device), std::optional<std::uint32_t>(1));
    EXPECT_TRUE(other.runUntil([&] { return muted(other, *seen) == std::optional<std::uint32_t>(1); }));
    EXPECT_NEAR(scalar(other, *seen, main), 0.5f, 1e-4f) << "muting leaves the volume";

    // Sets in quick succession, each made while the server may still be answering a read that the one before
    // caused: what was set is what is read, at once and until the server has applied it.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Even rounds use 0.6 unmuted and odd rounds 0.5 muted. The state before round 0 is 0.5
        // muted, so every round changes both values and a stale answer can't pass for the new one.
        const float level = round % 2 == 0 ? 0.6f : 0.5f;
        const std::uint32_t mutedNow = round % 2 == 0 ? 0u : 1u;
        ASSERT_EQ(harness.hardware->setPropertyData(*device, main, level), kAudioHardwareNoError);
        scalar(harness, *device, main); // takes in what the server sent meanwhile
        ASSERT_EQ(harness.hardware->setPropertyData(*device, mute, mutedNow), kAudioHardwareNoError);
        bool kept = true;
        EXPECT_TRUE(other.runUntil([&] {
            // The setting client is checked on every pass while the other client catches up, and
            // one wrong reading clears the flag for good. A final check alone would miss a value
            // that briefly fell back and then recovered.
            kept = kept && muted(harness, *device) == std::optional<std::uint32_t>(mutedNow) &&
                   std::fabs(scalar(harness, *device, main) - level) < 1e-4f;
            return muted(other, *seen) == std::optional<std::uint32_t>(mutedNow) &&
                   std::fabs(scalar(other, *seen, main) - level) < 1e-4f;
        }));
        EXPECT_TRUE(kept) << "a value set was undone by an answer from before it";
    }

    // A scalar above 1 is refused rather than limited, unlike a reading above full volume. Mute
    // takes a 32-bit integer, so a float is refused as well.
    EXPECT_EQ(harness.hardware->setPropertyData(*device, main, 1.5f), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(harness.hardware->setPropertyData(*device, mute, 0.5f), kAudioHardwareIllegalOperationError);
    // The last round left the sink muted at 0.5, so both the volume and the mute have to be
    // restored and waited for.
    runCommand("pw-cli set-param fake_headphones Props '{ channelVolumes: [1.0, 1.0], mute: false }'");
    EXPECT_TRUE(harness.runUntil([&] { return std::fabs(scalar(harness, *device, first) - 1.0f) < 1e-4f; }));
    EXPECT_TRUE(harness.runUntil([&] { return muted(harness, *device) == std::optional<std::uint32_t>(0); }));
}

TEST(PipeWireHardware, ProcessObjectsCarryThePIDsOfTheClients) {
    HardwareHarness harness;
    PropertyValue value;
    ASSERT_EQ(harness.hardware->getPropertyData(kAudioObjectSystemObject,
                                                {kAudioHardwarePropertyProcessObjectList}, value),
              kAudioHardwareNoError);
    // This reference points into value, which must stay alive and unchanged during the loop; each
    // PID is therefore read into a variant of its own. std::get throws if the property holds
    // another type, which fails the test.
    const auto& processes = std::get<std::vector<AudioObjectID>>(value);
    bool foundOwn = false;
    for (const AudioObjectID process : processes) {
        PropertyValue pid;
        ASSERT_EQ(harness.hardware->getPropertyData(process, {kAudioProcessPropertyPID}, pid),
                  kAudioHardwareNoError);
        // The harness is itself a client of the server, so its own process must be among those
        // listed; other processes may appear too.
        foundOwn = foundOwn || std::get<std::int32_t>(pid) == harness.hardware->currentProcessID();
    }
    EXPECT_TRUE(foundOwn);
    EXPECT_EQ(harness.hardware->currentProcessID(), static_cast<std::int32_t>(getpid()));
}

// While it runs; a suspended output keeps the rate it last ran at (an earlier test may have forced another).
TEST(PipeWireHardware, NominalSampleRateIsTheGraphRate) {
    HardwareHarness harness;
    const std::optional<AudioObjectID> device = harness.deviceNamed("fake_speakers");
    ASSERT_TRUE(device);
    // The named player lives until the end of the test, which keeps the sink running while its
    // rate is read.
    TonePlayer tone(440, 0.1, "fake_speakers");
    ASSERT_TRUE(tone.connected());
    const auto rate = [&] {
        PropertyValue value;
        harness.hardware->getPropertyData(*device, {kAudioDevicePropertyNominalSampleRate}, value);
        const double* hz = std::get_if<double>(&value);
        // Zero is never a valid rate, so a missing value keeps the wait going instead of matching.
        return hz != nullptr ? *hz : 0.0;
    };
    // The wait allows for an older rate still being reported until the sink starts. Comparing with
    // == is exact here, as a double holds 48000 without rounding.
    EXPECT_TRUE(harness.runUntil([&] { return rate() == 48000.0; })) << rate();
}

} // namespace
} // namespace calmora::testing
