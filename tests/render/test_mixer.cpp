// The standard mix: placement tables, level matching and ducking on synthetic tracks, padding
// and the duration check, and the two deliverables from a real soundtrack and real speech.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "render/mixer.hpp"
#include "render/script_export.hpp"
#include "support/in_memory_mix.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::mixer {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// Builds a clip that carries its pause and frame time, so the planner decides where it goes. The
// empty default wav path is enough for tests that only plan; tests that mix sound pass a real
// file.
Clip clip_of(std::int64_t gap_start, std::int64_t gap_end, std::int64_t frame_time,
             std::int64_t duration_ms, const std::string& text = "A description.",
             const std::string& wav = "") {
    Json entry{{"gap_start_ms", gap_start},
               {"gap_end_ms", gap_end},
               {"timestamp_ms", frame_time},
               {"standard_description", text}};
    return {orchestrator::describe(entry), tts::TTSResult{wav, duration_ms, text, false}};
}

// Makes interleaved 16-bit samples at 48 kHz, 48 frames per millisecond. 1000 ms in stereo gives
// 1000 × 48 × 2 = 96 000 samples, or 192 000 bytes. A constant level makes gains and sums readable
// from a single sample.
audio::AudioTrack constant(std::int64_t value, std::int64_t ms, int channels = 1) {
    audio::AudioTrack track{channels, 48000, 2, {}};
    const std::int64_t count = ms * 48 * channels;
    for (std::int64_t i = 0; i < count; ++i) {
        // Low byte first, the order sample() reads back; the masks keep the two's complement bits
        // of a negative value.
        track.bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        track.bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
    return track;
}

// Takes a frame index, not a time, so callers multiply milliseconds by 48. There is no bounds
// check: the frame must lie inside the track, whose last frame is its length in frames minus one.
std::int64_t sample(const audio::AudioTrack& track, std::int64_t frame, int channel = 0) {
    const std::size_t at = static_cast<std::size_t>(frame) * track.frame_width() +
                           static_cast<std::size_t>(channel) * 2;
    // The two bytes join into an int, and the cast to 16 bits brings the sign back: FF FF reads as
    // 65535 and becomes -1.
    return static_cast<std::int16_t>(track.bytes[at] | (track.bytes[at + 1] << 8));
}

class MixerTest : public ::testing::Test {
  protected:
    std::string clip_file(std::int64_t value, std::int64_t ms, const std::string& name) {
        const fs::path path = dir / name;
        audio::write_wav(constant(value, ms), path);
        return path.string();
    }
    // Sets the position directly and bypasses the planner, so the overlay tests depend on levels
    // and ducking alone. The entry has no pause times because the position is already decided.
    Placement placed(std::int64_t position, const std::string& wav, std::int64_t ms,
                     bool duck = false) {
        Json entry{{"standard_description", "Text."}, {"duck_audio", duck}};
        return {orchestrator::describe(entry), tts::TTSResult{wav, ms, "Text.", false}, position};
    }
    test::SettingsGuard settings;
    test::TempDir dir;
    // Collects the messages of all calls in one test that are given record, and is not cleared
    // between them. Checks on the whole list must therefore come before further recorded calls;
    // later ones look at the last message or search for one.
    std::vector<std::string> log;
    ProgressCallback record = [this](const std::string& m) { log.push_back(m); };
};

// The start is the frame time, moved back to the latest start that still leaves the buffer, but
// never before the pause. For 2500 ms the latest start is 14000 - 300 - 2500 = 11200, so a frame
// at 12000 moves back to 11200 and one at 9000 moves up to 10000. For 5000 ms it would be 8700,
// before the pause, so the pause start wins.
TEST_F(MixerTest, PlacementInsideThePauseWithTheBuffer) {
    struct Case {
        std::int64_t frame_time;
        std::int64_t duration;
        std::int64_t position;
    };
    // A pause from 10.0 s to 14.0 s and the default 300 ms buffer.
    for (const auto& c : std::vector<Case>{{9000, 2500, 10000},
                                           {10500, 2500, 10500},
                                           {12000, 2500, 11200},
                                           {12000, 5000, 10000},  // runs past the pause
                                           {14500, 1000, 12700}}) {
        auto placements =
            plan_standard_placements({clip_of(10000, 14000, c.frame_time, c.duration)});
        // Stops the test here if the plan is empty, since the next line indexes the first
        // placement.
        ASSERT_EQ(placements.size(), 1u);
        EXPECT_EQ(placements[0].position_ms, c.position) << c.frame_time << " " << c.duration;
    }
}

TEST_F(MixerTest, OverlapsAreSkippedBlankTextsIgnoredAndOrderIsByPauseStart) {
    // The clips are given out of order on purpose. After sorting, the first occupies 0 to 3000 ms,
    // so the one at 1000 is dropped while the one at exactly 3000 is kept: touching is not
    // overlapping.
    auto placements = plan_standard_placements(
        {clip_of(20000, 30000, 20000, 1000, "Third."), clip_of(0, 10000, 0, 3000, "First."),
         clip_of(1000, 10000, 1000, 1000, "Overlaps the first."),
         clip_of(3000, 10000, 3000, 1000, "Starts where the first ends."),
         clip_of(5000, 10000, 5000, 1000, "  \n ")},
        record);
    ASSERT_EQ(placements.size(), 3u);
    EXPECT_EQ(placements[0].position_ms, 0);
    EXPECT_EQ(placements[1].position_ms, 3000);
    EXPECT_EQ(placements[2].position_ms, 20000);
    // Comparing the whole log also shows that the blank text is dropped without a message; only
    // the overlap is reported.
    EXPECT_EQ(log, (std::vector<std::string>{"  Skipped description at 1000ms: "
                                             "overlap-with-previous (previous ends at 3000ms)"}));
    // Absent pause end and frame time fall back to the pause start.
    Json bare{{"gap_start_ms", 700}, {"standard_description", "Alone."}};
    EXPECT_EQ(plan_standard_placements(
                  {{orchestrator::describe(bare), tts::TTSResult{"", 400, "Alone.", false}}})[0]
                  .position_ms,
              700);
}

TEST_F(MixerTest, AClipPlacedAtOrPastTheInputsEndIsSkippedAndSaidSo) {
    // The input ends at 12 000 ms: a clip that would only start at or after it would never be
    // heard.
    const std::vector<Clip> clips = {clip_of(9000, 11500, 9000, 1500, "Before the end."),
                                     clip_of(12000, 20000, 12000, 1000, "At the end."),
                                     clip_of(15000, 20000, 15000, 1000, "Past the end.")};
    // The end itself is excluded: a start of 12000 in a 12 000 ms input is already too late. The
    // first clip starts at 9000 and ends at 10500, well inside.
    const auto placements = plan_standard_placements(clips, record, 12000);
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_EQ(placements[0].tts.description_text, "Before the end.");
    EXPECT_EQ(log, (std::vector<std::string>{
                       "  Skipped description at 12000ms: past-the-end (the input ends at 12000ms)",
                       "  Skipped description at 15000ms: past-the-end (the input ends at 12000ms)"}));
    // The description track and the descriptions-only track follow the same plan.
    const auto cues = script_export::cues(clips, {}, 12000);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].start_ms, 9000);
    EXPECT_EQ(script_export::heard(clips, {}, 12000).size(), 1u);
    // Without an input length there is no end to compare with, so all three clips are kept.
    EXPECT_EQ(script_export::cues(clips, {}).size(), 3u);
    // One that starts before the end and runs across it is kept (the mix cuts it there).
    EXPECT_EQ(plan_standard_placements({clip_of(10000, 11500, 10000, 3000, "Across the end.")},
                                       record, 12000)
                  .size(),
              1u);
}

TEST_F(MixerTest, ClipLevelFollowsItsNeighbourhood) {
    struct Case {
        std::int64_t neighbourhood_sample;  // constant original
        std::int64_t clip_sample;           // the constant clip of 3277 once its level is set
    };
    // A constant clip matched to a constant neighbourhood lands 0.9 (-0.915 dB) below its
    // level: 0.9 × 1036 = 932.4, rounded down (a gain of -10.92 dB on 3277). 18 (about
    // -65 dBFS) and digital silence are below -60 dBFS: the clip is left as it is.
    for (const auto& c : std::vector<Case>{{1036, 932}, {18, 3277}, {0, 3277}}) {
        // Twenty seconds with the clip at 10 s leaves plenty of original on both sides, so the
        // measured neighbourhood has one constant level.
        const auto original = constant(c.neighbourhood_sample, 20000);
        const std::string wav = clip_file(3277, 1000, "clip.wav");  // about -20 dBFS
        auto mixed = _overlay_clips(original, {placed(10000, wav, 1000)}, record);
        // The mix is a plain sum of original and levelled clip: 1036 + 932 = 1968 in the first
        // case, 18 + 3277 = 3295 in the second.
        EXPECT_EQ(sample(mixed, 10000 * 48), c.neighbourhood_sample + c.clip_sample)
            << c.neighbourhood_sample;
        // The frames just before the clip and just after its last one must be untouched: it covers
        // frames 480 000 up to, but not including, 528 000.
        EXPECT_EQ(sample(mixed, 10000 * 48 - 1), c.neighbourhood_sample);
        EXPECT_EQ(sample(mixed, 11000 * 48), c.neighbourhood_sample);
    }
    EXPECT_THAT(log, Contains("  Overlaid description at 10000ms (1000ms clip)"));

    // A second clip 2 s after the first is matched to the quiet original around it (below
    // -60 dBFS: left as it is), not to the loud clip mixed in just before it; the same when
    // the mix is done in place.
    const auto quiet = constant(18, 20000);
    const std::string loud = clip_file(3277, 1000, "loud.wav");
    const std::vector<Placement> both = {placed(10000, loud, 1000), placed(12000, loud, 1000)};
    auto copy = _overlay_clips(quiet, both);
    // The in-place version changes the track it is given, so it works on its own copy and quiet
    // stays intact for the check below.
    auto in_place = quiet;
    oracle::overlay_clips_in_place(in_place, both);
    // Had the level been measured on the mix, the first clip at 10 to 11 s would have lifted the
    // neighbourhood above -60 dBFS and the second clip would have been given a gain.
    EXPECT_EQ(sample(copy, 12000 * 48), 18 + 3277);
    EXPECT_TRUE(copy.bytes == in_place.bytes);
    EXPECT_EQ(sample(quiet, 12000 * 48), 18) << "the copy leaves the original alone";
}

TEST_F(MixerTest, MonoClipSoundsInBothChannelsAndIsCutAtTheEnd) {
    // A silent original means no gain is applied, so the clip's 500 must come through exactly.
    const auto original = constant(0, 2000, 2);
    const std::string wav = clip_file(500, 1000, "clip.wav");
    auto mixed = _overlay_clips(original, {placed(1500, wav, 1000)});
    // The clip would run from 1500 to 2500 ms, but the track ends at 2000. The mix keeps the
    // original's length, and the clip's last 500 ms are dropped.
    EXPECT_EQ(mixed.bytes.size(), original.bytes.size());
    EXPECT_EQ(sample(mixed, 1500 * 48, 0), 500);
    EXPECT_EQ(sample(mixed, 1500 * 48, 1), 500);
    EXPECT_EQ(sample(mixed, 2000 * 48 - 1, 1), 500);
}

TEST_F(MixerTest, DuckingLowersTheOriginalExactlyOverTheClip) {
    const auto original = constant(10000, 3000);
    const std::string wav = clip_file(0, 1000, "quiet.wav");  // digital silence: no gain
    // The clip is silent and adds nothing, so each sample read below is the original alone, with
    // or without ducking.
    auto mixed = _overlay_clips(original, {placed(1000, wav, 1000, true)});
    EXPECT_EQ(sample(mixed, 1000 * 48 - 1), 10000);
    // 10000 becomes 2511, a drop of about 12 dB: 10000 × 0.25119 = 2511.9, with the fraction
    // dropped. The full drop holds from the clip's first frame to its last, with no fade at either
    // edge.
    EXPECT_EQ(sample(mixed, 1000 * 48), 2511);
    EXPECT_EQ(sample(mixed, 2000 * 48 - 1), 2511);
    EXPECT_EQ(sample(mixed, 2000 * 48), 10000);
    // Without the flag the original is not lowered.
    auto plain = _overlay_clips(original, {placed(1000, wav, 1000, false)});
    EXPECT_EQ(plain.bytes, original.bytes);
}

TEST_F(MixerTest, PaddingOnlyBeyondTheTolerance) {
    auto padded = _pad_to_duration(constant(5, 7000, 2), 10000, record);
    EXPECT_EQ(audio::length_ms(padded), 10000);
    EXPECT_EQ(padded.channels, 2);
    EXPECT_EQ(sample(padded, 7000 * 48), 0);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "  Audio track is 3000ms shorter than the video; padding with silence"}));
    // A shortfall of 80 ms is left alone, and the next line shows that a track longer than the
    // target is not trimmed.
    EXPECT_EQ(audio::length_ms(_pad_to_duration(constant(5, 9920), 10000)), 9920);
    EXPECT_EQ(audio::length_ms(_pad_to_duration(constant(5, 11000), 10000)), 11000);
}

TEST_F(MixerTest, DurationCheckAllowsTheToleranceAndNoMore) {
    const fs::path wav = dir / "second.wav";
    audio::write_wav(constant(0, 1000), wav);
    // A drift equal to the tolerance passes; one millisecond more, at 1101, throws.
    _verify_duration(wav, 1100, record);
    EXPECT_EQ(log.back(), "Duration verified: 1000ms (drift: 100ms, tolerance: 100ms)");
    EXPECT_EQ(test::error_message<RuntimeFailure>([&] { _verify_duration(wav, 1101); }),
              "Output duration drift (101ms) exceeds tolerance (100ms). Expected 1101ms, got "
              "1000ms.");
}

// Returns one hash per decoded picture, in order, so two videos compare equal when their frames
// match even if the container or timing differs.
std::string picture_md5s(const fs::path& video) {
    auto run = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-map",
                                  "0:v", "-f", "framemd5", "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string hashes;
    for (const auto& line : split_lines(run.out)) {
        // Lines starting with # are the framemd5 header, which can differ between containers. Of
        // the others just the last column, the hash, is kept, leaving out timestamps and
        // durations.
        if (!line.starts_with("#"))
            hashes += line.substr(line.rfind(',') + 1) + "\n";
    }
    return hashes;
}

TEST_F(MixerTest, TheStandardVideoAndMp3FromARealSoundtrackAndRealSpeech) {
    // speech.mkv: 12 s with pauses from 2.0 to 4.5 s and from 8.0 to 9.0 s.
    const auto input = test::media("speech.mkv");
    auto spoken = tts::synthesize("Vote board.", dir.path(), "vote.wav");
    // Speech shorter than 2 s starting at 2000 ends before 4000, inside the pause that runs to
    // 4500; otherwise the loudness check below would also measure the original speech.
    ASSERT_LT(spoken.duration_ms, 2000);
    auto clip = clip_of(2000, 4500, 2000, spoken.duration_ms, "Vote board.", spoken.wav_path);
    // A directory of its own, because dir already holds vote.wav and the listing below must show
    // what the mix leaves behind and nothing else.
    test::TempDir tracks;
    auto track = mix_standard_track(input.string(), {clip}, tracks.path(), record, 12000);
    ASSERT_TRUE(track.has_value());
    const auto mixed = audio::read_wav(*track);
    EXPECT_EQ(mixed.sample_rate, 48000);
    EXPECT_THAT(log, Contains(HasSubstr("  Overlaid description at 2000ms")));
    // The speech is in the pause, which was silent before.
    EXPECT_GT(audio::dbfs(audio::slice(mixed, 2000, 2000 + spoken.duration_ms)), -40);
    EXPECT_EQ(test::listing(tracks.path()), std::vector<std::string>{"standard_audio.wav"})
        << "the decoded soundtrack is removed once mixed";

    const fs::path video = dir / "talk_standard.mkv";
    // Passing the finished track lets the video be written from it without mixing again.
    mix_standard(input.string(), {clip}, video, 12000, record, track);
    EXPECT_EQ(picture_md5s(video), picture_md5s(input)) << "the picture is copied bit for bit";
    EXPECT_THAT(log.back(), HasSubstr("Duration verified: "));

    const fs::path mp3 = dir / "talk_standard.mp3";
    mix_standard_audio(input.string(), {clip}, mp3, 12000, record);  // mixes again itself
    EXPECT_THAT(log.back(), HasSubstr("Duration verified: "));
    EXPECT_GT(fs::file_size(mp3), 10000u);

    // A soundtrack shorter than the video is padded with silence to the video's length.
    test::TempDir longer;
    const auto padded = mix_standard_track(input.string(), {clip}, longer.path(), record, 15000);
    ASSERT_TRUE(padded.has_value());
    EXPECT_THAT(log, Contains(HasSubstr("ms shorter than the video; padding with silence")));
    const auto padded_track = audio::read_wav(*padded);
    EXPECT_NEAR(static_cast<double>(audio::length_ms(padded_track)), 15000.0, 1.0);
    // This form of std::equal reads as many bytes from the padded track as the mix holds, so it
    // relies on the padded track being at least as long, which the length check above covers.
    EXPECT_TRUE(std::equal(mixed.bytes.begin(), mixed.bytes.end(), padded_track.bytes.begin()))
        << "the padding only follows the mix";
    mix_standard_audio(input.string(), {clip}, dir / "padded.mp3", 15000, record, padded);
    EXPECT_THAT(log.back(), HasSubstr("Duration verified: "));
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
}

TEST_F(MixerTest, AnInputWithoutSoundtrackFailsAndWritesNothing) {
    const fs::path out = dir / "out.mp4";
    auto clip = clip_of(0, 1000, 0, 100);
    EXPECT_THROW(mix_standard(test::media("ntsc.mp4").string(), {clip}, out, 1000), ProcessFailure);
    EXPECT_FALSE(fs::exists(out));
    // Nothing to mix: nothing written, and said so.
    mix_standard(test::media("ntsc.mp4").string(), {clip_of(0, 1000, 0, 100, " ")}, out, 1000,
                 record);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(log.back(), "No valid standard descriptions to mix.");
}

TEST_F(MixerTest, AForcedStopDuringEitherWriteLeavesNoFileAndNoProgram) {
    // A stand-in ffmpeg that hangs on the step named by its argument, the real one otherwise.
    const auto input = test::media("speech.mkv");
    auto spoken = tts::synthesize("Vote.", dir.path(), "vote.wav");
    auto clip = clip_of(2000, 4500, 2000, spoken.duration_ms, "Vote.", spoken.wav_path);
    test::TempDir tracks;
    auto track = mix_standard_track(input.string(), {clip}, tracks.path(), nullptr, 12000);
    ASSERT_TRUE(track.has_value());
    struct Case {
        std::string hangs_on;  // an argument of the step that hangs
        std::function<void(const fs::path&)> write;
    };
    const std::vector<Case> cases = {
        {"copy",
         [&](const fs::path& out) {
             mix_standard(input.string(), {clip}, out, 12000, nullptr, track);
         }},
        {"libmp3lame",
         [&](const fs::path& out) {
             mix_standard_audio(input.string(), {clip}, out, 12000, nullptr, track);
         }},
    };
    for (const auto& c : cases) {
        // Fresh directories for each case: a pid file left by the previous case would be taken for
        // the new process, and leftover output would spoil the listing.
        test::TempDir bin;
        test::TempDir out_dir;
        // exec replaces the shell without changing its process id, so the recorded pid is that of
        // the sleeping program itself. The real ffmpeg is called by its full path; a search
        // through the PATH would find this script again.
        test::write_script(bin / "ffmpeg", "for a in \"$@\"; do if [ \"$a\" = '" + c.hangs_on +
                                               "' ]; then " + test::shell_records_pid(bin / "pid") +
                                               "; exec sleep 60; fi; done\nexec /usr/bin/ffmpeg "
                                               "\"$@\"");
        test::PathGuard path(test::path_with(bin.path()));
        const fs::path out = out_dir / "talk_standard.out";
        // The async policy forces a separate thread. A deferred call would not start until get(),
        // and the wait for the pid would see no program.
        auto writing = std::async(std::launch::async, [&] { c.write(out); });
        const auto hung = test::recorded_pid(bin / "pid");
        ASSERT_TRUE(hung.has_value()) << c.hangs_on;
        // The script can record its pid before the tracker has listed the process. Stopping
        // everything in that gap could miss it and leave the writer waiting for the sleep to end.
        ASSERT_TRUE(test::wait_until_listed()) << c.hangs_on;
        subprocess_tracker::kill_all();
        // get() waits for the writer to finish and rethrows its exception here, so the checks
        // after it run once its cleanup is done.
        EXPECT_THROW(writing.get(), ProcessFailure) << c.hangs_on;
        // Signal 0 sends nothing and just tests whether the pid exists. An exited child that has
        // not been waited for would still count, so this also requires that it was reaped.
        EXPECT_NE(::kill(*hung, 0), 0) << c.hangs_on << " still runs";
        EXPECT_EQ(subprocess_tracker::active_count(), 0u);
        EXPECT_TRUE(test::listing(out_dir.path()).empty()) << c.hangs_on;
        // Temporary files must be gone as well as the output, so the shared workspace root is
        // checked too.
        EXPECT_TRUE(test::listing(workspace::app_workspace_root()).empty()) << c.hangs_on;
    }
}

}  // namespace
}  // namespace elvora::mixer
