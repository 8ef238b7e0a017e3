#include "PipeWireTestSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

namespace calmora::testing {
namespace {

TEST(CalmoraRouteTool, RoutesUntilInterruptedAndPutsEveryStreamBack) {
    runCommand("pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"fake_speakers\"}' "
               "Spa:String:JSON");
    const std::string scratch = scratchDirectory("tool");
    const std::string tone = makeTone(scratch + "/tone.wav", 440, 0.5, 120);
    ChildProcess play({"pw-play", tone});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ChildProcess route({CALMORA_ROUTE_PATH, "--output", "fake_headphones", "--mode", "night"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(route.running());
    const double speakers = recordRMS("fake_speakers", 1.0, scratch);
    const double headphones = recordRMS("fake_headphones", 1.0, scratch);
    EXPECT_GE(speakers, 0.0);
    EXPECT_LT(speakers, 0.005);
    EXPECT_GT(headphones, 0.05);
    EXPECT_EQ(route.stop(SIGINT), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NEAR(recordRMS("fake_speakers", 1.0, scratch), 0.5 / 1.41421356, 0.03);
    std::string metadata;
    runCommand("pw-metadata -n default", &metadata);
    EXPECT_EQ(metadata.find("target.object"), std::string::npos) << metadata;
}

TEST(CalmoraRouteTool, StopsAfterTheGivenSecondsAndRejectsAnUnknownOutput) {
    EXPECT_EQ(runCommand(std::string(CALMORA_ROUTE_PATH) + " --seconds 0.5"), 0);
    EXPECT_EQ(runCommand(std::string(CALMORA_ROUTE_PATH) + " --output no_such_output --seconds 0.5"), 1);
    EXPECT_EQ(runCommand(std::string(CALMORA_ROUTE_PATH) + " --mode loud"), 2);
}

} // namespace
} // namespace calmora::testing
