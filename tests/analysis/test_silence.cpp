/*
 * Checks how pauses in a soundtrack are found and chosen, starting from plain text and ending with
 * real ffmpeg runs. The first tests turn silencedetect log text into gaps in milliseconds, and the
 * next pick one gap near a target time from hand-made lists. The later ones run detect_silences on
 * media files, then on a shell script that stands in for ffmpeg through PATH, so that the command,
 * the log and the exit status are set by the test. Settings, PATH and the working folder belong to
 * the whole process, so a test that changes one holds a guard object while it does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "analysis/soundtrack/silence.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::silence {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- The log parser ---------------------------------------------------------------------

struct ParseCase {
    const char* name;
    const char* log;
    // Start, end and duration in whole milliseconds. The duration is the log's own figure, not end
    // minus start: in the rounding case a gap from 2 to 4 has a duration of 1000.
    std::vector<SilentGap> gaps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on a
// failure instead of a dump of its bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class ParseLog : public ::testing::TestWithParam<ParseCase> {};

// Whole lists are compared, so an extra or missing gap fails the case just as a wrong number does.
TEST_P(ParseLog, YieldsTheGaps) {
    EXPECT_EQ(parse_silencedetect_log(GetParam().log), GetParam().gaps) << GetParam().name;
}

// Seconds become milliseconds with halves going to the even neighbour: 0.0025 s is 2.5 ms and
// gives 2, 0.0035 s is 3.5 ms and gives 4, and 3.4565 s is 3456.5 ms and gives 3456. A start waits
// for the next usable end, and any usable end uses it up, even one that yields no gap; that is why
// the end at 6 finds nothing after the rejected pair 5 and 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLog,
    ::testing::Values(
        ParseCase{"one silence",
                  "[silencedetect @ 0x55d] silence_start: 1.234\n"
                  "[silencedetect @ 0x55d] silence_end: 3.456 | silence_duration: 2.222\n",
                  {{1234, 3456, 2222}}},
        ParseCase{"second start replaces the first",
                  "silence_start: 1\nsilence_start: 2.5\n"
                  "silence_end: 4 | silence_duration: 1.5\n",
                  {{2500, 4000, 1500}}},
        ParseCase{"end before start adds nothing and clears the start",
                  "silence_start: 5\nsilence_end: 4 | silence_duration: 1\n"
                  "silence_end: 6 | silence_duration: 1\n",
                  {}},
        ParseCase{"a negative start is not matched",
                  "silence_start: -0.0123\nsilence_end: 0.5 | silence_duration: 0.51\n",
                  {}},
        ParseCase{"a silence still open at the end",
                  "silence_start: 1\nsilence_end: 2 | silence_duration: 1\nsilence_start: 9\n",
                  {{1000, 2000, 1000}}},
        ParseCase{"an end without a start", "silence_end: 2 | silence_duration: 1\n", {}},
        ParseCase{"halves round to the even neighbour",
                  "silence_start: 0.0025\nsilence_end: 0.0035 | silence_duration: 1.0005\n"
                  "silence_start: 2.0025\nsilence_end: 3.4565 | silence_duration: 1.2345\n",
                  {{2, 4, 1000}, {2002, 3456, 1234}}},
        ParseCase{"blanks and progress text around the numbers",
                  "frame=  10 time=00:00:01\r[silencedetect @ 0x1] silence_start:7\r\n"
                  "size=N/A\r[silencedetect @ 0x1] silence_end:9.5|silence_duration:   2.5\n",
                  {{7000, 9500, 2500}}},
        ParseCase{"a number that is not one is ignored",
                  "silence_start: 1.2.3\nsilence_end: 4 | silence_duration: 1\n"
                  "silence_start: .\n",
                  {}},
        ParseCase{"a start on the same line as an end counts as a start",
                  "silence_start: 1\nsilence_end: 2 | silence_duration: 1 silence_start: 3\n"
                  "silence_end: 4 | silence_duration: 1\n",
                  {{3000, 4000, 1000}}},
        ParseCase{"an end line without its duration is ignored",
                  "silence_start: 1\nsilence_end: 2\nsilence_end: 3 | silence_duration: 2\n",
                  {{1000, 3000, 2000}}},
        ParseCase{"nothing to match", "Input #0, wav\nStream mapping:\n", {}},
        ParseCase{"empty log", "", {}}),
    [](const auto& param_info) {
        // GoogleTest accepts only letters, digits and underscores in these names and needs them
        // unique, so "one silence" becomes one_silence. Two case names that differ only in
        // punctuation would collide.
        std::string name;
        for (char c : std::string(param_info.param.name))
            name += std::isalnum(c) ? c : '_';
        return name;
    });

// Whole numbers lose their decimals, so -100.0 is written as -100. The command test further down
// compares this same text inside ffmpeg's arguments.
TEST(SilencedetectFilter, WritesNumbersInTheirShortestForm) {
    EXPECT_EQ(silencedetect_filter(-30, 0.4), "silencedetect=noise=-30dB:d=0.4");
    EXPECT_EQ(silencedetect_filter(-35.5, 1), "silencedetect=noise=-35.5dB:d=1");
    EXPECT_EQ(silencedetect_filter(-100.0, 0.25), "silencedetect=noise=-100dB:d=0.25");
}

// ---- find_nearest_gap -------------------------------------------------------------------

TEST(FindNearestGap, EmptyListGivesNothing) {
    EXPECT_FALSE(find_nearest_gap({}, 1000, 1000).has_value());
}

TEST(FindNearestGap, MinimumDependsOnTheModeUnlessGiven) {
    // A 1500 ms pause centred 1000 ms after the target.
    const std::vector<SilentGap> gaps = {{10250, 11750, 1500}};
    // At 1500 ms the pause is too short for the standard mode but long enough for the extended
    // one, and an unknown mode does not fall back to the standard minimum. A minimum passed as the
    // last argument overrides the mode and is inclusive: 1500 accepts the pause, 1501 does not.
    EXPECT_FALSE(find_nearest_gap(gaps, 10000, 1000, "standard").has_value());
    EXPECT_EQ(find_nearest_gap(gaps, 10000, 1000, "extended"), gaps[0]);
    EXPECT_EQ(find_nearest_gap(gaps, 10000, 1000, "something else"), gaps[0]);
    EXPECT_EQ(find_nearest_gap(gaps, 10000, 1000, "standard", 1500), gaps[0]);
    EXPECT_FALSE(find_nearest_gap(gaps, 10000, 1000, "extended", 1501).has_value());
}

TEST(FindNearestGap, WindowFollowsTheTimeOnScreen) {
    // A 2500 ms pause that starts 12000 ms after the target.
    const std::vector<SilentGap> gaps = {{22000, 24500, 2500}};
    struct Case {
        std::int64_t on_screen_ms;
        bool found;
    };
    // The times sit on both sides of the limits at 5000 and 30000. Only the longest window reaches
    // the start at 22000; the medium one ends at 10000 + 10000 = 20000, so 4999 and 5000 look
    // alike here and need the second list to tell them apart.
    for (const Case& c : {Case{4999, false}, Case{5000, false}, Case{20000, false},
                          Case{29999, false}, Case{30000, true}, Case{40000, true}}) {
        EXPECT_EQ(find_nearest_gap(gaps, 10000, c.on_screen_ms).has_value(), c.found)
            << c.on_screen_ms;
    }
    // The short window reaches 3000 ms after; the medium one 10000 ms.
    const std::vector<SilentGap> near = {{12500, 15000, 2500}};
    // From a target of 9000 the short window ends at 12000, before the gap's start at 12500, while
    // the medium one ends at 19000.
    EXPECT_FALSE(find_nearest_gap(near, 9000, 4999).has_value());
    EXPECT_TRUE(find_nearest_gap(near, 9000, 5000).has_value());
}

TEST(FindNearestGap, GapsThatTouchTheWindowCountAndTheWindowStartsAtZero) {
    // Target 1000: the window runs from 0 (not -2000) to 4000.
    EXPECT_TRUE(find_nearest_gap({{4000, 7000, 3000}}, 1000, 1000).has_value());
    // A duration of 2999 is still above the standard minimum, so it is the start one millisecond
    // past the window that rules this gap out.
    EXPECT_FALSE(find_nearest_gap({{4001, 7000, 2999}}, 1000, 1000).has_value());
    // The gap has no span at all, yet it passes the length check because its third field says
    // 2000. That leaves the window's lower edge as the thing tested.
    EXPECT_TRUE(find_nearest_gap({{0, 0, 2000}}, 1000, 1000).has_value());
    // Target 10000: the window starts at 7000; a gap ending exactly there counts.
    EXPECT_TRUE(find_nearest_gap({{4000, 7000, 3000}}, 10000, 1000).has_value());
    EXPECT_FALSE(find_nearest_gap({{4000, 6999, 2999}}, 10000, 1000).has_value());
}

TEST(FindNearestGap, NearestCentreWinsAndTiesGoToTheEarlierGap) {
    const std::vector<SilentGap> gaps = {
        {6000, 8000, 2000},    // centre 7000: 3000 before
        {11000, 13000, 2000},  // centre 12000: 2000 after
        {12500, 14500, 2000},  // centre 13500
    };
    // The centres lie 3000, 2000 and 3500 ms from the target, so the list's order does not decide
    // this one.
    EXPECT_EQ(find_nearest_gap(gaps, 10000, 10000), gaps[1]);
    // Both centres, 8000 and 12000, are 2000 ms from the target.
    const std::vector<SilentGap> tie = {{7000, 9000, 2000}, {11000, 13000, 2000}};
    EXPECT_EQ(find_nearest_gap(tie, 10000, 1000), tie[0]);
    // The centre is rounded down: (7000 + 9001) / 2 = 8000, distance 2000 like the later gap.
    const std::vector<SilentGap> odd = {{7000, 9001, 2001}, {11000, 13000, 2000}};
    EXPECT_EQ(find_nearest_gap(odd, 10000, 1000), odd[0]);
}

TEST(FindNearestGap, DurationIsTheDetectorsNotTheSpan) {
    // The span is 2001 ms but the detector said 1999: below the standard minimum.
    EXPECT_FALSE(find_nearest_gap({{10000, 12001, 1999}}, 10000, 1000).has_value());
}

TEST(FindNearestGap, ReadsTheWindowSettingsWhenCalled) {
    test::SettingsGuard guard;
    const std::vector<SilentGap> gaps = {{14000, 17000, 3000}};
    // The short window ends at 10000 + 3000 = 13000, before the gap at 14000. Raising the setting
    // to 4000 makes it end exactly at 14000, which counts. A minimum of 3001 then shuts out the
    // 3000 ms gap again. A value copied once at start-up would fail the second and third checks.
    EXPECT_FALSE(find_nearest_gap(gaps, 10000, 1000).has_value());
    config::SHORT_WINDOW_AFTER_MS = 4000;
    EXPECT_TRUE(find_nearest_gap(gaps, 10000, 1000).has_value());
    config::STANDARD_MIN_GAP_MS = 3001;
    EXPECT_FALSE(find_nearest_gap(gaps, 10000, 1000).has_value());
}

// ---- Running the detector on real media -------------------------------------------------

TEST(DetectSilences, FindsTheSilentStretchesOfARecording) {
    auto gaps = detect_silences(test::media("speech.mkv").string());
    // The size is asserted rather than expected, because the lines below index both gaps.
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_NEAR(gaps[0].start_ms, 2000, 30);
    EXPECT_NEAR(gaps[0].end_ms, 4500, 30);
    EXPECT_NEAR(gaps[0].duration_ms, 2500, 30);
    EXPECT_NEAR(gaps[1].start_ms, 8000, 30);
    EXPECT_NEAR(gaps[1].end_ms, 9000, 30);
}

TEST(DetectSilences, WorksThroughAnEncodedSoundtrack) {
    auto gaps = detect_silences(test::media("speech.mp4").string());
    ASSERT_EQ(gaps.size(), 2u);
    // Encoding can shift or blur the edges of a silence, so the tolerance is 80 ms here instead of
    // 30.
    EXPECT_NEAR(gaps[0].start_ms, 2000, 80);
    EXPECT_NEAR(gaps[1].end_ms, 9000, 80);
}

TEST(DetectSilences, UsesTheSettingsOfTheMomentAndExplicitArguments) {
    test::SettingsGuard guard;
    auto path = test::media("speech.mkv").string();
    // A minimum of 1.5 s keeps the silence of about 2.5 s and drops the one of about 1 s that
    // starts at 8000.
    config::SILENCE_MIN_DURATION_S = 1.5;
    auto gaps = detect_silences(path);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_NEAR(gaps[0].start_ms, 2000, 30);
    // A floor above the tone's level makes the whole file one silence.
    EXPECT_EQ(detect_silences(path, 0, 0.4).size(), 1u);
}

TEST(DetectSilences, AContinuousToneHasNoPause) {
    EXPECT_TRUE(detect_silences(test::media("tone.wav").string()).empty());
}

TEST(DetectSilences, InputsWithoutUsableAudioFailWithFfmpegsWords) {
    test::TempDir dir;
    test::write_file(dir / "notes.mp4", "these are not media");
    struct Case {
        std::string path;
        // Despite its name, this text is looked for anywhere in the message, not just at its end.
        std::string ending;
    };
    auto silent_video = test::media("square66.mp4").string();
    // The file is named as it was given, never by the file: URL handed to ffmpeg.
    struct WorkingFolder {
        // Taken when the object is built, before the folder changes. The object is declared after
        // dir and so is destroyed first, which takes the process out of the temporary folder
        // before dir goes.
        std::filesystem::path before = std::filesystem::current_path();
        ~WorkingFolder() { std::filesystem::current_path(before); }
    } restore;
    std::filesystem::current_path(dir.path());
    // The relative path needs the changed working folder. Its expected text starts with ": " so
    // that an absolute path which merely ends in /notes.mp4 would not match.
    for (const Case& c :
         {Case{(dir / "notes.mp4").string(),
               (dir / "notes.mp4").string() + ": Invalid data found when processing input"},
          Case{"notes.mp4", ": notes.mp4: Invalid data found when processing input"},
          Case{(dir / "missing.mp4").string(), "No such file or directory"},
          Case{silent_video, silent_video + " does not contain any audio stream"}}) {
        try {
            detect_silences(c.path);
            // FAIL returns from the test and does not throw, so the catch below sees only what
            // detect_silences threw. An exception of another type leaves the loop and fails the
            // test.
            FAIL() << c.path << " gave pauses";
        } catch (const RuntimeFailure& e) {
            EXPECT_THAT(e.what(), StartsWith("ffmpeg failed to process audio: "));
            EXPECT_THAT(e.what(), HasSubstr(c.ending));
            EXPECT_THAT(e.what(), Not(HasSubstr("file:")));
        }
    }
}

TEST(DetectSilences, ATimeOutPassesToTheCaller) {
    test::SettingsGuard guard;
    // With no base, the limit is just the part that grows with the media: 12 × 0.0001 = 0.0012 s.
    config::FFMPEG_TIMEOUT_BASE_SECONDS = 0;
    config::FFMPEG_TIMEOUT_FACTOR = 0.0001;  // 12 s of media: about a millisecond
    EXPECT_THROW(detect_silences(test::media("speech.mkv").string()), TimeoutError);
}

// A recording ffmpeg on PATH: writes its arguments and a fixed log, then waits when asked.
class FakeFfmpeg : public ::testing::Test {
  protected:
    // The script writes its arguments one per line and sends the log to stderr, where ffmpeg
    // writes its own. The log goes through a file so that its text needs no shell quoting. The
    // last parameter is shell code that runs once the log is out, and it decides whether the run
    // succeeds, fails or hangs.
    void install(const std::string& log, const std::string& then = "exit 0") {
        test::write_file(dir / "log.txt", log);
        test::write_script(dir / "ffmpeg", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                                               "'\ncat '" + (dir / "log.txt").string() + "' >&2\n" +
                                               then);
    }
    // Must stay above path, whose initializer uses it. Members are destroyed in reverse order, so
    // the PATH guard also ends before the folder does.
    test::TempDir dir;
    test::PathGuard path{test::path_with(dir.path())};
};

TEST_F(FakeFfmpeg, CommandIsExactlyTheGuardedFilterRun) {
    install(
        "Input #0, wav\n  Stream #0:0: Audio: pcm_s16le\nsilence_start: 1\n"
        "silence_end: 2 | silence_duration: 1\n");
    auto input = test::media("tone.wav").string();
    auto gaps = detect_silences(input);
    EXPECT_EQ(gaps, (std::vector<SilentGap>{{1000, 2000, 1000}}));
    // One argument per line makes this a check of their order and number as well. ffmpeg applies
    // options to the file that follows them, so the whitelist has to come before -i to govern the
    // input. The file: prefix keeps a colon in a path from being read as a protocol. The null
    // output decodes everything and writes no media.
    EXPECT_EQ(test::read_file(dir / "args"),
              "-format_whitelist\n" + std::string(media_tools::USER_INPUT_FORMATS) +
                  "\n-i\nfile:" + input + "\n-af\nsilencedetect=noise=-30dB:d=0.4\n-f\nnull\n-\n");
}

TEST_F(FakeFfmpeg, GapsAreSortedByStart) {
    install(
        "Input #0\n  Stream #0:0: Audio: aac\nsilence_start: 5\n"
        "silence_end: 6 | silence_duration: 1\nsilence_start: 1\n"
        "silence_end: 2 | silence_duration: 1\n");
    // The log lists the later silence first, so the order has to come from detect_silences and not
    // from the parser's reading order.
    auto gaps = detect_silences(test::media("tone.wav").string());
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].start_ms, 1000);
}

TEST_F(FakeFfmpeg, AnErrorAfterDecodingBeganStillGivesTheLog) {
    install(
        "Input #0\n  Stream #0:0: Audio: aac\nsilence_start: 1\n"
        "silence_end: 2 | silence_duration: 1\nError while decoding stream #0:0\n",
        "exit 1");
    // Exit status 1 alone does not fail the step: the log shows an audio stream and a finished
    // pause, and that pause is returned.
    EXPECT_EQ(detect_silences(test::media("tone.wav").string()).size(), 1u);
}

TEST_F(FakeFfmpeg, AForcedStopFailsTheStepInsteadOfReportingPartialPauses) {
    // The marker file is made after the log was printed, so seeing it proves that the partial
    // pauses are out. With exec, sleep takes over the shell's process, so a kill ends the sleep
    // itself and leaves no child behind.
    install(
        "Input #0\n  Stream #0:0: Audio: aac\nsilence_start: 1\n"
        "silence_end: 2 | silence_duration: 1\n",
        "touch '" + (dir / "printed").string() + "'\nexec sleep 30");
    // detect_silences blocks until ffmpeg ends, so it runs on another thread while this one waits
    // for the marker and kills.
    auto call = std::async(std::launch::async,
                           [] { return detect_silences(test::media("tone.wav").string()); });
    // The duration probe runs first; the kill comes once the long ffmpeg has printed its
    // partial pauses, which are what must not pass for the whole soundtrack's.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir / "printed") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On a failure the test returns here, and the destructor of a future from std::async then
    // waits for the call to end.
    ASSERT_TRUE(std::filesystem::exists(dir / "printed")) << "the stand-in ffmpeg never ran";
    subprocess_tracker::kill_all();
    // get() rethrows on this thread what the call threw on its own.
    EXPECT_THROW(call.get(), RuntimeFailure);
}

// ---- _media_duration_seconds ------------------------------------------------------------

TEST(MediaDurationSeconds, ReadsAnyMediaAndGivesZeroOnAnyFailure) {
    EXPECT_NEAR(_media_duration_seconds(test::media("speech.mkv").string()), 12.0, 0.05);
    EXPECT_NEAR(_media_duration_seconds(test::media("tone.wav").string()), 3.0, 0.01);
    // Zero stands for an unknown duration, whether the container has none, the file is missing or
    // is not media, or the probe cannot be started. No exception reaches the caller.
    EXPECT_EQ(_media_duration_seconds(test::media("no_duration.mkv").string()), 0.0);
    EXPECT_EQ(_media_duration_seconds("/nonexistent/file.wav"), 0.0);
    test::TempDir dir;
    test::write_file(dir / "notes.txt", "hello");
    EXPECT_EQ(_media_duration_seconds((dir / "notes.txt").string()), 0.0);
    // PATH now holds just the temporary folder. This comes last because the checks above need the
    // real ffprobe.
    test::PathGuard path(dir.path().string());  // no ffprobe at all
    EXPECT_EQ(_media_duration_seconds(test::media("tone.wav").string()), 0.0);
}

}  // namespace
}  // namespace elvora::silence
