/*
 * Checks the way from a helper program's JSON lines to timed transcript segments, and from those
 * to a short excerpt around a moment. The reader is tested first with lines held in memory, then
 * the excerpt with hand-made segments. The Job tests run the whole chain: TranscriptJob extracts
 * audio with ffmpeg, starts a shell script in the helper's place, reads its output and reports
 * through a message callback. A job is started first and then asked for its result, which waits
 * for the end. The script records its process id, so the tests can tell whether it ran and whether
 * it is gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "analysis/soundtrack/transcript.hpp"
#include "core/config.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::transcript {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Feeds the reader from a list in place of a process: each call hands out the next line, and an
// empty optional marks the end of the output. The lambdas capture local variables by reference,
// which works because the reader finishes before this returns. Without a message list the messages
// are dropped.
HelperOutput read_lines(const std::vector<std::string>& lines,
                        std::vector<std::string>* messages = nullptr) {
    std::size_t next = 0;
    return _read_helper_output(
        [&]() -> std::optional<std::string> {
            if (next >= lines.size())
                return std::nullopt;
            return lines[next++];
        },
        [&](const std::string& m) {
            if (messages)
                messages->push_back(m);
        });
}

const char* const kModelMessage =
    "macOS is preparing its on-device speech model (one time, shared with Dictation)...";

TEST(ReadHelperOutput, SegmentsBetweenStatusLines) {
    std::vector<std::string> messages;
    auto out =
        read_lines({R"({"status":"installing-model"})", R"({"start":0.5,"end":1.0,"text":"one"})",
                    R"({"start":1.2345,"end":2.0,"text":"two"})",
                    R"({"end":4,"start":3,"text":"  three  "})", R"({"status":"done"})"},
                   &messages);
    // 1.2345 s is 1234.5 ms and gives 1234. The third line has its keys in another order and
    // blanks around its text, and neither matters.
    EXPECT_EQ(out.segments,
              (Segments{{500, 1000, "one"}, {1234, 2000, "two"}, {3000, 4000, "three"}}));
    EXPECT_EQ(out.status, "done");
    EXPECT_EQ(out.reason, "");
    // Only installing-model produces a message; done sets the status and says nothing.
    EXPECT_EQ(messages, std::vector<std::string>{kModelMessage});
}

TEST(ReadHelperOutput, SkipsWhatIsNotAWellFormedSegment) {
    auto out = read_lines({
        "not json",
        "[1, 2]",
        R"({"start":"1.0","end":2,"text":"start as text"})",
        R"({"start":3,"end":2,"text":"start after end"})",
        R"({"start":-1,"end":2,"text":"negative start"})",
        R"({"start":1,"end":2,"text":5})",
        R"({"start":true,"end":2,"text":"boolean start"})",
        R"({"start":1,"text":"no end"})",
        R"({"start":1e300,"end":1e301,"text":"too far to count in ms"})",
        R"({"start":2,"end":2,"text":"kept: zero length"})",
    });
    // A bad line is passed over without ending the read, so the good one at the end is still kept.
    // Start may equal end but not exceed it. The huge times are dropped because 1e300 s has no
    // 64-bit count of milliseconds.
    ASSERT_EQ(out.segments.size(), 1u);
    EXPECT_EQ(out.segments[0], (TranscriptSegment{2000, 2000, "kept: zero length"}));
    EXPECT_EQ(out.status, "");
}

TEST(ReadHelperOutput, WhiteSpaceIsCollapsedAndTextsCut) {
    std::string long_text(2500, 'a');
    auto out = read_lines({R"({"start":0,"end":1,"text":"a\n b  \t c\u00a0\u00a0d"})",
                           R"({"start":0,"end":1,"text":")" + long_text + R"("})"});
    EXPECT_EQ(out.segments[0].text, "a b c d");
    EXPECT_EQ(out.segments[1].text.size(), MAX_SEGMENT_TEXT);
}

TEST(ReadHelperOutput, LaterStatusReplacesEarlierAndValuesAreCut) {
    std::string long_reason(400, 'r');
    auto out = read_lines({R"({"status":"error","reason":")" + long_reason + R"("})",
                           R"({"status":)" + std::string("\"") + std::string(60, 's') + "\"}"});
    // The status is cut to 40 characters and the reason, below, to 300. A new status line replaces
    // both values, so an old reason cannot stay beside a newer status.
    EXPECT_EQ(out.status, std::string(40, 's'));
    EXPECT_EQ(out.reason, "");  // the later line has none
    auto error = read_lines({R"({"status":"error","reason":")" + long_reason + R"("})"});
    EXPECT_EQ(error.reason.size(), 300u);
    auto odd = read_lines({R"({"status":7,"reason":{"a":1}})"});
    // Values that are not strings are kept as their JSON text instead of being dropped.
    EXPECT_EQ(odd.status, "7");
    EXPECT_EQ(odd.reason, R"({"a":1})");
}

TEST(ReadHelperOutput, StopsKeepingSegmentsAtTheCap) {
    std::vector<std::string> lines(MAX_SEGMENTS + 5, R"({"start":1,"end":2,"text":"x"})");
    EXPECT_EQ(read_lines(lines).segments.size(), MAX_SEGMENTS);
}

// ---- excerpt ----------------------------------------------------------------------------

TEST(Excerpt, TakesTheSegmentsAroundTheTime) {
    test::SettingsGuard guard;
    config::TRANSCRIPT_BEFORE_SECONDS = 20;
    config::TRANSCRIPT_AFTER_SECONDS = 10;
    // For a target of 60000 the settings give a window from 40000 to 70000. The first segment ends
    // 1 ms before it and the last starts 500 ms after it. The second starts too early but reaches
    // into the window, and that is enough.
    Segments segments = {{10000, 39999, "too early"},
                         {39000, 40500, "in"},
                         {50000, 55000, "also in"},
                         {69000, 70000, "at the end"},
                         {70500, 72000, "too late"}};
    EXPECT_EQ(excerpt(segments, 60000), "in also in at the end");
    EXPECT_EQ(excerpt(Segments{}, 60000), "");
    // A transcript that could not be made counts as an empty one, so a caller can pass on a job's
    // result unchecked.
    EXPECT_EQ(excerpt(std::nullopt, 60000), "");
}

TEST(Excerpt, LongTextIsCutAtAWordBoundary) {
    Segments segments;
    std::set<std::string> words;
    for (int i = 0; i < 300; ++i) {  // about 2200 characters in all
        segments.push_back({1000, 2000, "word" + std::to_string(i)});
        words.insert(segments.back().text);
    }
    auto text = excerpt(segments, 1500);
    ASSERT_TRUE(text.ends_with(" ...")) << text.size();
    // Takes off the four characters of " ...", which come on top of the limit checked next.
    std::string body = text.substr(0, text.size() - 4);
    EXPECT_LE(body.size(), MAX_EXCERPT_CHARS);
    // The longest word has 7 characters, 8 with its space, so going back to a word boundary costs
    // fewer than 10. A larger loss would mean whole words were dropped needlessly.
    EXPECT_GT(body.size(), MAX_EXCERPT_CHARS - 10);
    // The cut falls between words: the last word kept is whole.
    EXPECT_TRUE(words.contains(body.substr(body.rfind(' ') + 1))) << body.substr(body.size() - 20);
}

// ---- The job, with stand-in companion programs ------------------------------------------

class Job : public ::testing::Test {
  protected:
    // The process id is recorded before the body runs, so the pid file proves that the helper was
    // started whatever the body does. Each call overwrites the same script.
    fs::path helper(const std::string& body) {
        fs::path path = dir / "helper";
        test::write_script(path, test::shell_records_pid(dir / "pid") + "\n" + body);
        return path;
    }
    // Runs one job from start to end. result() waits for the job, so the extracted audio has to be
    // gone once it returns, whether the job succeeded or failed.
    std::optional<Segments> run(const fs::path& helper_program, std::int64_t duration_ms = 3000) {
        TranscriptJob job(
            test::media("tone.wav").string(), workspace, duration_ms,
            [&](const std::string& m) { messages.push_back(m); }, helper_program);
        job.start();
        auto result = job.result();
        EXPECT_FALSE(fs::exists(job.audio_path()));  // deleted on every way out
        return result;
    }
    bool helper_still_running() {
        if (!fs::exists(dir / "pid"))
            return false;
        int pid = std::stoi(test::read_file(dir / "pid"));
        // Signal 0 sends nothing and only asks whether the process exists. A process that has
        // ended but was not yet waited for still exists, so a false here also shows that the job
        // collected its helper.
        return ::kill(pid, 0) == 0;
    }
    // Stays above workspace, whose initializer creates a folder, so the home guard is already in
    // place by then.
    test::HomeGuard home;
    test::TempDir dir;
    fs::path workspace = workspace::create_frames_workspace();
    // Filled by the job's callback and not locked, so the tests read it after result() has
    // returned.
    std::vector<std::string> messages;
};

TEST_F(Job, DoneGivesTheSegmentsAndTheModelMessageOnce) {
    auto result = run(helper(R"(echo '{"status":"installing-model"}'
echo '{"start":1,"end":2,"text":"one"}'
echo '{"start":2,"end":3,"text":"two"}'
echo '{"start":3,"end":4,"text":"three"}'
echo '{"status":"done"}')"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 3u);
    EXPECT_EQ(messages, std::vector<std::string>{kModelMessage});
}

TEST_F(Job, TheHelperGetsTheExtracted16kMonoAudio) {
    // The script looks at its first argument, the audio path, while it runs, because the job
    // deletes that file afterwards.
    auto result =
        run(helper("ffprobe -v error -show_entries stream=sample_rate,channels,codec_name "
                   "-of compact \"$1\" > '" +
                   (dir / "probe").string() + "'\necho '{\"status\":\"done\"}'"));
    EXPECT_TRUE(result.has_value());
    EXPECT_THAT(test::read_file(dir / "probe"),
                HasSubstr("codec_name=pcm_s16le|sample_rate=16000|channels=1"));
}

TEST_F(Job, FailuresAreReportedAndGiveNoResult) {
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    // Exit status 0 without a done line is still a failure. A reason given by the helper is shown
    // in preference to its exit status. The crash case prints a valid segment first, which must
    // not come back as a partial transcript.
    const Case cases[] = {
        {"installing only", R"(echo '{"status":"installing-model"}')",
         "Transcript unavailable (helper exited with 0); describing without it."},
        {"error line", "echo '{\"status\":\"error\",\"reason\":\"The file is damaged.\"}'; exit 1",
         "Transcript unavailable (The file is damaged.); describing without it."},
        {"crash", "echo '{\"start\":1,\"end\":2,\"text\":\"x\"}'; exit 7",
         "Transcript unavailable (helper exited with 7); describing without it."},
    };
    for (const auto& c : cases) {
        messages.clear();
        EXPECT_FALSE(run(helper(c.body)).has_value()) << c.name;
        // Only the last message is compared, as a case may send the model message before it.
        EXPECT_EQ(messages.back(), c.message) << c.name;
    }
}

TEST_F(Job, UnavailableIsSkippedWithItsReason) {
    EXPECT_FALSE(run(helper("echo '{\"status\":\"unavailable\",\"reason\":\"English speech "
                            "recognition is not supported on this computer.\"}'; exit 3"))
                     .has_value());
    // A helper that reports itself unavailable counts as skipped, not failed: the wording differs,
    // and exit status 3 is not mentioned.
    EXPECT_EQ(messages, std::vector<std::string>{
                            "Transcript skipped: English speech recognition is not supported on "
                            "this computer."});
}

TEST_F(Job, NoHelperMeansNoTranscriptAndNoWork) {
    // No helper program is given and no callback either, so the job must also cope with having
    // nobody to tell.
    TranscriptJob job(test::media("tone.wav").string(), workspace, 3000, nullptr, std::nullopt);
    EXPECT_TRUE(job.wait(0));  // never started
    job.start();
    EXPECT_FALSE(job.result().has_value());
    EXPECT_FALSE(fs::exists(job.audio_path()));
}

TEST_F(Job, FailedAudioExtractionIsReported) {
    // This helper would succeed if it were started, so the missing pid file below shows that the
    // failed extraction ended the job first.
    TranscriptJob job((dir / "missing.mp4").string(), workspace, 3000,
                      [&](const std::string& m) { messages.push_back(m); }, helper("exit 0"));
    job.start();
    EXPECT_FALSE(job.result().has_value());
    ASSERT_EQ(messages.size(), 1u);
    // The program and the file by its path: no command line, no "file:" URL.
    EXPECT_EQ(messages[0], "Transcript unavailable (ffmpeg exited with status 1: " +
                               (dir / "missing.mp4").string() +
                               ": No such file or directory); describing without it.");
    EXPECT_FALSE(fs::exists(dir / "pid"));  // the helper never ran
}

TEST_F(Job, AHelperThatOutlivesItsTimeOutIsKilled) {
    test::SettingsGuard guard;
    // The limit becomes 1 + 0 × duration = 1 s. The helper sleeps for 30 s, so finishing within 10
    // s means that it was cut off. With exec, the recorded id is that of the sleep itself.
    config::FFMPEG_TIMEOUT_BASE_SECONDS = 1;
    config::FFMPEG_TIMEOUT_FACTOR = 0;
    auto start = Clock::now();
    EXPECT_FALSE(run(helper("exec sleep 30")).has_value());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(messages.back(),
              "Transcript unavailable (speech recognition did not finish in time); describing "
              "without it.");
    EXPECT_FALSE(helper_still_running());
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
}

TEST_F(Job, StopAndKillAllEndTheHelperPromptly) {
    for (bool force : {false, true}) {
        // Otherwise the second round would find the first round's process id and go on before its
        // own helper had started.
        fs::remove(dir / "pid");
        TranscriptJob job(
            test::media("tone.wav").string(), workspace, 3000,
            [&](const std::string& m) { messages.push_back(m); },
            helper("echo '{\"start\":1,\"end\":2,\"text\":\"x\"}'\nexec sleep 30"));
        job.start();
        ASSERT_TRUE(test::recorded_pid(dir / "pid", 20).has_value());
        // kill_all can only reach processes that the tracker already lists, so the pid file alone
        // is not enough to go on.
        ASSERT_TRUE(test::wait_until_listed());
        ASSERT_TRUE(helper_still_running());
        // A wait that runs out returns false and leaves the job running.
        EXPECT_FALSE(job.wait(0.1));
        force ? subprocess_tracker::kill_all() : job.stop();
        // Well before the helper's 30 s would end it by itself, however busy the machine.
        EXPECT_TRUE(job.wait(25)) << (force ? "kill_all" : "stop");
        // The segment printed before the stop is thrown away: a stopped job has no result.
        EXPECT_FALSE(job.result().has_value());
        EXPECT_FALSE(helper_still_running());
        EXPECT_EQ(subprocess_tracker::active_count(), 0u);
    }
}

TEST_F(Job, StopDuringAudioExtractionStartsNoHelper) {
    // A slow ffmpeg: it waits, then does the real work.
    test::TempDir bin;
    // The marker shows that extraction has begun, and the three seconds leave time to stop the job
    // during it. The real program is called by its full path because the bare name would find this
    // script again.
    test::write_script(bin / "ffmpeg", "touch '" + (bin / "started").string() +
                                           "'\nsleep 3\nexec /usr/bin/ffmpeg \"$@\"");
    // Declared before the job, so the changed PATH outlives it.
    test::PathGuard path(test::path_with(bin.path()));
    TranscriptJob job(
        test::media("tone.wav").string(), workspace, 3000,
        [&](const std::string& m) { messages.push_back(m); },
        helper("echo '{\"status\":\"done\"}'"));
    job.start();
    auto until = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(bin / "started") && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(bin / "started"));
    job.stop();
    EXPECT_FALSE(job.result().has_value());
    EXPECT_FALSE(fs::exists(dir / "pid"));
    // A stop asked for by the caller is not a failure, so nothing is reported.
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(fs::exists(job.audio_path()));
}

TEST(TranscriptSupport, ReasonNamesTheMissingHelper) {
    EXPECT_EQ(unsupported_reason(), "the transcription helper is missing from this build");
}

}  // namespace
}  // namespace elvora::transcript
