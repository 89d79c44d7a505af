// The extended video: the plan's rules as a table, a real freeze-frame video of a 29.97 fps
// input with real speech (its length, its streams in step, the stills), and what a failed or
// force-stopped piece leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "render/extended_video.hpp"
#include "speech/tts.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::extended_video {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using Json = mixer::Json;

mixer::Clip clip_at(std::int64_t gap_start, std::int64_t gap_end, std::int64_t duration_ms,
                    bool duck = false, const std::string& wav = "",
                    std::optional<std::int64_t> frame_time = std::nullopt) {
    Json entry{{"gap_start_ms", gap_start},
               {"gap_end_ms", gap_end},
               {"timestamp_ms", frame_time.value_or(gap_start)}};
    if (duck)
        entry["duck_audio"] = true;
    return {entry, tts::TTSResult{wav, duration_ms, "Text.", false}};
}

// The plan as text, one step a line: "orig 0.000-10.000", "freeze 10.000", "duck 55.000-58.000".
std::string plan_text(const std::vector<PlanStep>& plan) {
    std::string text;
    for (const auto& step : plan) {
        switch (step.kind) {
            case PlanStep::Kind::Orig:
                text += fmt::format("orig {:.3f}-{:.3f}\n", step.start, step.end);
                break;
            case PlanStep::Kind::Freeze:
                text += fmt::format("freeze {:.3f}\n", step.at);
                break;
            case PlanStep::Kind::Duck:
                text += fmt::format("duck {:.3f}-{:.3f}\n", step.start, step.end);
                break;
        }
    }
    return text;
}

TEST(ExtendedVideoPlan, StretchesTileTheInputWithAStillAtEachDescription) {
    struct Case {
        const char* name;
        std::vector<mixer::Clip> clips;
        std::string plan;
    };
    const std::vector<Case> cases = {
        {"one description at 10 s", {clip_at(10000, 20000, 2000)},
         "orig 0.000-10.000\nfreeze 10.000\norig 10.000-60.000\n"},
        {"two descriptions 0.05 s apart share one point",
         {clip_at(10000, 10050, 0), clip_at(10050, 20000, 2000)},
         "orig 0.000-10.000\nfreeze 10.000\nfreeze 10.000\norig 10.000-60.000\n"},
        {"0.05 s before the end: the stretch before it runs to the end",
         {clip_at(59950, 60000, 0)}, "orig 0.000-60.000\nfreeze 60.000\n"},
        {"at time 0: a still first", {clip_at(0, 5000, 2000)},
         "freeze 0.000\norig 0.000-60.000\n"},
        {"no descriptions", {}, "orig 0.000-60.000\n"},
        {"late in its pause, leaving the buffer", {clip_at(20000, 25000, 2000, false, "", 24000)},
         "orig 0.000-22.700\nfreeze 22.700\norig 22.700-60.000\n"},
        {"after the end of the input: at its end", {clip_at(70000, 80000, 2000)},
         "orig 0.000-60.000\nfreeze 60.000\n"},
        {"a ducked outro longer than its stretch", {clip_at(55000, 58000, 5000, true)},
         "orig 0.000-55.000\nduck 55.000-58.000\norig 58.000-60.000\n"},
        {"a ducked stretch past the end stops at it", {clip_at(59000, 65000, 1000, true)},
         "orig 0.000-59.000\nduck 59.000-60.000\n"},
        {"a still inside a ducked stretch waits for its end",
         {clip_at(0, 4000, 1000, true), clip_at(2000, 30000, 1000)},
         "duck 0.000-4.000\nfreeze 4.000\norig 4.000-60.000\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_text(plan_extended_video(c.clips, 60.0)), c.plan) << c.name;
}

// Stream facts of a written video, from the real ffprobe.
struct Streams {
    double video_s = 0;
    double audio_s = 0;
    double video_start = 0;
    double audio_start = 0;
};

Streams streams_of(const fs::path& video) {
    auto run = test::run_program({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_type,start_time,duration", "-of", "json",
                                  video.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    Streams facts;
    const auto probe = nlohmann::json::parse(run.out);
    for (const auto& stream : probe["streams"]) {
        const double duration = std::stod(stream.value("duration", "0"));
        const double start = std::stod(stream.value("start_time", "0"));
        if (stream["codec_type"] == "video") {
            facts.video_s = duration;
            facts.video_start = start;
        } else if (stream["codec_type"] == "audio") {
            facts.audio_s = duration;
            facts.audio_start = start;
        }
    }
    return facts;
}

class ExtendedVideoTest : public ::testing::Test {
  protected:
    test::SettingsGuard settings;
    test::TempDir dir;
    std::vector<std::string> log;
    ProgressCallback record = [this](const std::string& m) { log.push_back(m); };
};

TEST_F(ExtendedVideoTest, AFreezeFrameVideoOfA2997Input) {
    // ntsc_talk.mp4: 12 s at 30000/1001 fps; the tone pauses from 2.0 to 4.5 s and 8.0 to 9.0 s.
    const auto input = test::media("ntsc_talk.mp4");
    auto vote = tts::synthesize("Vote board.", dir.path(), "vote.wav");
    auto slide = tts::synthesize("Slide titled Budget.", dir.path(), "slide.wav");
    auto outro = tts::synthesize("Thank you for watching the meeting.", dir.path(), "outro.wav");
    ASSERT_GT(outro.duration_ms, 1000);
    std::vector<mixer::Clip> clips = {
        clip_at(8000, 9000, slide.duration_ms, false, slide.wav_path),
        clip_at(2000, 4500, vote.duration_ms, false, vote.wav_path),
        clip_at(11000, 11500, outro.duration_ms, true, outro.wav_path),  // ducked, outlasts it
    };
    const fs::path output = dir / "talk_extended.mp4";
    assemble_extended_video(input.string(), clips, output, record);

    EXPECT_THAT(log, Contains(fmt::format("  Freeze-frame at 2.0s ({}ms)", vote.duration_ms)));
    EXPECT_THAT(log, Contains(fmt::format("  Freeze-frame at 8.0s ({}ms)", slide.duration_ms)));
    EXPECT_THAT(log, Contains("  Ducked audio + description at 11.0s"));
    EXPECT_EQ(log.back(), "Extended video: " + output.string());
    // The log is in plan order although the pieces were made two at a time.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(log.begin(), log.end(),
                            [&](const auto& m) { return m.starts_with(prefix); }) -
               log.begin();
    };
    EXPECT_LT(at("  Freeze-frame at 2.0s"), at("  Freeze-frame at 8.0s"));
    EXPECT_LT(at("  Freeze-frame at 8.0s"), at("  Ducked audio"));

    // Pieces: orig 0-2, freeze, orig 2-8, freeze, orig 8-11, duck 11-11.5, held rest, orig
    // 11.5-12. Each may be off by a frame.
    const double frame = 1001.0 / 30000.0;
    const double expected = 12.0 + static_cast<double>(vote.duration_ms + slide.duration_ms +
                                                       outro.duration_ms - 500) /
                                       1000.0;
    const Streams facts = streams_of(output);
    EXPECT_NEAR(facts.video_s, expected, 8 * frame);
    EXPECT_NEAR(facts.audio_s, expected, 8 * frame);
    EXPECT_NEAR(facts.video_s, facts.audio_s, 2 * frame) << "picture and sound drift apart";
    EXPECT_NEAR(facts.video_start, facts.audio_start, frame);
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
    EXPECT_TRUE(test::listing(workspace::app_workspace_root()).empty());
}

TEST_F(ExtendedVideoTest, PiecesJoinFromAFolderWhoseNameHasAQuote) {
    // The join list quotes each piece's path; a quote in the user's folder names must not end
    // the name early.
    test::TempDir data;
    fs::create_directory(data / "o'brien");
    test::EnvGuard xdg("XDG_DATA_HOME", (data / "o'brien").string());
    const fs::path output = dir / "plain_extended.mp4";
    assemble_extended_video(test::media("speech.mkv").string(), {}, output, record);
    EXPECT_EQ(log.back(), "Extended video: " + output.string());
    EXPECT_NEAR(streams_of(output).video_s, 12.0, 0.2);
}

// A stand-in ffmpeg: fails on an argument ending in `fails_on`, hangs (recording its pid, the
// file complete or absent, since a failing sibling may kill it at once) on one ending in
// `hangs_on`, and is the real ffmpeg otherwise.
void stand_in_ffmpeg(const fs::path& bin, const std::string& fails_on, const std::string& hangs_on) {
    test::write_script(bin / "ffmpeg",
                       "for a in \"$@\"; do case \"$a\" in\n"
                       "  *'" + fails_on + "') echo 'no such piece' >&2; exit 3;;\n"
                       "  *'" + hangs_on + "') echo $$ > '" + (bin / "pid.part").string() +
                           "' && mv '" + (bin / "pid.part").string() + "' '" +
                           (bin / "pid").string() + "'; exec sleep 60;;\n"
                           "esac; done\nexec /usr/bin/ffmpeg \"$@\"");
}

TEST_F(ExtendedVideoTest, AFailedOrForceStoppedPieceStopsTheRestAndLeavesNothing) {
    const auto input = test::media("ntsc_talk.mp4");
    auto vote = tts::synthesize("Vote.", dir.path(), "vote.wav");
    const std::vector<mixer::Clip> clips = {
        clip_at(2000, 4500, vote.duration_ms, false, vote.wav_path),
        clip_at(8000, 9000, vote.duration_ms, false, vote.wav_path)};
    struct Case {
        const char* name;
        std::string fails_on;
        std::string hangs_on;
        bool force_stop;
        int status;  // of the failure that is reported
    };
    const std::vector<Case> cases = {
        // The first piece hangs while the still of the second fails: the failure is reported
        // and the hung piece does not hold the run up.
        {"a failed piece", "freeze_0001.bmp", "seg_0000_orig.ts", false, 3},
        {"a forced stop", "never", "seg_0000_orig.ts", true, -SIGKILL},
        {"a forced stop during the join", "never", "talk_extended.mp4", true, -SIGKILL},
    };
    for (const auto& c : cases) {
        test::TempDir bin;
        test::TempDir out_dir;
        stand_in_ffmpeg(bin.path(), c.fails_on, c.hangs_on);
        test::PathGuard path(test::path_with(bin.path()));
        const fs::path output = out_dir / "talk_extended.mp4";
        const auto started = std::chrono::steady_clock::now();
        auto assembling = std::async(std::launch::async, [&] {
            assemble_extended_video(input.string(), clips, output, nullptr);
        });
        if (c.force_stop) {
            while (!fs::exists(bin / "pid") &&
                   std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(fs::exists(bin / "pid")) << c.name;
            subprocess_tracker::kill_all();
        }
        try {
            assembling.get();
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const ProcessFailure& e) {
            EXPECT_EQ(e.status(), c.status) << c.name << ": " << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.name;
        if (fs::exists(bin / "pid")) {
            const pid_t hung = std::stoi(test::read_file(bin / "pid"));
            EXPECT_NE(::kill(hung, 0), 0) << c.name << ": the hung piece still runs";
        }
        EXPECT_EQ(subprocess_tracker::active_count(), 0u) << c.name;
        EXPECT_TRUE(test::listing(out_dir.path()).empty()) << c.name;
        EXPECT_TRUE(test::listing(workspace::app_workspace_root()).empty()) << c.name;
    }
}

}  // namespace
}  // namespace elvora::extended_video
