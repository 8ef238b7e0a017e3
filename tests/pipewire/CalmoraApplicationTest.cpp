// The desktop application end to end on the private server: its window's appearance starts the route on the
// saved output, and SIGTERM puts every stream back.

#include "FileDefaultsStore.h"
#include "Hearing.h"
#include "PipeWireTestSupport.h"
#include "ProfileStore.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>

namespace calmora::testing {
namespace {

constexpr double tonePeak = 0.5;
constexpr double toneRMS = tonePeak / 1.41421356;

// Sets an environment variable for the children started while it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : m_name(name) {
        if (const char* previous = std::getenv(name)) {
            m_previous = previous;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (m_previous) {
            ::setenv(m_name, m_previous->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::optional<std::string> m_previous;
};

TEST(CalmoraApplication, RoutesFromItsWindowAndPutsEveryStreamBackOnSigterm) {
    const std::string scratch = scratchDirectory("application");
    {
        FileDefaultsStore defaults(scratch + "/config/calmora");
        ProfileStore store(defaults);
        GlobalPreferences preferences;
        preferences.processingEnabled = true;
        preferences.followDefaultDevice = false;
        preferences.selectedDeviceUID = "fake_headphones";
        store.setPreferences(preferences);
        ASSERT_TRUE(store.save());
    }
    const std::string tone = makeTone(scratch + "/tone.wav", 440, tonePeak, 120);
    ChildProcess play({"pw-play", tone});
    ASSERT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));

    const ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    const ScopedEnvironment config("XDG_CONFIG_HOME", scratch + "/config");
    const ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    ChildProcess application({CALMORA_APPLICATION_PATH});
    Expected levelled;
    levelled.what = "the tone, levelled";
    levelled.holds = [](double rms) { return rms > 0.05; };
    EXPECT_TRUE(hears("fake_headphones", levelled, {}, nullptr, 30)) << "the route plays the tone";
    EXPECT_TRUE(hears("fake_speakers", silence()));
    ASSERT_TRUE(application.running());
    EXPECT_EQ(application.stop(SIGTERM), 0);

    EXPECT_TRUE(hears("fake_speakers", rmsNear(toneRMS, 0.03)));
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find("target.object"), std::string::npos) << metadata;
}

} // namespace
} // namespace calmora::testing
