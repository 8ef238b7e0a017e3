/*
 * Checks the plain settings records without any JSON: the text names of sound modes in both
 * directions, the values a new device profile starts with, and the epoch of Timestamp. The mode
 * names and defaults are pinned as literals, so changing one in the records means changing it here
 * too.
 */
#include "SettingsRecords.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <string_view>

namespace calmora {
namespace {

using namespace std::string_view_literals;

TEST(SoundMode, RawValuesFollowTheSelectorOrderAndReadBack) {
    constexpr std::string_view expected[] = {"balanced", "dialogue", "night"};
    // One index runs through both arrays, so a mode added to allSoundModes needs its name in
    // expected at the same position.
    for (std::size_t i = 0; i < allSoundModes.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(rawValue(allSoundModes[i]), expected[i]);
        EXPECT_EQ(soundModeFromRawValue(expected[i]), allSoundModes[i]);
    }
}

TEST(SoundMode, FromRawValueRejectsAnythingButAnExactMatch) {
    // The last entry needs the sv suffix: built from a plain pointer, the view would stop at the
    // NUL and equal the valid "balanced".
    constexpr std::string_view rejected[] = {
        "Balanced", "DIALOGUE", "Night", " balanced", "night ", "", "dialog", "nights", "balanced\0"sv,
    };
    for (std::string_view raw : rejected) {
        SCOPED_TRACE(testing::PrintToString(std::string(raw)));
        EXPECT_EQ(soundModeFromRawValue(raw), std::nullopt);
    }
}

TEST(DeviceProfile, MakeDefaultTakesUIDAndNameAndDefaultsTheRest) {
    const DeviceProfile profile = DeviceProfile::makeDefault("alsa_output.usb-1", "USB Speakers");
    EXPECT_EQ(profile.deviceUID, "alsa_output.usb-1");
    EXPECT_EQ(profile.id(), "alsa_output.usb-1");
    EXPECT_EQ(profile.deviceName, "USB Speakers");
    EXPECT_EQ(profile.calibration, std::nullopt);
    EXPECT_EQ(profile.mode, SoundMode::balanced);
    EXPECT_EQ(profile.intensity, 0.5);
    EXPECT_EQ(profile.dialogueClarity, 0.0);
    EXPECT_EQ(profile.volume, 1.0);
    EXPECT_FALSE(profile.muted);
}

TEST(Timestamp, NowCountsSecondsFromTheStartOf2001UTC) {
    // 2001-01-01T00:00:00Z in Unix time (date -u -d 2001-01-01 +%s).
    constexpr double referenceUnixSeconds = 978'307'200;
    // The system clock itself on both sides: time() reads a coarse clock that can be a tick apart from it.
    const auto unixSeconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The two readings must enclose the call, so that now has to fall between them.
    const double before = unixSeconds();
    const Timestamp now = Timestamp::now();
    const double after = unixSeconds();
    // Doubles near 1.7 billion lie about 0.00000024 apart, so the microsecond of slack absorbs
    // rounding in the subtractions.
    EXPECT_GE(now.secondsSinceReferenceDate, before - referenceUnixSeconds - 1e-6);
    EXPECT_LE(now.secondsSinceReferenceDate, after - referenceUnixSeconds + 1e-6);
}

} // namespace
} // namespace calmora
