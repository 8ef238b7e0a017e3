/*
 * Checks when the volume overlay's panel appears, fades and goes away, and which symbol and
 * segment count go with a volume. The controller runs on a test loop with virtual time, and the
 * panel it gets from the factory writes each call with its time into a PanelLog. A test calls
 * show(), advances the loop and compares the logged times. The log and the loop belong to the
 * fixture, so they can still be read after the controller is destroyed.
 */
#include "VolumeOverlayController.h"

#include "TestMainLoop.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace calmora {
namespace {

// What a panel was told, with the virtual time of each call.
struct PanelLog {
    int created = 0;
    // Kept in call order; the first member is the virtual time in seconds, the second the short
    // name passed to record().
    std::vector<std::pair<double, std::string>> calls;
    bool visible = false;
    double alpha = 0;

    std::vector<double> timesOf(const std::string& call) const {
        std::vector<double> times;
        for (const auto& [time, name] : calls) {
            if (name == call) {
                times.push_back(time);
            }
        }
        return times;
    }
};

// A panel whose fade completes on the loop after the fade's duration; the log outlives it.
class FakePanel : public VolumeOverlayPanel {
public:
    FakePanel(TestMainLoop& loop, PanelLog& log) : m_loop(loop), m_log(log) {}

    void placeOnPointerScreen() override { record("place"); }
    void setAlpha(double alpha) override {
        record("alpha");
        m_log.alpha = alpha;
    }
    void orderFront() override {
        record("front");
        m_log.visible = true;
    }
    void fadeOut(double seconds, std::function<void()> completed) override {
        record("fade");
        EXPECT_DOUBLE_EQ(seconds, 0.3);
        // Captures the log and not the panel, so the task can still run after the panel is
        // destroyed. Nothing here cancels it.
        m_loop.schedule(seconds, [&log = m_log, completed = std::move(completed)] {
            log.alpha = 0;
            completed();
        });
    }
    void orderOut() override {
        record("out");
        m_log.visible = false;
    }

private:
    void record(const char* name) { m_log.calls.emplace_back(m_loop.now(), name); }

    TestMainLoop& m_loop;
    PanelLog& m_log;
};

// The controller is declared last and so destroyed first, while the loop and the log it refers to
// still exist.
struct OverlayFixture {
    TestMainLoop loop;
    PanelLog log;
    std::unique_ptr<VolumeOverlayController> controller =
        std::make_unique<VolumeOverlayController>(loop, [this](VolumeOverlayState&) {
            // Counts factory calls, which shows whether a later show() reuses the panel or makes a
            // new one.
            ++log.created;
            return std::make_unique<FakePanel>(loop, log);
        });
};

// Virtual times are sums of decimal fractions such as 0.5 + 0.5 + 1.4, which binary doubles cannot
// hold exactly.
constexpr double tolerance = 1e-9;

void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected) {
    // A failed ASSERT leaves this helper alone, not the calling test; it keeps the loop from
    // reading past the shorter list.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "call " << i;
    }
}

TEST(VolumeOverlayController, ShowUpdatesTheStateBeforeThePanelAppears) {
    OverlayFixture f;
    std::vector<std::string> order;
    // Notes the number of panels at the moment of the change, so "panels 0" proves that the state
    // was written before the factory ran.
    auto stopVolume = f.controller->state().volume.observe([&](double v) {
        order.push_back("volume " + std::to_string(v) + " panels " + std::to_string(f.log.created));
    });
    auto stopMuted = f.controller->state().muted.observe(
        [&](bool m) { order.push_back(std::string("muted ") + (m ? "yes" : "no")); });
    f.controller->show(true, 0.25);
    EXPECT_EQ(order, (std::vector<std::string>{"volume 0.250000 panels 0", "muted yes"}));
    EXPECT_DOUBLE_EQ(f.controller->state().volume.value(), 0.25);
    EXPECT_TRUE(f.controller->state().muted.value());
    EXPECT_EQ(f.log.created, 1);
    EXPECT_TRUE(f.log.visible);
    EXPECT_EQ(f.log.alpha, 1.0);
}

TEST(VolumeOverlayController, FadesOnce14SecondsAfterTheLastOfSeveralShows) {
    OverlayFixture f;
    f.controller->show(false, 0.5);
    f.loop.advance(0.5);
    f.controller->show(false, 0.55);
    f.loop.advance(0.5);
    f.controller->show(false, 0.6);
    // Brings the time to 2.39, just short of 1.4 seconds after the last show at 1.0.
    f.loop.advance(1.39);
    EXPECT_TRUE(f.log.timesOf("fade").empty());
    f.loop.advance(2.0);

    EXPECT_EQ(f.log.created, 1);
    expectTimes(f.log.timesOf("front"), {0.0, 0.5, 1.0});
    expectTimes(f.log.timesOf("place"), {0.0, 0.5, 1.0});
    // One fade at 1.0 + 1.4; the hides due at 1.9 and 2.4 - 0.5 + 0.0 must have been replaced by
    // the later shows.
    expectTimes(f.log.timesOf("fade"), {2.4});
    expectTimes(f.log.timesOf("out"), {2.7});
    EXPECT_FALSE(f.log.visible);

    // The same panel comes back.
    f.controller->show(false, 0.6);
    EXPECT_EQ(f.log.created, 1);
    EXPECT_TRUE(f.log.visible);
    EXPECT_EQ(f.log.alpha, 1.0);
}

TEST(VolumeOverlayController, AShowDuringTheFadeDoesNotCancelItsCompletion) {
    OverlayFixture f;
    f.controller->show(false, 0.5);
    f.loop.advance(1.5); // fading since 1.4
    f.controller->show(false, 0.6);
    // The new show makes the panel opaque again at 1.5, although the first fade is still running.
    EXPECT_EQ(f.log.alpha, 1.0);
    EXPECT_TRUE(f.log.visible);

    f.loop.advance(0.2); // the fade ends at 1.7 and orders the panel out while a hide is pending
    expectTimes(f.log.timesOf("out"), {1.7});
    EXPECT_FALSE(f.log.visible);

    f.loop.advance(2.0); // that hide task still runs its fade at 2.9
    // The second show at 1.5 sets its hide for 1.5 + 1.4 = 2.9, and that fade ends 0.3 later at
    // 3.2.
    expectTimes(f.log.timesOf("fade"), {1.4, 2.9});
    expectTimes(f.log.timesOf("out"), {1.7, 3.2});

    f.controller->show(false, 0.7);
    EXPECT_TRUE(f.log.visible);
}

TEST(VolumeOverlayController, LeavesNothingToRunOnceDestroyed) {
    for (const double destroyAfter : {0.5, 1.5}) { // while the hide is pending; while the fade runs
        SCOPED_TRACE(destroyAfter);
        OverlayFixture f;
        f.controller->show(false, 0.5);
        f.loop.advance(destroyAfter);
        f.controller.reset();
        f.loop.advance(5.0);
        EXPECT_EQ(f.loop.pendingCount(), 0u);
        // In the second round the fade begun at 1.4 still completes at 1.7, after the controller
        // is gone. Its completion must then do nothing, so no "out" is logged.
        EXPECT_TRUE(f.log.timesOf("out").empty());
    }
}

struct IndicatorRow {
    std::string name;
    bool muted;
    double volume;
    std::string symbol;
    int lit;
};

class VolumeIndicatorLook : public testing::TestWithParam<IndicatorRow> {};

// Symbol and segments are checked from the same inputs because they follow different rules and can
// disagree near zero.
TEST_P(VolumeIndicatorLook, SymbolAndSegments) {
    const IndicatorRow& row = GetParam();
    EXPECT_EQ(speakerSymbolName(row.muted, row.volume), row.symbol);
    EXPECT_EQ(litSegmentCount(row.muted, row.volume), row.lit);
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Segments are the volume times 16, rounded with halves going up: 0.03 gives 0.48 and none lit,
// 0.032 gives 0.512 and one, 1/32 gives exactly 0.5 and one. The symbol changes strictly above one
// third and two thirds, so the exact fractions keep the lower symbol. Volumes above 1 are limited
// to 16 segments, but infinity and NaN count as silent, as do zero, negative values and mute.
INSTANTIATE_TEST_SUITE_P(
    Rows, VolumeIndicatorLook,
    testing::Values(
        IndicatorRow{"Half", false, 0.5, "speaker.wave.2.fill", 8},
        IndicatorRow{"FiveSixteenths", false, 0.3125, "speaker.wave.1.fill", 5},
        IndicatorRow{"SixSixteenths", false, 0.375, "speaker.wave.2.fill", 6},
        IndicatorRow{"ElevenSixteenths", false, 0.6875, "speaker.wave.3.fill", 11},
        IndicatorRow{"OneThirdExactly", false, 1.0 / 3.0, "speaker.wave.1.fill", 5},
        IndicatorRow{"JustAboveOneThird", false, std::nextafter(1.0 / 3.0, 1.0), "speaker.wave.2.fill", 5},
        IndicatorRow{"TwoThirdsExactly", false, 2.0 / 3.0, "speaker.wave.2.fill", 11},
        IndicatorRow{"JustAboveTwoThirds", false, std::nextafter(2.0 / 3.0, 1.0), "speaker.wave.3.fill", 11},
        IndicatorRow{"ZeroPointZeroThree", false, 0.03, "speaker.wave.1.fill", 0},
        IndicatorRow{"ZeroPointZeroThreeTwo", false, 0.032, "speaker.wave.1.fill", 1},
        IndicatorRow{"HalfSegmentRoundsUp", false, 1.0 / 32.0, "speaker.wave.1.fill", 1},
        IndicatorRow{"Full", false, 1.0, "speaker.wave.3.fill", 16},
        IndicatorRow{"AboveFullIsLimited", false, 1.7, "speaker.wave.3.fill", 16},
        IndicatorRow{"Zero", false, 0.0, "speaker.slash.fill", 0},
        IndicatorRow{"Negative", false, -0.5, "speaker.slash.fill", 0},
        IndicatorRow{"NotANumber", false, nan, "speaker.slash.fill", 0},
        IndicatorRow{"Infinite", false, inf, "speaker.slash.fill", 0},
        IndicatorRow{"MutedLoud", true, 0.8, "speaker.slash.fill", 0}),
    [](const testing::TestParamInfo<IndicatorRow>& row) { return row.param.name; });

} // namespace
} // namespace calmora
