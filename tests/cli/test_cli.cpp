/*
 * Runs the elvora program as a user would and checks its exit status, standard output and standard
 * error. Results go to standard output, mostly as one JSON object per line, while problems go to
 * standard error as "ERROR: " lines. The status tells the kind of ending: 0 for success, 1 for a
 * failed job, 2 for wrong usage or a refused setting, 130 after Ctrl-C. Most tests wait for a
 * finished run through run_elvora; the interrupt tests at the end start the child themselves,
 * because they have to send signals while it is working.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::run_elvora;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Cli, HelpListsTheCommands) {
    // Running the program with no arguments counts as asking for help, so it must also end with 0
    // and not with the usage error.
    for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{}}) {
        auto result = run_elvora(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_THAT(result.out, HasSubstr("probe"));
        EXPECT_THAT(result.out, HasSubstr("silences"));
        EXPECT_THAT(result.out, HasSubstr("--set"));
    }
    auto sub = run_elvora({"silences", "--help"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_THAT(sub.out, HasSubstr("VIDEO"));
}

TEST(Cli, AnalyzeExplainsAFileThatIsNoVideoAndClearsOldRunsFirst) {
    // Two runs' workspaces: one from eight days ago, one from today.
    const auto stale = workspace::create_frames_workspace();
    // The fresh workspace is the control: the clearing must go by age and not simply empty the
    // folder.
    const auto recent = workspace::create_frames_workspace();
    std::filesystem::create_directories(stale / "frames");
    test::write_file(stale / "frames" / "frame_00000001.jpg", "private frame");
    // Eight days is just past the limit of seven. The ageing comes after the contents are written,
    // since creating an entry in a directory refreshes that directory's modification time.
    test::age_days(stale, 8);
    test::TempDir dir;
    const auto empty = (dir / "empty.mp4").string();
    test::write_file(empty, "");

    // The clearing is reported although the analysis itself fails, so it cannot depend on a
    // successful run.
    auto result = run_elvora({"analyze", empty, "--verbose"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
                HasSubstr("Deleted the frames of 1 earlier run (older than 7 days).\n"));
    EXPECT_THAT(result.err, HasSubstr("ERROR: Cannot read " + empty +
                                      " as a video: the file is empty.\n"));
    // Only --verbose adds the command line of the tool that failed; the plain explanation above is
    // the same with and without it.
    EXPECT_THAT(result.err, HasSubstr("The command that failed: "));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(recent));

    // Without --verbose the user is not shown the tool's command line.
    result = run_elvora({"analyze", empty});
    EXPECT_THAT(result.err, HasSubstr("ERROR: Cannot read " + empty +
                                      " as a video: the file is empty.\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("ffprobe")));
    EXPECT_TRUE(std::filesystem::exists(recent));
}

// Covers a missing argument, an unknown command and an unknown option. Standard output has to stay
// empty so that a script reading results never takes the usage text for data.
TEST(Cli, WrongUsageExitsTwoWithTheUsage) {
    for (const auto& args :
         {std::vector<std::string>{"probe"}, std::vector<std::string>{"frobnicate"},
          std::vector<std::string>{"probe", "a.mp4", "--bogus"}}) {
        auto result = run_elvora(args);
        EXPECT_EQ(result.status, 2) << args.front();
        EXPECT_THAT(result.err, HasSubstr("Usage:"));
        // The hint about file names starting with a dash would only confuse here, so it must not
        // appear for an ordinary mistyped option such as --bogus.
        EXPECT_THAT(result.err, Not(HasSubstr("is a file")));
        EXPECT_EQ(result.out, "");
    }
    // A video whose name starts with a dash reads as an option: the way to give it is named.
    auto result = run_elvora({"process", "-leading.mp4"});
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("If -leading.mp4 is a file, write it as ./-leading.mp4 or "
                                      "put -- before it.\n"));
}

// File names that ffmpeg would read as a protocol or an option when given as typed.
TEST(Cli, PathsThatLookLikeProtocolsOrOptionsAreFiles) {
    test::TempDir dir;
    const fs::path before = fs::current_path();
    // The names must reach the program bare. With a folder in front, "talk:1.mp4" would begin with
    // a slash and no longer look like a protocol.
    fs::current_path(dir.path());
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    // Only the name with a leading dash needs "--", because the option parser would take it first.
    // The names with a colon have to work with no help from the user.
    const std::vector<Case> cases = {
        {"talk:1.mp4", {"probe", "talk:1.mp4"}},
        {"concat:talk.mp4", {"probe", "concat:talk.mp4"}},  // no talk.mp4 to concatenate
        {"subfile,,start,0,end,0,,:talk.mp4", {"probe", "subfile,,start,0,end,0,,:talk.mp4"}},
        {"-x.mp4", {"probe", "--", "-x.mp4"}},
    };
    for (const Case& c : cases) {
        // Every odd name holds the same known video, so a width of 160 proves that this very file
        // was opened.
        fs::copy_file(test::media("speech.mkv"), dir / c.name);
        const auto result = run_elvora(c.args);
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        // Parsing the empty output of a failed run would throw and hide the message that the check
        // above has just recorded.
        if (result.status == 0) {
            EXPECT_EQ(json::parse(result.out)["width"], 160) << c.name;
        }
    }
    // The working directory belongs to the whole process, so without this line later tests would
    // run from the temporary folder.
    fs::current_path(before);
}

// The output is a contract for scripts: a single line, the path as given, and a fixed order of
// keys with the path first.
TEST(Cli, ProbePrintsTheVideoInfoAsOneJsonObject) {
    auto path = test::media("speech.mkv").string();
    auto result = run_elvora({"probe", path});
    ASSERT_EQ(result.status, 0) << result.err;
    auto lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 1u);
    auto info = json::parse(lines[0]);
    EXPECT_EQ(info["path"], path);
    EXPECT_EQ(info["width"], 160);
    EXPECT_EQ(info["container"], "matroska,webm");
    // Reading sorts the keys, so the written order is checked on the text itself.
    EXPECT_THAT(lines[0], StartsWith("{\"path\":"));
    // Comparing the positions of two keys in the raw text fixes their order without fixing the
    // values between them.
    EXPECT_LT(lines[0].find("\"duration_ms\""), lines[0].find("\"width\""));
    EXPECT_LT(lines[0].find("\"container\""), lines[0].find("\"fps\""));
}

// The first pause in the sample runs from about 2.0 s to 4.5 s. The 30 ms of tolerance allows for
// small differences in where the detector puts the edges.
TEST(Cli, SilencesPrintsOneObjectPerLineInOrder) {
    auto result = run_elvora({"silences", test::media("speech.mkv").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    auto lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 2u);
    auto first = json::parse(lines[0]);
    EXPECT_NEAR(first["start_ms"].get<int>(), 2000, 30);
    EXPECT_NEAR(first["duration_ms"].get<int>(), 2500, 30);
    EXPECT_THAT(lines[1], StartsWith("{\"start_ms\":"));
    EXPECT_LT(json::parse(lines[0])["start_ms"], json::parse(lines[1])["start_ms"]);
}

// A sound file can be opened without trouble but has no picture, so this is a failed job with
// status 1 and not wrong usage.
TEST(Cli, FailuresAreOneErrorLineAndStatusOne) {
    auto audio = test::media("tone.wav").string();
    auto result = run_elvora({"probe", audio});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("ERROR: No video stream found in " + audio + "\n"));
}

// Settings come in two groups. Internal ones are only converted to their type, while those a user
// may edit must also pass their own rules.
TEST(Cli, SetAppliesSettingsForTheRun) {
    auto path = test::media("speech.mkv").string();
    // A setting that is not user-editable is read by its kind.
    auto refused = run_elvora({"--set", "MAX_INPUT_DURATION_HOURS=0", "probe", path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("ERROR: Video duration 0.0h exceeds the 0h ceiling"));
    // A user-editable one passes its rules; the option may follow the subcommand too.
    auto one_gap = run_elvora(
        {"silences", path, "--set", "SILENCE_NOISE_DB=-30", "--set", "SILENCE_MIN_DURATION_S=1.5"});
    // The first pause, about 2.5 s, is longer than the 1.5 s asked for and stays. The second drops
    // out because of the length alone, as the same noise floor without it still finds two in a
    // later test.
    ASSERT_EQ(one_gap.status, 0) << one_gap.err;
    EXPECT_EQ(split_lines(one_gap.out).size(), 1u);
}

// The message has to be the whole of standard error. No x.mp4 is created here, so a complaint
// about the file would show that the setting was judged too late.
TEST(Cli, RefusedSettingsExitTwoWithTheirMessage) {
    struct Case {
        const char* assignment;
        const char* message;
    };
    for (const Case& c : {
             // The value 3 lies within the range, but the setting must be a whole number and "3.0"
             // is refused all the same, with the range as its message.
             Case{"HASH_DISTANCE_THRESHOLD=3.0", "ERROR: Hash threshold must be 1–20\n"},
             Case{"INTRO_ENABLED=maybe", "ERROR: INTRO_ENABLED must be on or off\n"},
             Case{"NOPE=1", "ERROR: Unknown setting NOPE\n"},
             Case{"MAX_VIDEO_DIMENSION=big", "ERROR: MAX_VIDEO_DIMENSION must be a whole number\n"},
         }) {
        auto result = run_elvora({"--set", c.assignment, "probe", "x.mp4"});
        EXPECT_EQ(result.status, 2) << c.assignment;
        EXPECT_EQ(result.err, c.message);
    }
    // Without an equals sign there is no setting to judge, so the message explains the expected
    // form instead.
    auto no_equals = run_elvora({"--set", "TTS_VOICE", "probe", "x.mp4"});
    EXPECT_EQ(no_equals.status, 2);
    EXPECT_THAT(no_equals.err, HasSubstr("KEY=VALUE"));
}

TEST(Cli, SavedSettingsApplyAtStartAndSetGoesOverThem) {
    // Must come before the preferences are written, since the application folder is asked from it
    // and the child has to find the same one.
    test::HomeGuard home;
    std::filesystem::create_directories(home.application_folder());
    test::write_file(home.application_folder() / "prefs.json",
                     R"({"settings": {"SCENE_DEDUP_MAX": true, "SILENCE_NOISE_DB": 0}})");
    auto path = test::media("speech.mkv").string();
    // A floor of 0 dB makes the whole soundtrack one silence.
    auto saved = run_elvora({"silences", path});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(split_lines(saved.out).size(), 1u);
    // The option given on the command line wins over the saved 0 dB and brings both pauses back.
    auto overridden = run_elvora({"--set", "SILENCE_NOISE_DB=-30", "silences", path});
    EXPECT_EQ(split_lines(overridden.out).size(), 2u);
}

// Success is silent so that a script can go by the status alone. The same folder is tested twice,
// with only its permissions changed in between.
TEST(Cli, CheckOutputIsSilentForASafeFolderAndNamesTheProblemOtherwise) {
    test::TempDir dir;
    auto safe = run_elvora({"check-output", dir.path().string()});
    EXPECT_EQ(safe.status, 0);
    EXPECT_EQ(safe.out, "");
    EXPECT_EQ(safe.err, "");
    // Gives group and others the right to write, which is what the check refuses.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    auto open = run_elvora({"check-output", dir.path().string()});
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.out, "");
    EXPECT_THAT(open.err, StartsWith("ERROR: The output folder can be written to by other "
                                     "accounts on this computer"));
    // The advice is a command ready to paste, with the path in quotes so that a space in it does
    // no harm.
    EXPECT_THAT(open.err, HasSubstr("chmod go-w '" + dir.path().string() + "'"));
}

// The broken image stands between two good ones, so the second good line proves that the run went
// on. One failure still turns the status of the whole run into 1.
TEST(Cli, InspectFramesPrintsHashAndTypeAndGoesOnPastABadImage) {
    auto frames = test::golden_frames();
    test::TempDir dir;
    test::write_file(dir / "broken.jpg", "not a jpeg");
    auto result = run_elvora(
        {"inspect-frames", frames[0].string(), (dir / "broken.jpg").string(), frames[1].string()});
    EXPECT_EQ(result.status, 1);
    auto lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 2u);
    // Compared as text and not as parsed JSON, which also fixes the order of the three keys.
    EXPECT_EQ(lines[0], "{\"path\":\"" + frames[0].string() +
                            "\",\"phash\":\"0000000000000000\",\"frame_type\":\"likely-slide\"}");
    EXPECT_EQ(json::parse(lines[1])["path"], frames[1].string());
    EXPECT_THAT(result.err, HasSubstr("ERROR: "));
    EXPECT_THAT(result.err, HasSubstr("broken.jpg"));
}

// An interval of 3 s gives four frames, at 0, 3, 6 and 9 s. Each extracted frame gets a line,
// duplicates included, so a reader sees what was dropped and why.
TEST(Cli, FramesExtractsAndSelectsInAPrivateWorkspace) {
    test::HomeGuard home;
    auto result = run_elvora({"frames", test::media("speech.mkv").string(), "--interval", "3"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err,
                HasSubstr("Workspace: " + home.application_folder().string() + "/workspaces/run-"));
    auto lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 4u);
    // One blue picture throughout: the first frame is kept, the rest are duplicates whose
    // files are gone.
    auto first = json::parse(lines[0]);
    EXPECT_EQ(first["timestamp_ms"], 0);
    // The next time is that of the following extracted frame, even though that frame turns out to
    // be a duplicate.
    EXPECT_EQ(first["next_timestamp_ms"], 3000);
    EXPECT_EQ(first["phash"], "8000000000000000");
    EXPECT_EQ(first["is_duplicate"], false);
    EXPECT_TRUE(first["skip_reason"].is_null());
    // A kept frame must still be on disk after the program has ended, because its path is the
    // result.
    EXPECT_TRUE(std::filesystem::exists(first["frame_path"].get<std::string>()));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto later = json::parse(lines[i]);
        EXPECT_EQ(later["is_duplicate"], true);
        EXPECT_EQ(later["skip_reason"], "duplicate-hash");
        // The path is emptied together with the deletion, so no line points to a file that is
        // gone.
        EXPECT_EQ(later["frame_path"], "");
    }
    // An interval of zero would never move forward in the video, so it is refused as wrong usage.
    auto refused = run_elvora({"frames", test::media("speech.mkv").string(), "--interval", "0"});
    EXPECT_EQ(refused.status, 2);
}

TEST(Cli, TranscriptPrintsThePhrasesAndTheExcerptAroundATime) {
    const auto& speech = test::festival_speech();
    test::TempDir dir;
    auto video = (dir / "talk.mkv").string();
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.check = true;
    // Builds a talk from a plain gray picture and the spoken sample. The generated picture has no
    // end of its own; -shortest stops the file when the speech does. PCM stores the sound without
    // lossy compression.
    subprocess_tracker::run_tracked(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=gray:s=64x48:r=5", "-i",
         speech.wav.string(), "-shortest", "-c:v", "mjpeg", "-c:a", "pcm_s16le", video},
        options);
    auto result = run_elvora({"transcript", video});
    ASSERT_EQ(result.status, 0) << result.err;
    auto lines = split_lines(result.out);
    // One phrase is expected for each spoken sentence. The check also has to stop the test on a
    // mismatch, since the first line is read next.
    ASSERT_EQ(lines.size(), speech.sentences.size());
    auto first = json::parse(lines[0]);
    EXPECT_THAT(lines[0], StartsWith("{\"start_ms\":"));
    // The sample gives its times in seconds and the program in milliseconds; 300 ms of slack
    // covers the recognizer's view of where speech starts.
    EXPECT_NEAR(first["start_ms"].get<double>(), speech.sentences[0].start_s * 1000, 300);
    EXPECT_THAT(first["text"].get<std::string>(), HasSubstr("budget"));

    // 20 s before to 10 s after 1 s: only the first two sentences (the second ends by 9 s).
    auto at = run_elvora({"transcript", video, "--at", "1000"});
    ASSERT_EQ(at.status, 0) << at.err;
    EXPECT_THAT(at.out, HasSubstr("budget"));
    EXPECT_THAT(at.out, HasSubstr("library"));
    // This word stands for the sentences after the window, so finding it would mean that the
    // excerpt reaches too far.
    EXPECT_THAT(at.out, ::testing::Not(HasSubstr("break")));
}

// A review passes with its four required fields and descriptions that hold only a time. The count
// in the answer is that of the list, here 2.
TEST(Cli, CheckReviewCountsDescriptionsOrNamesTheProblem) {
    test::TempDir dir;
    test::write_file(dir / "a_elvora_review.json",
                     R"({"input_file": "/v/a.mp4", "mode": "standard", "input_duration_ms": 5000,
                         "descriptions": [{"timestamp_ms": 100}, {"timestamp_ms": 900}]})");
    auto ok = run_elvora({"check-review", (dir / "a_elvora_review.json").string()});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "OK: 2 descriptions\n");
    test::write_file(dir / "b_elvora_review.json", R"({"input_file": "/v/a.mp4"})");
    auto bad = run_elvora({"check-review", (dir / "b_elvora_review.json").string()});
    EXPECT_EQ(bad.status, 1);
    // All missing fields are named at once, in a fixed order, so the user need not repair them one
    // by one.
    EXPECT_EQ(bad.err,
              "ERROR: This is not an Elvora review file (missing ['descriptions', "
              "'mode', 'input_duration_ms']).\n");
}

// Reviews that read as JSON but that the mix could not follow: check-review gives the mix's
// own verdict, and mix refuses them before anything is spoken.
TEST(Cli, CheckReviewAndMixRefuseWhatTheMixCouldNotFollow) {
    test::TempDir dir;
    // Both cases share an approved status and a valid gap, 100 to 4000 ms within a video of 5000
    // ms, so the only thing wrong is the one under test.
    const std::string placed =
        R"("status": "approved", "timestamp_ms": 100, "gap_start_ms": 100, "gap_end_ms": 4000)";
    const std::string deep =
        std::string(100000, '[') + std::string(100000, ']');  // what a JSON parser recurses on
    struct Case {
        std::string name;
        std::string descriptions;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nested_100000_deep",
         R"([{"id": 1, "extra": )" + deep + ", " + placed + R"(, "standard_description": "A."}])",
         "This review file nests more than 64 levels deep, which Elvora never writes. Run the "
         "analysis again to get a new review file."},
        {"repeated_id",
         R"([{"id": 7, )" + placed + R"(, "standard_description": "Yes."},
             {"id": 7, )" + placed + R"(, "standard_description": "The budget is adopted."}])",
         "Review JSON: more than one approved description has the id 7. Give each its own id, or "
         "un-approve all but one in the review window."},
    };
    for (const Case& c : cases) {
        const fs::path review = dir / (c.name + "_elvora_review.json");
        // The video gone.mp4 is never created, so the review has to be judged without it.
        test::write_file(review, R"({"input_file": ")" + (dir / "gone.mp4").string() +
                                     R"(", "mode": "standard", "input_duration_ms": 5000,
                                     "descriptions": )" + c.descriptions + "}");
        const auto checked = run_elvora({"check-review", review.string()});
        EXPECT_EQ(checked.status, 1) << c.name;
        // check-review must print nothing but the verdict, whereas the mix may print other lines
        // around the same message.
        EXPECT_EQ(checked.err, "ERROR: " + c.message + "\n") << c.name;
        const auto mixed = run_elvora({"mix", review.string(), "--out", (dir / "out").string()});
        EXPECT_EQ(mixed.status, 1) << c.name << ": " << mixed.err;
        EXPECT_THAT(mixed.err, HasSubstr(c.message)) << c.name;
        // A refused mix must leave no trace, not even the empty output folder.
        EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
    }
    // 64 levels are within the limit.
    test::write_file(dir / "deep_elvora_review.json",
                     R"({"input_file": "/v/a.mp4", "mode": "standard", "input_duration_ms": 5000,
                         "descriptions": [{"timestamp_ms": 100, "extra": )" +
                         std::string(62, '[') + std::string(62, ']') + "}]}");
    const auto within = run_elvora({"check-review", (dir / "deep_elvora_review.json").string()});
    EXPECT_EQ(within.status, 0) << within.err;
}

// A folder with some room, but not enough for the deliverables asked for, is refused before
// any work, with both figures; asking for less lets the same mix through.
TEST(Cli, AnOutputFolderWithoutRoomForTheDeliverablesIsRefusedBeforeAnyWork) {
    test::HomeGuard home;
    test::TempDir dir;
    const fs::path review = test::one_description_talk(dir.path());
    const fs::path folder = dir / "small";
    // The mode matters: a tmpfs is writable by everyone by default, and a folder that others can
    // write to is refused for that reason, before its free space would count.
    test::TmpfsMount mount(folder, "size=640k,mode=0755");
    if (!mount.mounted())
        GTEST_SKIP() << "mounting a tmpfs was refused here (root is needed)";
    const auto mixed = run_elvora({"mix", review.string(), "--out", folder.string()});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_THAT(mixed.err, HasSubstr("ERROR: Not enough free space in the output folder " +
                                     folder.string() +
                                     " for this mix: the deliverables asked for need about "));
    // The pattern leaves the amounts open, as they depend on the estimate, but insists on both
    // figures with one decimal and on free space below 1 MB.
    EXPECT_THAT(mixed.err, ::testing::ContainsRegex(
                               "need about [0-9]+\\.[0-9] MB, and 0\\.[0-9] MB is free\\. Free "
                               "some space there, ask for fewer deliverables, or choose another "
                               "output folder\\."));
    // This progress line marks the start of the real work, so its absence shows that the space was
    // checked first.
    EXPECT_THAT(mixed.err, Not(HasSubstr("Mixing 1 approved"))) << "work was done first";
    // The folder has not changed; only the list of deliverables is shorter. The estimate must
    // therefore follow what was asked for and not assume the full set.
    const auto script = run_elvora(
        {"mix", review.string(), "--out", folder.string(), "--exports", "descriptions_script"});
    EXPECT_EQ(script.status, 0) << script.err;
}

// A read-only or a full output folder is found by check-output, and by mix before any work.
TEST(Cli, AReadOnlyOrFullOutputFolderIsFoundBeforeAnyWork) {
    test::HomeGuard home;
    test::TempDir dir;
    const fs::path review = test::one_description_talk(dir.path());
    struct Case {
        std::string name;
        std::string options;
        std::string reason;
    };
    // The two mounts fail for different reasons, and the system's own wording has to reach the
    // user in the parentheses of the message.
    for (const Case& c : {Case{"read_only", "ro,size=1m,mode=0755", "Read-only file system"},
                          Case{"full", "size=8m,mode=0755", "No space left on device"}}) {
        const fs::path folder = dir / c.name;
        test::TmpfsMount mount(folder, c.options);
        if (!mount.mounted())
            GTEST_SKIP() << "mounting a tmpfs was refused here (root is needed)";
        // A new mount is empty, so it has to be filled. Writing 16 MB into 8 MB is meant to run
        // out of room, which leaves no free space behind.
        if (c.name == "full") {
            test::run_program({"dd", "if=/dev/zero", "of=" + (folder / "filler").string(),
                               "bs=1M", "count=16"});
        }
        const auto checked = run_elvora({"check-output", folder.string()});
        EXPECT_EQ(checked.status, 1) << c.name;
        // The whole of standard error is compared, so check-output may add nothing to this one
        // explanation.
        EXPECT_EQ(checked.err, "ERROR: Elvora cannot write into the output folder " +
                                   folder.string() + " (" + c.reason +
                                   "). Free some space there, make it writable, or choose another "
                                   "output folder.\n")
            << c.name;
        const auto mixed = run_elvora(
            {"mix", review.string(), "--out", folder.string()});
        EXPECT_EQ(mixed.status, 1) << c.name;
        EXPECT_THAT(mixed.err, HasSubstr("Elvora cannot write into the output folder")) << c.name;
        // Repeats for both mounts that the folder is tried out before the mix begins, when no time
        // has been spent yet.
        EXPECT_THAT(mixed.err, Not(HasSubstr("Mixing 1 approved"))) << c.name << ": work was done first";
    }
}

TEST(Cli, SaySpeaksIntoTheFileAndFitsAPause) {
    test::TempDir dir;
    // The folder "clips" does not exist yet, so the command has to create it on the way to the
    // file.
    const auto out = (dir / "clips" / "hello.wav").string();
    // The text starts with a dash, so "--" is needed to keep "-3 degrees" from being read as an
    // option.
    auto spoken = run_elvora({"say", "--out", out, "--", "-3 degrees and falling."});
    ASSERT_EQ(spoken.status, 0) << spoken.err;
    auto clip = nlohmann::json::parse(spoken.out);
    EXPECT_EQ(clip["wav_path"], out);
    EXPECT_EQ(clip["description_text"], "-3 degrees and falling.");
    EXPECT_GT(clip["duration_ms"].get<int>(), 500);
    EXPECT_EQ(clip["was_trimmed"], false);
    EXPECT_TRUE(std::filesystem::is_regular_file(out));

    // The measured length sets the pause for the next run, so the test holds whatever speed the
    // voice has. The extra 400 ms give the first sentence some room but are too short for the
    // second.
    const int one_sentence_ms = clip["duration_ms"].get<int>();
    auto fitted =
        run_elvora({"say", "--out", out, "--pause-ms", std::to_string(one_sentence_ms + 400),
                    "-3 degrees and falling. "
                    "Snow is expected overnight across the whole region."});
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    auto fitted_clip = nlohmann::json::parse(fitted.out);
    // Trimming removes whole sentences from the end, and the reported text is what was really
    // spoken, not what was asked for.
    EXPECT_EQ(fitted_clip["description_text"], "-3 degrees and falling.");
    EXPECT_EQ(fitted_clip["was_trimmed"], true);

    // Two words already take longer than 300 ms. There is no shorter form than the first sentence,
    // so the command fails instead of cutting the speech off.
    auto too_long = run_elvora({"say", "--out", out, "--pause-ms", "300", "Hello there."});
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.err,
              "ERROR: The text does not fit a pause of 300 ms, not even its first sentence.\n");
}

TEST(Cli, VoicesListsTheSynthesizersEnglishVoices) {
    // One known voice is enough to show that the list comes through, one name to a line; the full
    // list depends on what is installed.
    auto voices = run_elvora({"voices"});
    EXPECT_EQ(voices.status, 0);
    EXPECT_THAT(voices.out, HasSubstr("cmu_us_slt_arctic_hts\n"));
}

// Ctrl-C against a run whose ffmpeg takes its time: a stand-in ffmpeg on PATH that sleeps.
class CliInterrupt : public ::testing::Test {
  protected:
    // The script prints a finished silence in ffmpeg's own wording, so there is a result that a
    // cancelled run could wrongly show. The file "started" is made after that and before the
    // sleep, so once it exists the script is in its slow step.
    void SetUp() override {
        test::write_script(dir / "ffmpeg",
                           "echo 'Input #0' >&2\necho '  Stream #0:0: Audio: pcm' >&2\n"
                           "echo 'silence_start: 1' >&2\n"
                           "echo 'silence_end: 2 | silence_duration: 1' >&2\n"
                           "touch '" +
                               (dir / "started").string() + "'\nsleep " + sleep_seconds);
    }
    // The changed PATH lasts only for this function. That is long enough, because a child receives
    // its environment when it is started.
    std::unique_ptr<subprocess_tracker::ChildProcess> start() {
        test::PathGuard path(test::path_with(dir.path()));
        auto child = subprocess_tracker::ChildProcess::start(
            {test::elvora_path(), "silences", test::media("tone.wav").string()}, true);
        // Waits for the script instead of for a fixed time, since a signal sent too early would
        // test the start of the program and not a running step. The limit of 20 s keeps a broken
        // start from hanging the test.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir / "started") &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(std::filesystem::exists(dir / "started")) << "the stand-in ffmpeg never ran";
        return child;
    }
    test::TempDir dir;
    // Set before SetUp writes the script, so 30 s is what a test gets unless it changes the value
    // and writes the script again.
    std::string sleep_seconds = "30";
};

// The first press asks the program to stop at the next chance; the second ends the running tool at
// once.
TEST_F(CliInterrupt, SecondPressKillsTheChildAndStops) {
    auto child = start();
    test::ChildOutput output(*child);
    child->send_signal(SIGINT);
    // The second press must come after the first was heard, however busy the machine.
    ASSERT_TRUE(output.wait_for_err("Press Ctrl-C again", 30)) << output.err;
    // The descriptor becomes readable when the child ends. With a timeout of 0, poll only looks
    // and returns at once, and a result of 0 means that the child is still running.
    pollfd exit_watch{child->exit_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&exit_watch, 1, 0), 0) << "the first press must not stop the step at once";
    child->send_signal(SIGINT);
    // The stand-in ffmpeg sleeps 30 s: ending well before that means it was killed.
    EXPECT_TRUE(output.read_to_end(20));
    // 130 is 128 plus 2, the number of SIGINT, the usual shell status for a program ended by
    // Ctrl-C.
    EXPECT_EQ(child->wait(), 130);
    EXPECT_EQ(output.out, "");
    EXPECT_THAT(output.err, HasSubstr("Cancelled"));
}

TEST_F(CliInterrupt, FirstPressStopsAtTheNextCancelPointWithoutResults) {
    sleep_seconds = "1";
    // The framework has already called SetUp with 30 s, so the script must be written again with
    // the new value, and before start() runs it.
    SetUp();
    auto child = start();
    test::ChildOutput output(*child);
    // A single press lets the tool finish its one second of sleep; the program then stops by
    // itself at its next check.
    child->send_signal(SIGINT);
    EXPECT_TRUE(output.read_to_end());
    EXPECT_EQ(child->wait(), 130);
    // The script did report a silence and ended normally, yet a cancelled run must not print it,
    // as a partial list would look complete.
    EXPECT_EQ(output.out, "");
    EXPECT_THAT(output.err, HasSubstr("Press Ctrl-C again"));
}

}  // namespace
}  // namespace elvora
