// The extended video's picture by copying, on inputs coded like recordings (H.264 with
// B-frames, an IDR frame every 2 or 5 s): which inputs are refused and why, and for the
// rest, with freezes where copied and encoded stretches meet, that every copied frame decodes
// bit for bit as the input's, the encoded ones come close, and ffmpeg and GStreamer decode the
// whole without an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "analysis/review/description.hpp"
#include "core/config.hpp"
#include "render/extended_video.hpp"
#include "render/picture_copy.hpp"
#include "support/browser_track.hpp"
#include "support/test_support.hpp"

namespace elvora::picture_copy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 180;

// testsrc2 moves in every frame, so a frame put in the wrong place shows.
fs::path recording(const fs::path& folder, const std::string& name, int gop_frames,
                   int seconds = 20, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> coding = {"-preset",
                                       "veryfast",
                                       "-g",
                                       std::to_string(gop_frames),
                                       "-keyint_min",
                                       std::to_string(gop_frames),
                                       "-sc_threshold",
                                       "0",
                                       "-bf",
                                       "3"};
    coding.insert(coding.end(), extra.begin(), extra.end());
    return test::generated_video(
        folder / name,
        fmt::format("testsrc2=size={}x{}:rate=25:duration={}", WIDTH, HEIGHT, seconds),
        fmt::format("sine=frequency=440:sample_rate=48000:duration={}", seconds), coding);
}

TEST(PictureCopySurvey, ARecordingIsReadGopByGop) {
    test::TempDir dir;
    const Survey survey = survey_input(recording(dir.path(), "talk.mp4", 50));
    ASSERT_FALSE(survey.refusal) << *survey.refusal;
    EXPECT_EQ(survey.frames, 500);
    EXPECT_EQ(survey.rate_num, 25);
    EXPECT_EQ(survey.rate_den, 1);
    ASSERT_EQ(survey.gops.size(), 10u);
    for (std::size_t i = 0; i < survey.gops.size(); ++i) {
        EXPECT_EQ(survey.gops[i].first_frame, static_cast<std::int64_t>(i) * 50);
        EXPECT_EQ(survey.gops[i].frames, 50);
    }
    EXPECT_EQ(survey.reorder_frames, 2) << "x264's B-pyramid decodes two frames ahead";
}

TEST(PictureCopySurvey, WhatTheCopyCannotTakeSafelyIsRefusedWithItsReason) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> extra;  // ffmpeg's options for the picture
        const char* says;
    };
    const std::vector<Case> cases = {
        {"talk.webm",
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"},
         "its picture is vp9 rather than H.264"},
        {"talk.avi", {}, "it is in avi rather than MP4, MOV, M4V or MKV"},
        {"talk.ts", {}, "it is in mpegts rather than MP4, MOV, M4V or MKV"},
        {"ten_bit.mp4",
         {"-pix_fmt", "yuv420p10le"},
         "its picture is yuv420p10le rather than 8-bit 4:2:0"},
        {"four_two_two.mp4",
         {"-pix_fmt", "yuv422p"},
         "its picture is yuv422p rather than 8-bit 4:2:0"},
        {"interlaced.mp4", {"-flags", "+ildct+ilme", "-x264-params", "tff=1"}, "it is interlaced"},
        // Every fourth frame shown twice as long: a recording of a call.
        {"variable.mp4",
         {"-vf", "setpts='N*40/1000/TB+floor(N/4)*40/1000/TB'", "-fps_mode", "vfr"},
         "its frames are not evenly spaced (a variable frame rate)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> extra = c.extra;
        const bool webm = std::string(c.name).ends_with(".webm");
        const fs::path input = webm ? dir / c.name : recording(dir.path(), c.name, 50, 4, extra);
        if (webm) {
            const auto made = test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                 "testsrc2=size=320x180:rate=25:duration=4", "-c:v",
                                                 "libvpx-vp9", "-deadline", "realtime", "-cpu-used",
                                                 "8", "-y", input.string()});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        const Survey survey = survey_input(input);
        ASSERT_TRUE(survey.refusal.has_value()) << c.name;
        EXPECT_EQ(*survey.refusal, c.says) << c.name;
    }

    // Cut between key frames by stream copy: the frames from the key frame before the cut are
    // kept, marked to be skipped by the player.
    const fs::path cut = dir / "cut.mp4";
    const auto made = test::run_program({"ffmpeg", "-v", "error", "-ss", "1.3", "-i",
                                         recording(dir.path(), "whole.mp4", 50, 4).string(), "-c",
                                         "copy", "-y", cut.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(survey_input(cut).refusal,
              "it was cut without encoding and holds frames it never shows");
}

TEST(PictureCopyPlan, OnlyTheGopsAFreezeFallsInAreEncodedAgain) {
    Survey survey;
    survey.frames = 500;
    survey.rate_num = 25;
    for (int i = 0; i < 10; ++i)
        survey.gops.push_back({i * 50, 50});
    struct Case {
        const char* name;
        std::vector<Repeat> repeats;
        std::vector<GopWork> work;  // of the first three GOPs; the rest are copied
        std::int64_t encoded;
    };
    using enum GopWork;
    const std::vector<Case> cases = {
        {"none", {}, {Copy, Copy, Copy}, 0},
        {"inside the second", {{70, 10}}, {Copy, Encode, Copy}, 50},
        {"on a GOP's first frame", {{50, 10}}, {Copy, Encode, Copy}, 50},
        {"on a GOP's last frame: copied, then the repeats",
         {{99, 10}},
         {Copy, CopyThenRepeat, Copy},
         0},
        {"two in one GOP", {{110, 5}, {120, 5}}, {Copy, Copy, Encode}, 50},
        {"at the last frame and inside the same GOP", {{99, 3}, {60, 2}}, {Copy, Encode, Copy}, 50},
        {"at 0", {{0, 25}}, {Encode, Copy, Copy}, 50},
        {"past the end: the last frame repeated", {{900, 25}}, {Copy, Copy, Copy}, 0},
        {"no copies: nothing", {{70, 0}}, {Copy, Copy, Copy}, 0},
    };
    for (const auto& c : cases) {
        const CopyPlan plan = plan_copy(survey, c.repeats);
        ASSERT_FALSE(plan.refusal) << c.name << ": " << *plan.refusal;
        EXPECT_EQ(std::vector<GopWork>(plan.work.begin(), plan.work.begin() + 3), c.work) << c.name;
        EXPECT_EQ(plan.encoded_input_frames, c.encoded) << c.name;
        std::int64_t copies = 0;
        for (const auto& repeat : c.repeats)
            copies += repeat.copies;
        EXPECT_EQ(plan.output_frames, 500 + copies) << c.name;
    }
    EXPECT_EQ(plan_copy(survey, {{900, 25}}).work.back(), CopyThenRepeat);
    EXPECT_EQ(plan_copy(survey, {{900, 25}}).repeats, (std::vector<Repeat>{{499, 25}}));

    // A recording with one key frame in a minute: each freeze would encode most of it.
    Survey long_gops = survey;
    long_gops.gops = {{0, 300}, {300, 200}};
    EXPECT_FALSE(plan_copy(long_gops, {{310, 5}}).refusal) << "8 s: within the bound";
    long_gops.gops = {{0, 260}, {260, 240}};
    EXPECT_EQ(plan_copy(long_gops, {{10, 5}}).refusal,
              "it has 10.4 s between two key frames (IDR frames) where a freeze falls, at 0.0 s");
    EXPECT_EQ(plan_copy(survey, {{10, 1}, {60, 1}, {110, 1}, {160, 1}, {210, 1}, {260, 1}}).refusal,
              "more than half of its frames would be encoded again anyway");
}

// What a written picture is, frame by frame, against the input with the same repeats made by
// ffmpeg's own loop filter (start=S repeats the frame before S): "inf" where the two decode
// identically, else the PSNR in dB.
std::vector<std::string> psnr_against_input(const fs::path& picture, const fs::path& input,
                                            std::vector<Repeat> repeats) {
    std::sort(repeats.begin(), repeats.end(),
              [](const Repeat& a, const Repeat& b) { return a.after < b.after; });
    std::string loops = "setpts=N/(25*TB)";
    std::int64_t inserted = 0;
    for (const auto& repeat : repeats) {
        loops += fmt::format(",loop=loop={}:size=1:start={}", repeat.copies,
                             repeat.after + inserted + 1);
        inserted += repeat.copies;
    }
    test::TempDir folder;
    const fs::path stats = folder / "psnr.txt";
    const auto run = test::run_program(
        {"ffmpeg", "-v", "error", "-i", picture.string(), "-i", input.string(), "-filter_complex",
         fmt::format(
             "[0:v]setpts=N/(25*TB)[a];[1:v]{},setpts=N/(25*TB)[b];[a][b]psnr=stats_file={}", loops,
             stats.string()),
         "-f", "null", "-"},
        300);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> values;
    std::istringstream lines(test::read_file(stats));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("psnr_avg:");
        if (at != std::string::npos)
            values.push_back(line.substr(at + 9, line.find(' ', at) - at - 9));
    }
    return values;
}

class PictureCopyTest : public ::testing::Test {
  protected:
    // Writes the picture of input with the repeats; returns what was written.
    Written copy(const fs::path& input, const std::vector<Repeat>& repeats,
                 const fs::path& picture) {
        survey = survey_input(input);
        EXPECT_FALSE(survey.refusal) << *survey.refusal;
        plan = plan_copy(survey, repeats);
        EXPECT_FALSE(plan.refusal) << *plan.refusal;
        return write_picture(input, survey, plan, picture, nullptr, nullptr);
    }

    // Each frame's place in presentation order, the input's packets in decode order.
    std::vector<std::int64_t> places_in_decode_order(const fs::path& input) const {
        const auto probe =
            test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "packet=pts", "-of", "csv=p=0", input.string()});
        EXPECT_EQ(probe.status, 0) << probe.err;
        std::vector<std::int64_t> places;
        std::istringstream lines(probe.out);
        for (std::int64_t pts = 0; lines >> pts;)
            places.push_back((pts - survey.first_pts) / survey.frame_ticks);
        return places;
    }

    // How many leading frames of a GOP encoded again can be copied: those before its first
    // freeze that its first packets, in decode order, are exactly.
    std::int64_t copyable_lead(const Gop& gop, const std::vector<std::int64_t>& places,
                               std::int64_t first_freeze_after) const {
        std::int64_t read = 0;
        std::int64_t last_shown = -1;
        std::int64_t lead = 0;
        for (std::int64_t place : places) {
            if (place < gop.first_frame || place >= gop.first_frame + gop.frames)
                continue;
            ++read;
            last_shown = std::max(last_shown, place - gop.first_frame);
            if (last_shown > first_freeze_after - gop.first_frame)
                break;
            if (last_shown == read - 1)
                lead = read;
        }
        return lead;
    }

    // Which input frames are copied as coded.
    std::vector<bool> copied_frames(const fs::path& input) const {
        const auto places = places_in_decode_order(input);
        std::vector<bool> copied;
        std::size_t next = 0;
        for (std::size_t g = 0; g < survey.gops.size(); ++g) {
            const Gop& gop = survey.gops[g];
            const std::int64_t lead = plan.work[g] != GopWork::Encode
                                          ? gop.frames
                                          : copyable_lead(gop, places, plan.repeats[next].after);
            for (std::int64_t f = 0; f < gop.frames; ++f)
                copied.push_back(f < lead);
            while (next < plan.repeats.size() &&
                   plan.repeats[next].after < gop.first_frame + gop.frames)
                ++next;
        }
        return copied;
    }

    // The output positions of the frames copied as coded.
    std::vector<bool> copied_positions(const std::vector<bool>& frames) const {
        std::vector<bool> copied;
        std::size_t next = 0;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            copied.push_back(frames[f]);
            while (next < plan.repeats.size() &&
                   plan.repeats[next].after == static_cast<std::int64_t>(f)) {
                copied.insert(copied.end(), plan.repeats[next].copies, false);
                ++next;
            }
        }
        return copied;
    }

    // The frozen frames that need no encoding: all but the first of each freeze on a copied
    // frame, which is encoded once as the picture the rest refer to.
    std::int64_t repeatable_by_reference(const std::vector<bool>& frames) const {
        std::int64_t count = 0;
        for (const Repeat& repeat : plan.repeats)
            count += repeat.copies - (frames[static_cast<std::size_t>(repeat.after)] ? 1 : 0);
        return count;
    }

    test::TempDir dir;
    Survey survey;
    CopyPlan plan;
};

TEST_F(PictureCopyTest, CopiedFramesAreTheInputsAndEveryDecoderReadsTheWhole) {
    struct Case {
        const char* name;
        int gop_frames;
        std::vector<Repeat> repeats;
        const char* container = ".mp4";
        std::vector<std::string> coding = {};  // more of the input's coding
    };
    const std::vector<Case> cases = {
        {"2 s GOPs",
         50,
         {{0, 30},      // at the very start
          {77, 25},     // inside a GOP
          {150, 13},    // on a GOP's first frame
          {249, 40},    // on a GOP's last frame: copied, then the repeats
          {310, 7},     // two in one GOP
          {330, 9},     //
          {499, 20}}},  // at the end
        {"5 s GOPs", 125, {{124, 10}, {130, 50}, {499, 12}}},
        // Matroska records no decode times, which the copy writes itself.
        {"2 s GOPs from Matroska", 50, {{20, 10}, {99, 5}}, ".mkv"},
        // Without B-frames the encoder counts picture order by frame numbers.
        {"2 s GOPs without B-frames", 50, {{20, 10}, {99, 5}, {260, 8}}, ".mp4", {"-bf", "0"}},
        {"2 s GOPs in the Main profile", 50, {{77, 25}, {249, 40}}, ".mp4", {"-profile:v", "main"}},
    };
    int made = 0;
    for (const auto& c : cases) {
        const fs::path input = recording(dir.path(), fmt::format("in{}{}", ++made, c.container),
                                         c.gop_frames, 20, c.coding);
        const fs::path picture = dir / "picture.mp4";
        const Written written = copy(input, c.repeats, picture);
        std::int64_t copies = 0;
        for (const auto& repeat : c.repeats)
            copies += repeat.copies;
        EXPECT_EQ(written.frames, 500 + copies) << c.name;

        const auto psnr = psnr_against_input(picture, input, c.repeats);
        ASSERT_EQ(static_cast<std::int64_t>(psnr.size()), 500 + copies) << c.name;
        const auto frames = copied_frames(input);
        const auto copied = copied_positions(frames);
        ASSERT_EQ(copied.size(), psnr.size()) << c.name;
        std::int64_t identical = 0;
        for (std::size_t i = 0; i < psnr.size(); ++i) {
            if (copied[i]) {
                EXPECT_EQ(psnr[i], "inf") << c.name << ": copied frame at " << i;
            } else {
                EXPECT_GT(std::stod(psnr[i] == "inf" ? "99" : psnr[i]), 40.0)
                    << c.name << ": encoded frame at " << i;
            }
            identical += psnr[i] == "inf";
        }
        EXPECT_EQ(written.copied, std::count(copied.begin(), copied.end(), true)) << c.name;
        EXPECT_EQ(written.repeated_by_reference, repeatable_by_reference(frames)) << c.name;
        EXPECT_GE(identical, written.copied) << c.name;

        // ffmpeg stops at the first decoding error; GStreamer's own demuxer and parser read
        // the sample description and its two parameter-set pairs in their own way.
        const auto strict = test::run_program(
            {"ffmpeg", "-v", "error", "-xerror", "-i", picture.string(), "-f", "null", "-"});
        EXPECT_EQ(strict.status, 0) << c.name << ": " << strict.err;
        EXPECT_EQ(strict.err, "") << c.name;
        const fs::path raw = dir / "gstreamer.yuv";
        const auto gst = test::run_program(
            {"gst-launch-1.0", "-q", "filesrc", "location=" + picture.string(), "!", "qtdemux", "!",
             "h264parse", "!", "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=I420",
             "!", "filesink", "location=" + raw.string()},
            300);
        EXPECT_EQ(gst.status, 0) << c.name << ": " << gst.out << gst.err;
        EXPECT_THAT(gst.out + gst.err, ::testing::Not(HasSubstr("ERROR"))) << c.name;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(raw)),
                  (500 + copies) * WIDTH * HEIGHT * 3 / 2)
            << c.name << ": GStreamer's frame count";
    }
}

TEST_F(PictureCopyTest, AStopBetweenPacketsEndsTheWorkAndSaysSo) {
    const fs::path input = recording(dir.path(), "in.mp4", 50, 8);
    survey = survey_input(input);
    plan = plan_copy(survey, {{60, 5}});
    int asked = 0;
    EXPECT_THAT(test::error_message<RuntimeFailure>([&] {
                    write_picture(input, survey, plan, dir / "picture.mp4", nullptr,
                                  [&asked] { return ++asked > 2; });
                }),
                HasSubstr("stopped"));
}

// The whole extended video, sound and all, played and sought in a browser. Input frame n is
// grey of video level 16 + 3n, so the grey at the centre of what the browser shows says which
// frame it is.
TEST(PictureCopyInBrowser, ChromiumPlaysItToTheEndAndEachSeekLandsOnItsFrame) {
    test::TempDir dir;
    const fs::path input = dir / "counted.mp4";
    test::generated_video(input,
                          "nullsrc=size=160x120:rate=10:duration=8,geq=lum='16+3*N':cb=128:cr=128",
                          "sine=frequency=440:sample_rate=48000:duration=8",
                          {"-g", "10", "-keyint_min", "10", "-bf", "3"});
    // 1.55 s: frame 15 is held for 10 frames, its GOP encoded again; 3.0 s: frame 29, the last
    // of its GOP, held for 7, the GOP copied.
    std::vector<mixer::Clip> clips;
    for (const auto& [at_ms, length_ms] : {std::pair{1550, 1000}, std::pair{3000, 700}}) {
        const fs::path wav = dir / fmt::format("tone{}.wav", at_ms);
        const auto tone = test::run_program(
            {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
             fmt::format("sine=frequency=660:sample_rate=48000:duration={}", length_ms / 1000.0),
             "-y", wav.string()});
        ASSERT_EQ(tone.status, 0) << tone.err;
        const mixer::Json entry{
            {"gap_start_ms", at_ms}, {"gap_end_ms", at_ms + 4000}, {"timestamp_ms", at_ms}};
        clips.push_back({orchestrator::describe(entry),
                         tts::TTSResult{wav.string(), length_ms, "Text.", false}});
    }
    std::vector<std::string> log;
    const fs::path video = dir / "counted_extended.mp4";
    extended_video::assemble_extended_video(
        input.string(), clips, video, [&log](const std::string& line) { log.push_back(line); });
    ASSERT_THAT(log, ::testing::Contains(HasSubstr("frames copied as they were coded")));

    std::vector<int> shown;  // input frame at each output position
    for (int n = 0; n < 80; ++n) {
        shown.push_back(n);
        shown.insert(shown.end(), n == 15 ? 10 : n == 29 ? 7 : 0, n);
    }
    // Into a copied GOP, the encoded one, the held frames of each hold, after both.
    const std::vector<int> positions = {5, 12, 20, 30, 43, 50, 90};
    std::vector<double> seeks;
    for (int position : positions)
        seeks.push_back((position + 0.5) / 10.0);
    const auto report = test::browser_video_report(video, seeks);
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["can_play"], "probably");
    EXPECT_EQ(report["ended"], true) << "played to the end";
    EXPECT_NEAR(report["duration"].get<double>(), 9.7, 0.05);
    EXPECT_EQ(report["played"]["corrupted"], 0) << report.dump();
    EXPECT_EQ(report["quality"]["corrupted"], 0) << report.dump();
    ASSERT_EQ(report["seeks"].size(), positions.size()) << report.dump();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const int grey = report["seeks"][i]["grey"].get<int>();
        EXPECT_EQ(std::lround(grey * 219.0 / 255.0 / 3.0),
                  shown[static_cast<std::size_t>(positions[i])])
            << "seek to " << seeks[i] << " s showed grey " << grey;
    }
}

}  // namespace
}  // namespace elvora::picture_copy
