// Pause matching, the estimate line and the stage's time format, as pure functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/run/analysis.hpp"
#include "analysis/run/frame_description.hpp"
#include "core/config.hpp"
#include "support/test_support.hpp"

namespace elvora::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each frame stays on screen for 3000 ms and its path is built from its time, so a deleted path
// tells which frame was dropped.
frames::Candidates frames_at(std::vector<std::int64_t> times) {
    frames::Candidates out;
    for (std::size_t i = 0; i < times.size(); ++i) {
        auto candidate = std::make_shared<frames::FrameCandidate>();
        candidate->timestamp_ms = times[i];
        candidate->frame_path = "/frames/" + std::to_string(times[i]) + ".jpg";
        candidate->next_timestamp_ms = times[i] + 3000;
        out.push_back(candidate);
    }
    return out;
}

struct MatchCase {
    std::string name;
    std::string mode;
    std::vector<silence::SilentGap> gaps;
    std::optional<silence::SilentGap> expected_gap;
    std::vector<std::string> expected_modes;
    bool eligible;
};

TEST(PauseMatching, OneFrameAt60Seconds) {
    const std::int64_t t = 60000;
    // With the frame at 60000, a pause at 95000 is 35 s away and out of reach, so extended mode
    // makes a 400 ms gap at the frame itself. In standard mode 1200 ms is long enough and 1000 ms
    // is not; there nothing is made up and the frame is skipped.
    const std::vector<MatchCase> cases = {
        {"standard pause in the window",
         "both",
         {{61000, 63500, 2500}},
         {{61000, 63500, 2500}},
         {"standard", "extended"},
         true},
        {"only a 1500 ms pause: extended, from the regular search",
         "both",
         {{61000, 62500, 1500}},
         {{61000, 62500, 1500}},
         {"extended"},
         true},
        {"a 250 ms pause 20 s away: breath pause",
         "extended",
         {{80000, 80250, 250}},
         {{80000, 80250, 250}},
         {"extended"},
         false},
        {"nothing within 30 s: made-up insertion point",
         "extended",
         {{95000, 99000, 4000}},
         {{60000, 60400, 400}},
         {"extended"},
         false},
        {"standard mode: a 1200 ms pause from the new-slide search",
         "standard",
         {{61000, 62200, 1200}},
         {{61000, 62200, 1200}},
         {"standard"},
         true},
        {"standard mode: only a 1000 ms pause",
         "standard",
         {{61000, 62000, 1000}},
         std::nullopt,
         {},
         false},
    };
    for (const auto& c : cases) {
        std::vector<Json> skipped;
        std::vector<std::string> deleted;
        auto match = match_frames_to_pauses(frames_at({t}), c.gaps, c.mode, 90000, skipped,
                                            [&](const std::string& p) { deleted.push_back(p); });
        // No expected gap means the frame is skipped: the reason is recorded and its path goes to
        // the delete callback. The continue is needed because queued is empty and queued[0] below
        // would be out of bounds.
        if (!c.expected_gap) {
            EXPECT_THAT(match.queued, IsEmpty()) << c.name;
            ASSERT_EQ(skipped.size(), 1u) << c.name;
            EXPECT_EQ(skipped[0]["reason"], "no-qualifying-pause");
            EXPECT_THAT(deleted, ElementsAre("/frames/60000.jpg"));
            continue;
        }
        ASSERT_EQ(match.queued.size(), 1u) << c.name;
        EXPECT_EQ(match.queued[0].gap, *c.expected_gap) << c.name;
        EXPECT_EQ(match.queued[0].modes, c.expected_modes) << c.name;
        EXPECT_EQ(match.announcement_eligible.count(t) > 0, c.eligible) << c.name;
        EXPECT_THAT(skipped, IsEmpty()) << c.name;
    }
}

TEST(PauseMatching, TheLastFrameMeasuresToTheEndOfTheStretch) {
    // With 40 s on screen the long window (20 s after) applies and finds the pause.
    auto last = frames_at({10000});
    // Without a next frame, time on screen runs to the stretch's end: 50000 - 10000 = 40 s. The
    // pause starts 15 s after the frame, inside the 20 s window.
    last[0]->next_timestamp_ms.reset();
    std::vector<Json> skipped;
    auto match =
        match_frames_to_pauses(last, {{25000, 28000, 3000}}, "standard", 50000, skipped, nullptr);
    ASSERT_EQ(match.queued.size(), 1u);
    EXPECT_EQ(match.queued[0].gap.start_ms, 25000);
}

TEST(DescriptionEstimate, ExactLines) {
    // The test writes to a global setting, so the guard has to exist before that line.
    test::SettingsGuard settings;
    // The figures work out to 9 s a frame divided by the concurrency: 100 x 9 / 4 = 225 s, or
    // 3:45, and 5 x 9 / 1 = 45 s.
    EXPECT_EQ(estimate_message(100),
              "Phase B: Analyzing 100 frames with Gemini (4 concurrent) \u2014 est. ~$0.48, ~3:45");
    EXPECT_EQ(estimate_message(0),
              "Phase B: Analyzing 0 frames with Gemini (4 concurrent) \u2014 est. ~$0.00, ~0s");
    config::GEMINI_CONCURRENCY = 1;
    EXPECT_EQ(estimate_message(5),
              "Phase B: Analyzing 5 frames with Gemini (1 concurrent) \u2014 est. ~$0.02, ~45s");
}

TEST(Durations, FormatsTable) {
    // Milliseconds are cut to whole seconds, so 999 gives "0:00"; hours appear from 3600000 on.
    const std::vector<std::pair<std::int64_t, std::string>> durations = {
        {3725000, "1:02:05"}, {65000, "1:05"}, {5000, "0:05"}, {3600000, "1:00:00"}, {999, "0:00"}};
    for (const auto& [ms, text] : durations)
        EXPECT_EQ(_format_duration(ms), text) << ms;
    // Fractions are cut, not rounded, so 59.9 is "59s". At 60 the form changes to minutes and
    // seconds.
    const std::vector<std::pair<double, std::string>> stage = {
        {59.9, "59s"}, {60, "1:00"}, {225.4, "3:45"}, {0, "0s"}};
    for (const auto& [seconds, text] : stage)
        EXPECT_EQ(format_stage_time(seconds), text) << seconds;
}

}  // namespace
}  // namespace elvora::orchestrator
