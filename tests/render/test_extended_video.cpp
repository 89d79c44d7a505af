// The extended video: the plan's rules and the holds in frames as tables, real freeze-frame
// videos (a 29.97 fps input with real speech, an input whose every frame differs, a
// variable-rate input), and what a failed or force-stopped encode leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <numeric>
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
using ::testing::StartsWith;
using Json = mixer::Json;

mixer::Clip clip_at(std::int64_t gap_start, std::int64_t gap_end, std::int64_t duration_ms,
                    bool duck = false, const std::string& wav = "",
                    std::optional<std::int64_t> frame_time = std::nullopt) {
    Json entry{{"gap_start_ms", gap_start},
               {"gap_end_ms", gap_end},
               {"timestamp_ms", frame_time.value_or(gap_start)}};
    if (duck)
        entry["duck_audio"] = true;
    return {orchestrator::describe(entry), tts::TTSResult{wav, duration_ms, "Text.", false}};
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

TEST(ExtendedVideoFrames, HoldsBecomeRepeatsOfTheFrameBeforeTheirPoint) {
    struct Case {
        const char* name;
        std::vector<captions::Hold> holds;
        FrameRate rate;
        std::int64_t last_start;
        std::vector<FrameInsert> inserts;
        std::int64_t tail;
    };
    const std::vector<Case> cases = {
        // 10 fps: a point on a frame's start holds the frame before it.
        {"on a frame boundary", {{1000, 700}}, {10, 1}, 59, {{10, 7}}, 0},
        {"between frames: the frame shown at the point", {{1050, 700}}, {10, 1}, 59, {{11, 7}}, 0},
        {"at time 0: the first frame", {{0, 500}}, {10, 1}, 59, {{0, 5}}, 0},
        // Each hold ends on the frame nearest its end on the extended timeline: three holds of
        // 140 ms at 10 fps are 1, 2 and 1 frames (0.14, 0.28, 0.42 s rounded), never 3 × 1.
        {"rounding never adds up",
         {{1000, 140}, {2000, 140}, {3000, 140}},
         {10, 1},
         59,
         {{10, 1}, {21, 2}, {33, 1}},
         0},
        {"a hold shorter than half a frame adds none", {{1000, 40}}, {10, 1}, 59, {}, 0},
        // The start is counted on the stream after the inserts before it.
        {"two holds at one point", {{1000, 300}, {1000, 200}}, {10, 1}, 59, {{10, 3}, {13, 2}}, 0},
        // 29.97 fps: 2 s is frame 59.94, so the first frame after it is 60.
        {"NTSC rate", {{2000, 1001}}, {30000, 1001}, 359, {{60, 30}}, 0},
        {"past the last frame: repeats after it", {{6000, 500}, {7000, 300}}, {10, 1}, 59, {}, 8},
        {"the last frame's own start still precedes it", {{5900, 500}}, {10, 1}, 59, {{59, 5}}, 0},
    };
    for (const auto& c : cases) {
        const FramePlan plan = frame_plan(c.holds, c.rate, c.last_start);
        EXPECT_EQ(plan.inserts, c.inserts) << c.name;
        EXPECT_EQ(plan.tail_copies, c.tail) << c.name;
    }
}

// Stream facts of a written video, from the real ffprobe.
struct Streams {
    double video_s = 0;
    double audio_s = 0;
    double video_start = 0;
    double audio_start = 0;
};

Streams streams_of(const fs::path& video) {
    Streams facts;
    const auto probe =
        test::ffprobe(video, {"-show_entries", "stream=codec_type,start_time,duration"});
    for (const auto& stream : probe.value("streams", nlohmann::json::array())) {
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
    // The log is in plan order.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(log.begin(), log.end(),
                            [&](const auto& m) { return m.starts_with(prefix); }) -
               log.begin();
    };
    EXPECT_LT(at("  Freeze-frame at 2.0s"), at("  Freeze-frame at 8.0s"));
    EXPECT_LT(at("  Freeze-frame at 8.0s"), at("  Ducked audio"));

    // Holds: the vote at 2 s, the slide at 8 s, and what the outro outlasts its 0.5 s
    // stretch by, at 11.5 s. Both streams end within a frame (and a sound packet) of that.
    const double frame = 1001.0 / 30000.0;
    const double expected = 12.0 + static_cast<double>(vote.duration_ms + slide.duration_ms +
                                                       outro.duration_ms - 500) /
                                       1000.0;
    const Streams facts = streams_of(output);
    EXPECT_NEAR(facts.video_s, expected, frame + 0.025);
    EXPECT_NEAR(facts.audio_s, expected, frame + 0.025);
    EXPECT_NEAR(facts.video_s, facts.audio_s, frame + 0.025) << "picture and sound drift apart";
    EXPECT_NEAR(facts.video_start, facts.audio_start, frame);
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
    EXPECT_TRUE(test::listing(workspace::app_workspace_root()).empty());
}

TEST_F(ExtendedVideoTest, WithoutDescriptionsTheInputIsEncodedOnceFromAQuotedFolder) {
    // The filter graph and the soundtrack live in the workspace; a quote in its folder names
    // must not reach ffmpeg as anything but a name.
    test::TempDir data;
    fs::create_directory(data / "o'brien");
    test::EnvGuard xdg("XDG_DATA_HOME", (data / "o'brien").string());
    const fs::path output = dir / "plain_extended.mp4";
    assemble_extended_video(test::media("speech.mkv").string(), {}, output, record);
    EXPECT_EQ(log.back(), "Extended video: " + output.string());
    EXPECT_NEAR(streams_of(output).video_s, 12.0, 0.1);
    EXPECT_NEAR(streams_of(output).audio_s, 12.0, 0.1);
}

// Which frame of the counted input each frame of a video is: frame n of the input is grey of
// video level 16 + 3n all over (3n × 255/219 once made full-range grey), so lossy coding
// cannot blur one frame into the next.
std::vector<int> frame_numbers(const fs::path& video) {
    test::TempDir folder;
    const fs::path levels = folder / "levels.raw";
    auto run = test::run_program({"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:v:0",
                                  "-vf", "scale=1:1,format=gray", "-f", "rawvideo", "-y",
                                  levels.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<int> numbers;
    for (unsigned char level : test::read_file(levels))
        numbers.push_back(static_cast<int>(std::lround(level * 219.0 / 255.0 / 3.0)));
    return numbers;
}

fs::path tone(const fs::path& folder, const std::string& name, std::int64_t ms) {
    const fs::path wav = folder / name;
    auto run = test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  fmt::format("sine=frequency=660:sample_rate=48000:duration={}",
                                              static_cast<double>(ms) / 1000.0),
                                  "-y", wav.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    return wav;
}

TEST_F(ExtendedVideoTest, EachHoldRepeatsTheFrameBeforeItsPointAndNothingElseMoves) {
    const fs::path input = dir / "counted.mp4";
    auto made = test::run_program(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "nullsrc=size=160x120:rate=10:duration=6,geq=lum='16+3*N':cb=128:cr=128", "-f", "lavfi",
         "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-c:v", "libx264", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-shortest", "-y", input.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<int> every_frame(60);
    std::iota(every_frame.begin(), every_frame.end(), 0);
    ASSERT_EQ(frame_numbers(input), every_frame) << "the fixture's frames must all differ";

    // Points at 0 s, 1.0 s (a frame's start) and 2.55 s (inside frame 25); at 10 fps the
    // holds end 0.5, 1.2 and 2.434 s into the added time: 5, 12 and 24 frames in all.
    struct Hold {
        std::int64_t at_ms;
        std::int64_t length_ms;
        int frame;           // the input frame that must be held
        std::size_t copies;  // how many extra times it shows
    };
    const std::vector<Hold> holds = {{0, 500, 0, 5}, {1000, 700, 9, 7}, {2550, 1234, 25, 12}};
    std::vector<mixer::Clip> clips;
    for (std::size_t i = 0; i < holds.size(); ++i) {
        const auto wav = tone(dir.path(), fmt::format("clip{}.wav", i), holds[i].length_ms);
        clips.push_back(clip_at(holds[i].at_ms, holds[i].at_ms + 5000, holds[i].length_ms, false,
                                wav.string()));
    }
    const fs::path output = dir / "counted_extended.mp4";
    assemble_extended_video(input.string(), clips, output, record);

    std::vector<int> expected;
    for (int n = 0; n < 60; ++n) {
        expected.push_back(n);
        for (const auto& hold : holds) {
            if (hold.frame == n)
                expected.insert(expected.end(), hold.copies, n);
        }
    }
    EXPECT_EQ(frame_numbers(output), expected);
    const Streams facts = streams_of(output);
    EXPECT_NEAR(facts.video_s, 6.0 + 2.434, 0.1);
    EXPECT_NEAR(facts.audio_s, facts.video_s, 0.1) << "picture and sound end together";
    EXPECT_THAT(log, Contains(StartsWith("  Extended video: 100% ")));
}

// The output's frame rate as ffprobe states it: base and average.
std::pair<std::string, std::string> written_rates(const fs::path& video) {
    const auto probe = test::ffprobe(
        video, {"-select_streams", "v:0", "-show_entries", "stream=r_frame_rate,avg_frame_rate"});
    const auto streams = probe.value("streams", nlohmann::json::array());
    const auto stream = streams.empty() ? nlohmann::json::object() : streams[0];
    return {stream.value("r_frame_rate", ""), stream.value("avg_frame_rate", "")};
}

TEST_F(ExtendedVideoTest, AVariableRateInputIsWrittenAtItsAverageRate) {
    // Frames at uneven times: two of every three frames of a 30 fps source are kept.
    const fs::path input = dir / "uneven.mp4";
    auto made = test::run_program(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=6",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-vf",
         "select='not(eq(mod(n\\,3)\\,2))'", "-fps_mode", "vfr", "-c:v", "libx264", "-c:a",
         "aac", "-shortest", "-y", input.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto wav = tone(dir.path(), "clip.wav", 1500);
    const fs::path output = dir / "uneven_extended.mp4";
    assemble_extended_video(input.string(), {clip_at(2000, 5000, 1500, false, wav.string())},
                            output, record);
    const auto [base, average] = written_rates(output);
    EXPECT_EQ(base, average) << "a constant rate";
    const auto slash = base.find('/');
    ASSERT_NE(slash, std::string::npos) << base;
    EXPECT_NEAR(std::stod(base.substr(0, slash)) / std::stod(base.substr(slash + 1)), 20.0, 0.2)
        << "two of every three frames of 30 fps";
    const Streams facts = streams_of(output);
    EXPECT_NEAR(facts.video_s, 7.5, 0.05 + 0.025);
    EXPECT_NEAR(facts.audio_s, 7.5, 0.05 + 0.025);
}

// A stand-in ffmpeg: fails on the one-pass encode (its filter graph script) or hangs there
// (recording its pid), and is the real ffmpeg otherwise.
void stand_in_ffmpeg(const fs::path& bin, bool hang) {
    test::write_script(bin / "ffmpeg",
                       "for a in \"$@\"; do case \"$a\" in\n"
                       "  -filter_complex_script) " +
                           (hang ? test::shell_records_pid(bin / "pid") + "; exec sleep 60;;\n"
                                 : std::string("echo 'no such filter' >&2; exit 3;;\n")) +
                           "esac; done\nexec /usr/bin/ffmpeg \"$@\"");
}

TEST_F(ExtendedVideoTest, AFailedOrForceStoppedEncodeLeavesNothing) {
    const auto input = test::media("ntsc_talk.mp4");
    auto vote = tts::synthesize("Vote.", dir.path(), "vote.wav");
    const std::vector<mixer::Clip> clips = {
        clip_at(2000, 4500, vote.duration_ms, false, vote.wav_path)};
    struct Case {
        const char* name;
        bool force_stop;
        int status;
    };
    const std::vector<Case> cases = {{"a failed encode", false, 3},
                                     {"a forced stop", true, -SIGKILL}};
    for (const auto& c : cases) {
        test::TempDir bin;
        test::TempDir out_dir;
        stand_in_ffmpeg(bin.path(), c.force_stop);
        test::PathGuard path(test::path_with(bin.path()));
        const fs::path output = out_dir / "talk_extended.mp4";
        auto assembling = std::async(std::launch::async, [&] {
            assemble_extended_video(input.string(), clips, output, nullptr);
        });
        std::optional<pid_t> hung;
        if (c.force_stop) {
            hung = test::recorded_pid(bin / "pid", 120);
            ASSERT_TRUE(hung.has_value()) << c.name << ": the encode never started";
            subprocess_tracker::kill_all();
        }
        try {
            assembling.get();
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const ProcessFailure& e) {
            EXPECT_EQ(e.status(), c.status) << c.name << ": " << e.what();
        }
        if (hung) {
            EXPECT_NE(::kill(*hung, 0), 0) << c.name << ": the encode still runs";
        }
        EXPECT_EQ(subprocess_tracker::active_count(), 0u) << c.name;
        EXPECT_TRUE(test::listing(out_dir.path()).empty()) << c.name;
        EXPECT_TRUE(test::listing(workspace::app_workspace_root()).empty()) << c.name;
    }
}

}  // namespace
}  // namespace elvora::extended_video
