// The extended video: the plan's rules and the holds in frames as tables, real freeze-frame
// videos (a 29.97 fps input with real speech, an input whose every frame differs, a
// variable-rate input), and what a failed or force-stopped encode leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "render/extended_audio.hpp"
#include "render/extended_video.hpp"
#include "render/script_export.hpp"
#include "speech/tts.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::extended_video {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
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

// The timeline as text, one stop a line: "halt 10000 heard 10000 holds 2000",
// "duck 55000-58000 heard 55000 holds 2000".
std::string timeline_text(const extended_timeline::Timeline& timeline) {
    std::string text;
    for (std::size_t i = 0; i < timeline.stops.size(); ++i) {
        const auto& stop = timeline.stops[i];
        if (stop.ducked)
            text += fmt::format("duck {}-{}", stop.at_ms, stop.resume_ms);
        else
            text += fmt::format("halt {}", stop.at_ms);
        text += fmt::format(" heard {} holds {}\n", timeline.spoken_at(i), stop.held_ms());
    }
    return text;
}

TEST(ExtendedTimeline, EachDescriptionStopsTheOriginalOnceInItsOrder) {
    mixer::Clip no_pause_end = clip_at(3000, 0, 1500, true);
    no_pause_end.first.gap_end_ms.reset();
    struct Case {
        const char* name;
        std::vector<mixer::Clip> clips;
        std::string stops;
        std::int64_t extended_ms;
    };
    const std::vector<Case> cases = {
        {"one description at 10 s",
         {clip_at(10000, 20000, 2000)},
         "halt 10000 heard 10000 holds 2000\n",
         62000},
        {"two points 50 ms apart keep their own points",
         {clip_at(10000, 10050, 300), clip_at(10050, 20000, 2000)},
         "halt 10000 heard 10000 holds 300\nhalt 10050 heard 10350 holds 2000\n",
         62300},
        {"one point twice: heard in turn",
         {clip_at(5000, 9000, 1000), clip_at(5000, 9000, 500)},
         "halt 5000 heard 5000 holds 1000\nhalt 5000 heard 6000 holds 500\n",
         61500},
        {"at time 0", {clip_at(0, 5000, 2000)}, "halt 0 heard 0 holds 2000\n", 62000},
        {"no descriptions", {}, "", 60000},
        {"late in its pause, leaving the buffer",
         {clip_at(20000, 25000, 2000, false, "", 24000)},
         "halt 22700 heard 22700 holds 2000\n",
         62000},
        {"after the end of the input: at its end",
         {clip_at(70000, 80000, 2000)},
         "halt 60000 heard 60000 holds 2000\n",
         62000},
        {"a ducked outro longer than its stretch waits at the stretch's end",
         {clip_at(55000, 58000, 5000, true)},
         "duck 55000-58000 heard 55000 holds 2000\n",
         62000},
        {"a ducked stretch past the end stops at it",
         {clip_at(59000, 65000, 1000, true)},
         "duck 59000-60000 heard 59000 holds 0\n",
         60000},
        {"a ducked clip without a pause end runs over the original for its length",
         {no_pause_end},
         "duck 3000-4500 heard 3000 holds 0\n",
         60000},
        {"a halt inside a ducked stretch waits for its end",
         {clip_at(0, 4000, 1000, true), clip_at(2000, 30000, 1000)},
         "duck 0-4000 heard 0 holds 0\nhalt 4000 heard 4000 holds 1000\n",
         61000},
        {"in order of pause start, whatever the order given",
         {clip_at(30000, 40000, 1000), clip_at(10000, 20000, 2000)},
         "halt 10000 heard 10000 holds 2000\nhalt 30000 heard 32000 holds 1000\n",
         63000},
    };
    for (const auto& c : cases) {
        const auto timeline = extended_timeline::make_timeline(c.clips, 60000);
        EXPECT_EQ(timeline_text(timeline), c.stops) << c.name;
        EXPECT_EQ(timeline.extended_ms(), c.extended_ms) << c.name;
    }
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
    // The log is in plan order; the file it writes (the mix's temporary) is named by its caller.
    EXPECT_THAT(log, Not(Contains(HasSubstr(output.string()))));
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
    const double expected =
        12.0 + static_cast<double>(vote.duration_ms + slide.duration_ms + outro.duration_ms - 500) /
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
    assemble_extended_video(test::media("speech.mkv").string(), std::vector<mixer::Clip>{}, output,
                            record);
    EXPECT_NEAR(streams_of(output).video_s, 12.0, 0.1);
    EXPECT_NEAR(streams_of(output).audio_s, 12.0, 0.1);
}

TEST_F(ExtendedVideoTest, ProgressRisesWithTheFramesFfmpegReportsAndEndsAtAHundred) {
    // Long enough an encode for ffmpeg to write its progress file several times (about twice
    // a second).
    const fs::path input = dir / "busy.mp4";
    test::generated_video(input, "testsrc2=size=1280x720:rate=25:duration=30",
                          "sine=frequency=440:sample_rate=48000:duration=30",
                          {"-preset", "ultrafast"});
    // Copied, the figures come from the frames written; encoded whole, from ffmpeg's count.
    for (const bool copied : {true, false}) {
        config::EXTENDED_VIDEO_COPY_PICTURE = copied;
        log.clear();
        assemble_extended_video(input.string(), std::vector<mixer::Clip>{},
                                dir / "busy_extended.mp4", record);
        std::vector<int> percents;
        for (const auto& line : log) {
            if (line.starts_with("  Extended video: "))
                percents.push_back(std::stoi(line.substr(18)));
        }
        ASSERT_GE(percents.size(), 2u) << copied << ": no progress before the end";
        EXPECT_LT(percents.front(), 100) << copied << ": the first figure came before the end";
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()) &&
                    std::adjacent_find(percents.begin(), percents.end()) == percents.end())
            << copied << ": each figure above the one before";
        EXPECT_EQ(percents.back(), 100) << copied;
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& line) {
                                    return line.starts_with(
                                        "Extended video: the picture is re-encoded whole because ");
                                }),
                  copied ? 0 : 1)
            << copied;
    }
}

// Which frame of the counted input each frame of a video is: frame n of the input is grey of
// video level 16 + 3n all over (3n × 255/219 once made full-range grey), so lossy coding
// cannot blur one frame into the next.
std::vector<int> frame_numbers(const fs::path& video) {
    test::TempDir folder;
    const fs::path levels = folder / "levels.raw";
    auto run =
        test::run_program({"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:v:0", "-vf",
                           "scale=1:1,format=gray", "-f", "rawvideo", "-y", levels.string()});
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

// The counted input coded as x264 does by default (one key frame: the picture is encoded
// whole), or with B-frames and a key frame a second (the picture is copied around its holds).
struct Coding {
    const char* name;
    std::vector<std::string> options;
    bool copied;
};
const std::vector<Coding> kCodings = {
    {"one key frame", {}, false},
    {"a key frame a second", {"-g", "10", "-keyint_min", "10", "-bf", "3"}, true},
};

// Whether the log says the picture was copied (and not that it was encoded whole).
bool picture_copied(const std::vector<std::string>& log) {
    const bool whole = std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.starts_with("Extended video: the picture is re-encoded whole because ");
    });
    const bool copied = std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("frames copied as they were coded") != std::string::npos;
    });
    EXPECT_NE(whole, copied) << "one of the two, once";
    return copied;
}

// Six seconds at 10 fps whose frame n is grey of video level 16 + 3n, with the sound given.
fs::path counted_input(const fs::path& path, const Coding& coding, const std::string& sound) {
    return test::generated_video(
        path, "nullsrc=size=160x120:rate=10:duration=6,geq=lum='16+3*N':cb=128:cr=128", sound,
        coding.options);
}

TEST_F(ExtendedVideoTest, EachHoldRepeatsTheFrameBeforeItsPointAndNothingElseMoves) {
    for (const Coding& coding : kCodings) {
        SCOPED_TRACE(coding.name);
        log.clear();
        const fs::path input = counted_input(dir / "counted.mp4", coding,
                                             "sine=frequency=440:sample_rate=48000:duration=6");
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
            clips.push_back(clip_at(holds[i].at_ms, holds[i].at_ms + 5000, holds[i].length_ms,
                                    false, wav.string()));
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
        EXPECT_EQ(picture_copied(log), coding.copied);
    }
}

// A stretch of a file's time line, in milliseconds.
struct Stretch {
    std::int64_t start_ms = 0;
    std::int64_t length_ms = 0;
};

// Where the first sound of a file is heard, in 10 ms windows: the stretches above a quiet
// level, gaps of one window closed (coding smears a tone's edges).
std::vector<Stretch> heard_stretches(const fs::path& media) {
    test::TempDir folder;
    const fs::path pcm = folder / "sound.raw";
    auto run = test::run_program({"ffmpeg", "-v", "error", "-i", media.string(), "-map", "0:a:0",
                                  "-ac", "1", "-ar", "48000", "-f", "s16le", "-y", pcm.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string bytes = test::read_file(pcm);
    const std::size_t window = 480;  // samples in 10 ms
    std::vector<bool> loud;
    for (std::size_t first = 0; (first + window) * 2 <= bytes.size(); first += window) {
        double sum = 0;
        for (std::size_t i = first; i < first + window; ++i) {
            const auto sample =
                static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
            sum += static_cast<double>(sample) * sample;
        }
        loud.push_back(std::sqrt(sum / static_cast<double>(window)) > 300);
    }
    for (std::size_t i = 1; i + 1 < loud.size(); ++i) {
        if (!loud[i] && loud[i - 1] && loud[i + 1])
            loud[i] = true;
    }
    std::vector<Stretch> stretches;
    for (std::size_t i = 0; i < loud.size(); ++i) {
        if (!loud[i])
            continue;
        if (i == 0 || !loud[i - 1])
            stretches.push_back({static_cast<std::int64_t>(i) * 10, 0});
        stretches.back().length_ms += 10;
    }
    return stretches;
}

// Where the picture of a video of the counted input stands still: each frame shown again
// after its first showing, at `frame_ms` a frame.
std::vector<Stretch> frozen_stretches(const fs::path& video, std::int64_t frame_ms) {
    const auto numbers = frame_numbers(video);
    std::vector<Stretch> stretches;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] != numbers[i - 1])
            continue;
        const auto at = static_cast<std::int64_t>(i) * frame_ms;
        if (stretches.empty() || stretches.back().start_ms + stretches.back().length_ms != at ||
            numbers[i] != numbers[static_cast<std::size_t>(stretches.back().start_ms / frame_ms)])
            stretches.push_back({at, 0});
        stretches.back().length_ms += frame_ms;
    }
    return stretches;
}

void expect_stretches_near(const std::vector<Stretch>& found, const std::vector<Stretch>& expected,
                           std::int64_t tolerance_ms, const std::string& what) {
    ASSERT_EQ(found.size(), expected.size()) << what;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_NEAR(found[i].start_ms, expected[i].start_ms, tolerance_ms) << what << " #" << i;
        EXPECT_NEAR(found[i].length_ms, expected[i].length_ms, tolerance_ms) << what << " #" << i;
    }
}

TEST_F(ExtendedVideoTest, TheExtendedSoundPictureAndCuesAgreeOnEveryStop) {
    for (const Coding& coding : kCodings) {
        SCOPED_TRACE(coding.name);
        log.clear();
        // A silent input at 10 fps whose every frame differs; the descriptions are tones.
        const fs::path input = counted_input(dir / "counted_silent.mp4", coding,
                                             "anullsrc=r=48000:cl=stereo:duration=6");
        const std::int64_t frame_ms = 100;
        struct Spoken {
            std::int64_t gap_start, gap_end, length_ms;
            bool ducked;
        };
        const std::vector<Spoken> spoken = {
            {1000, 5000, 300, false},  // two halts 50 ms apart, each at its own point
            {1050, 5000, 500, false},  //
            {3000, 3400, 1000, true},  // a ducked description that outlasts its 400 ms stretch
            {5950, 9000, 700, false},  // a halt after the last frame has started
        };
        std::vector<mixer::Clip> clips;
        for (std::size_t i = 0; i < spoken.size(); ++i) {
            const auto& s = spoken[i];
            const auto wav = tone(dir.path(), fmt::format("tone{}.wav", i), s.length_ms);
            clips.push_back(clip_at(s.gap_start, s.gap_end, s.length_ms, s.ducked, wav.string()));
        }
        const auto timeline = extended_timeline::make_timeline(clips, 6000);

        workspace::ScopedWorkspace folder;
        const auto track = extended::extended_track(input.string(), timeline, folder.path());
        ASSERT_TRUE(track.has_value());
        const fs::path mp3 = dir / "counted_extended.mp3";
        extended::write_extended_mp3(*track, mp3);
        const fs::path video = dir / "counted_extended.mp4";
        assemble_extended_video(input.string(), timeline, video, record, track->wav);
        EXPECT_EQ(picture_copied(log), coding.copied);

        // Heard on the extended time line: each tone after the holds before it (300 + 500 ms
        // before the ducked one, 300 + 500 + 600 before the last).
        const std::vector<Stretch> speech = {{1000, 300}, {1350, 500}, {3800, 1000}, {7350, 700}};
        // The picture stands still for each halt and for what the ducked tone outlasts: 600 ms
        // once its stretch (3.0-3.4 s) has run; the frame before each point is the one held.
        const std::vector<Stretch> still = {{1000, 300}, {1400, 500}, {4200, 600}, {7400, 700}};
        expect_stretches_near(heard_stretches(mp3), speech, frame_ms, "the extended MP3");
        expect_stretches_near(heard_stretches(video), speech, frame_ms,
                              "the extended video's sound");
        expect_stretches_near(frozen_stretches(video, frame_ms), still, frame_ms,
                              "the extended video's picture");
        EXPECT_NEAR(streams_of(video).video_s, 8.1, 0.1);
        EXPECT_NEAR(streams_of(video).audio_s, 8.1, 0.1);

        // The description track's cues, on the input's time line: where the picture halts (the
        // second halt waits for the first cue to end), the ducked one where its speech starts.
        const auto cues = script_export::cues({}, timeline, 6000);
        ASSERT_EQ(cues.size(), 4u);
        const std::vector<std::pair<std::int64_t, std::int64_t>> cue_times = {
            {1000, 1300}, {1300, 1800}, {3000, 4000}, {5950, 6000}};
        for (std::size_t i = 0; i < cues.size(); ++i)
            EXPECT_EQ(std::make_pair(cues[i].start_ms, cues[i].end_ms), cue_times[i])
                << "cue " << i;
    }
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
    test::generated_video(input, "testsrc2=size=160x120:rate=30:duration=6",
                          "sine=frequency=440:sample_rate=48000:duration=6",
                          {"-vf", "select='not(eq(mod(n\\,3)\\,2))'", "-fps_mode", "vfr"});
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
// How the stand-in ffmpeg treats the extended video's encode.
enum class Encode { Fails, Hangs, ComesOutShort };

// The run that writes the extended video: the one-pass encode (its filter graph script), or
// the join of the copied picture and the sound (the only run that asks for faststart).
void stand_in_ffmpeg(const fs::path& bin, Encode encode, const std::string& marker) {
    std::string action;
    switch (encode) {
        case Encode::Fails:
            action = "echo 'no such filter' >&2; exit 3;;\n";
            break;
        case Encode::Hangs:
            action = test::shell_records_pid(bin / "pid") + "; exec sleep 60;;\n";
            break;
        case Encode::ComesOutShort:
            // A whole encode whose file is then cut to its first second, reported as success.
            action =
                "for out; do :; done; /usr/bin/ffmpeg \"$@\" || exit; "
                "/usr/bin/ffmpeg -v error -i \"$out\" -t 1 -c copy -y \"$out.cut.mp4\" && "
                "mv \"$out.cut.mp4\" \"$out\"; exit;;\n";
            break;
    }
    test::write_script(bin / "ffmpeg", "for a in \"$@\"; do case \"$a\" in\n  " + marker + ") " +
                                           action + "esac; done\nexec /usr/bin/ffmpeg \"$@\"");
}

TEST_F(ExtendedVideoTest, AFailedShortOrForceStoppedEncodeLeavesNothing) {
    // ntsc_talk.mp4 has one key frame and is encoded whole; coded with one a second, its
    // picture is copied.
    const auto whole = test::media("ntsc_talk.mp4");
    const fs::path copied = dir / "ntsc_talk_keyed.mp4";
    const auto made =
        test::run_program({"ffmpeg", "-v", "error", "-i", whole.string(), "-c:v", "libx264", "-g",
                           "30", "-bf", "3", "-c:a", "copy", "-y", copied.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto vote = tts::synthesize("Vote.", dir.path(), "vote.wav");
    const std::vector<mixer::Clip> clips = {
        clip_at(2000, 4500, vote.duration_ms, false, vote.wav_path)};
    struct Case {
        const char* name;
        Encode encode;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a failed encode", Encode::Fails, 3, "no such filter"},
        {"a forced stop", Encode::Hangs, -SIGKILL, ""},
        {"a video that came out short", Encode::ComesOutShort, 0, "The extended video came out "},
    };
    const std::vector<std::pair<fs::path, std::string>> routes = {{whole, "-filter_complex_script"},
                                                                  {copied, "-movflags"}};
    for (const auto& route : routes) {
        const fs::path& input = route.first;
        const std::string& marker = route.second;
        for (const auto& c : cases) {
            SCOPED_TRACE(input.filename().string());
            test::TempDir bin;
            test::TempDir out_dir;
            stand_in_ffmpeg(bin.path(), c.encode, marker);
            test::PathGuard path(test::path_with(bin.path()));
            const fs::path output = out_dir / "talk_extended.mp4";
            auto assembling = std::async(std::launch::async, [&] {
                assemble_extended_video(input.string(), clips, output, nullptr);
            });
            std::optional<pid_t> hung;
            if (c.encode == Encode::Hangs) {
                hung = test::recorded_pid(bin / "pid", 120);
                ASSERT_TRUE(hung.has_value()) << c.name << ": the encode never started";
                ASSERT_TRUE(test::wait_until_listed()) << c.name;
                subprocess_tracker::kill_all();
            }
            try {
                assembling.get();
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const ProcessFailure& e) {
                EXPECT_EQ(e.status(), c.status) << c.name << ": " << e.what();
                EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.name;
            }
            if (hung) {
                EXPECT_NE(::kill(*hung, 0), 0) << c.name << ": the encode still runs";
            }
            EXPECT_EQ(subprocess_tracker::active_count(), 0u) << c.name;
            EXPECT_TRUE(test::listing(out_dir.path()).empty()) << c.name;
            EXPECT_TRUE(test::listing(workspace::app_workspace_root()).empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace elvora::extended_video
