// The mix run on hand-written review documents of a real soundtrack (every deliverable, each
// mode and export subset, the refusals and the failure paths), the command line's mix, and
// process end to end against the fake Gemini server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/review/video_fingerprint.hpp"
#include "analysis/run/analysis.hpp"
#include "analysis/soundtrack/silence.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "render/captions.hpp"
#include "render/mix_run.hpp"
#include "speech/tts.hpp"
#include "support/browser_track.hpp"
#include "support/fake_gemini.hpp"
#include "support/meeting_video.hpp"
#include "support/test_support.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

// Measures with the silence code's own duration function, the same way for inputs and outputs.
double seconds_of(const fs::path& media) {
    return silence::_media_duration_seconds(media.string());
}

// Most tests change a few fields of the document from review, save it with write_review and give
// the path to run_mix, which gathers the messages in log and the steps in statuses. Both lists
// grow from one mix to the next and target stays where it was last set, so a test that mixes
// repeatedly resets what it is about to check. Members are built in the order declared: target is
// taken from out and has to follow it.
class MixRunTest : public ::testing::Test {
  protected:
    // speech.mp4: 12 s, the tone pauses from 2.0 to 4.5 s and from 8.0 to 9.0 s. Description 1
    // fits its pause; description 2's standard text is far too long for one second and its
    // extended text is empty (its old "description" must not be spoken); 3 is rejected.
    json review(const std::string& mode, const fs::path& input) {
        // Tests edit the entries by position, one less than their id: index 0 is the description
        // that fits, 1 the one too long for its pause, 2 the rejected one. The input path goes in
        // as given, relative or missing, because some tests depend on that.
        return json{
            {"input_file", input.string()},
            {"input_duration_ms", 12000},
            {"mode", mode},
            {"gemini_model", "gemini-2.5-flash"},
            {"api_calls_made", 3},
            {"skipped_frames", json::array({{{"timestamp_ms", 100}, {"reason", "duplicate"}}})},
            {"descriptions",
             json::array({{{"id", 1},
                           {"status", "approved"},
                           {"timestamp_ms", 2000},
                           {"gap_start_ms", 2000},
                           {"gap_end_ms", 4500},
                           {"gap_duration_ms", 2500},
                           {"standard_description", "Vote board."},
                           {"extended_description", "The vote board shows five votes to two."}},
                          {{"id", 2},
                           {"status", "approved"},
                           {"timestamp_ms", 8000},
                           {"gap_start_ms", 8000},
                           {"gap_end_ms", 9000},
                           {"gap_duration_ms", 1000},
                           {"standard_description",
                            "A council member stands at the podium and reads a long statement."},
                           {"extended_description", ""},
                           {"description", "Not to be spoken."}},
                          {{"id", 3},
                           {"status", "rejected"},
                           {"timestamp_ms", 5000},
                           {"gap_start_ms", 5000},
                           {"gap_end_ms", 6000},
                           {"gap_duration_ms", 1000},
                           {"standard_description", "Rejected."}}})}};
    }
    fs::path write_review(const json& document,
                          const std::string& name = "talk_elvora_review.json") {
        // The default name is the same at each call, so a later review replaces the earlier one.
        // That does not change the deliverables' names, which come from the input video. A name
        // with a folder in it needs that folder to exist.
        const fs::path path = dir / name;
        test::write_file(path, document.dump(2));
        return path;
    }
    // With no exports given, the mix makes whatever the mode allows; an empty set asks for nothing
    // but the log. The cancel check is called repeatedly during the mix, which some tests use to
    // look at the disk while it runs.
    std::vector<fs::path> run_mix(const fs::path& review_path,
                                  const ExportKeys& exports = std::nullopt,
                                  CancelCheck cancel = nullptr) {
        MixCallbacks callbacks;
        callbacks.message = [this](const std::string& m) { log.push_back(m); };
        callbacks.status = [this](const std::string& m) { statuses.push_back(m); };
        callbacks.cancel = std::move(cancel);
        return mix(review_path, target, true, callbacks, exports);
    }
    // Reads from the present target, so it has to be called before target is pointed elsewhere.
    // The base is the input's name without its extension.
    json sidecar(const std::string& base = "talk") {
        return json::parse(test::read_file(target / (base + "_elvora_log.json")));
    }
    // copy_file without options throws if the file is already there, so each name can be used once
    // in a test.
    fs::path input_copy(const std::string& name) {
        const fs::path path = dir / name;
        fs::copy_file(test::media("speech.mp4"), path);
        return path;
    }

    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    test::TempDir out;
    fs::path target = out.path();  // the output folder of the next mix
    std::vector<std::string> log;
    std::vector<std::string> statuses;
};

// The broadest check of a mix: the files and their order, their lengths, the messages, the steps,
// the log document and the description track as two outside parsers read it.
TEST_F(MixRunTest, ModeBothWritesEveryDeliverableAndTheLog) {
    const fs::path input = input_copy("talk.mp4");
    const auto made = run_mix(write_review(review("both", input)));
    const fs::path o = target;
    // The paths come back in this fixed order even though several deliverables are made side by
    // side and may finish in another.
    EXPECT_THAT(made, ElementsAre(o / "talk_elvora_standard.mp4", o / "talk_elvora_standard.mp3",
                                  o / "talk_elvora_extended.mp3", o / "talk_elvora_extended.mp4",
                                  o / "talk_descriptions_only.mp3", o / "talk_descriptions.vtt",
                                  o / "talk_descriptions.txt"));
    EXPECT_EQ(test::listing(o).size(), 8u) << "the seven deliverables and the log, nothing else";

    // Durations: the standard ones as long as the input, the extended ones longer by the clip.
    EXPECT_NEAR(seconds_of(made[0]), 12.0, 0.1);
    // The standard MP3 keeps the programme's length because its descriptions are laid over the
    // pauses.
    EXPECT_NEAR(seconds_of(made[1]), 12.0, 0.1);
    EXPECT_NEAR(seconds_of(made[4]), 12.0, 0.1);
    // The same text spoken here, by the same voice, is the clip the mix inserted.
    const double clip_s =
        static_cast<double>(
            tts::synthesize("The vote board shows five votes to two.", dir.path(), "clip.wav")
                .duration_ms) /
        1000.0;
    // Only description 1 has an extended text, so exactly one clip lengthens the extended
    // versions. With a clip of 2.5 s they would last 14.5 s.
    EXPECT_NEAR(seconds_of(made[2]), 12.0 + clip_s, 0.1);
    EXPECT_NEAR(seconds_of(made[3]), 12.0 + clip_s, 0.1);

    // Both approved descriptions are counted at the start, though the second yields no clip: its
    // standard text does not fit one second and its extended text is empty. That leaves one clip
    // for each version.
    EXPECT_THAT(log, Contains("Mixing 2 approved descriptions..."));
    EXPECT_THAT(log, Contains("  Desc 2: standard too long after trim, skipped"));
    EXPECT_THAT(log, Contains("Generated 1 standard + 1 extended TTS clips"));
    EXPECT_THAT(log, Contains("Extended video output: " + made[3].string()));
    EXPECT_EQ(log.back(), "Log written: " + (o / "talk_elvora_log.json").string());
    // The extended video starts right after the extended track and is encoded beside the
    // other deliverables, which are made two at a time once the standard track is mixed; the
    // last status is the wait for it.
    ASSERT_EQ(statuses.size(), 12u);
    // The first six steps follow one another, so their order is checked exactly.
    EXPECT_THAT(std::vector<std::string>(statuses.begin(), statuses.begin() + 6),
                ElementsAre("Loading review data...", "Verifying input file...",
                            "Generating TTS (2 descriptions)...", "Assembling extended audio...",
                            "Assembling extended video...", "Mixing standard audio..."));
    // These five are started by two workers, so only their presence is checked. Six before them
    // and the final wait after them make the twelve.
    EXPECT_THAT(
        std::vector<std::string>(statuses.begin() + 6, statuses.end() - 1),
        UnorderedElementsAre("Writing standard video...", "Writing standard audio (MP3)...",
                             "Assembling extended audio...", "Exporting descriptions-only audio...",
                             "Writing descriptions script..."));
    EXPECT_EQ(statuses.back(), "Assembling extended video...");

    const json logged = sidecar();
    EXPECT_EQ(logged["input_file"], input.string());
    EXPECT_EQ(logged["processing_mode"], "both");
    // Counts each entry of the review, the rejected one included.
    EXPECT_EQ(logged["total_descriptions_generated"], 3);
    // This figure follows the clips spoken, not the descriptions approved. Here one standard and
    // one extended clip make two, which happens to equal the approved descriptions; with other
    // texts the two counts part.
    EXPECT_EQ(logged["descriptions_approved"], 2);
    // Said plainly beside the counts above: two approved, one spoken in each version.
    EXPECT_EQ(logged["approved_descriptions"], 2);
    EXPECT_EQ(logged["standard_clips_spoken"], 1);
    EXPECT_EQ(logged["extended_clips_spoken"], 1);
    // The key is absent from a mix that ran to its end rather than set to false.
    EXPECT_FALSE(logged.contains("cancelled"));
    EXPECT_EQ(logged["descriptions_skipped_in_mix"], 1);
    // The reasons recorded by the analysis and those added by the mix are counted in one table:
    // the duplicate comes from the review's skipped_frames, the other from description 2.
    EXPECT_EQ(logged["frames_skipped_by_reason"],
              (json{{"duplicate", 1}, {"description-too-long-after-trim", 1}}));
    EXPECT_EQ(logged["estimated_api_cost_usd"], 0.0003);
    std::vector<std::string> paths;
    for (const auto& path : made)
        paths.push_back(path.string());
    EXPECT_EQ(logged["output_files"], json(paths));

    // The W3C validator's parser reads every cue as written. It objects to the two header lines
    // after the signature ("No blank line after the signature.") and to nothing else.
    const json checked = test::validate_vtt(made[5]);
    EXPECT_EQ(checked["errors"],
              json::parse(R"([{"message": "No blank line after the signature.", "line": 2},
                              {"message": "No blank line after the signature.", "line": 3}])"));
    // Only the placed standard text becomes a cue; description 2 was skipped, so it must not
    // appear in the track either.
    ASSERT_EQ(checked["cues"].size(), 1u);
    EXPECT_EQ(checked["cues"][0]["id"], "1");
    EXPECT_EQ(checked["cues"][0]["start"], 2.0);
    EXPECT_EQ(checked["cues"][0]["text"], "Vote board.");
    // Chromium's own track parser reads the same cue (the validator's times carry float noise).
    const json browser = test::browser_track_cues(made[5]);
    ASSERT_EQ(browser.size(), 1u);
    EXPECT_EQ(browser[0]["id"], "1");
    EXPECT_EQ(browser[0]["text"], "Vote board.");
    EXPECT_EQ(browser[0]["start"], 2.0);
    EXPECT_NEAR(browser[0]["end"].get<double>(), checked["cues"][0]["end"].get<double>(), 0.0005);
    const std::string vtt = test::read_file(made[5]);
    // The header lines and the hour field are checked on the raw text, since a parser would accept
    // other spellings of them.
    EXPECT_THAT(vtt,
                StartsWith("WEBVTT\nKind: descriptions\nLanguage: en\n\n1\n00:00:02.000 --> "));
    EXPECT_THAT(vtt, HasSubstr("\nVote board.\n"));
    const std::string script = test::read_file(made[6]);
    // In mode both the script carries the extended text, while the WebVTT track above carries the
    // standard one.
    EXPECT_THAT(script, HasSubstr("[0:02] The vote board shows five votes to two.\n"));
    // An empty extended text is final: the entry's old description field must not be used in its
    // place.
    EXPECT_THAT(script, ::testing::Not(HasSubstr("Not to be spoken.")));
    // The run's own workspace is gone with its clips.
    EXPECT_TRUE(test::listing(workspace::app_workspace_root()).empty());
    // No child process is still registered once the mix has returned.
    EXPECT_EQ(subprocess_tracker::active_count(), 0u);
}

// The mode and the export keys both have to allow a deliverable. A key that belongs to the other
// mode is passed over without an error, as extended_audio is in a standard review.
TEST_F(MixRunTest, ModesAndExportKeysChooseTheDeliverables) {
    const fs::path input = input_copy("talk.mp4");
    struct Case {
        const char* mode;
        ExportKeys exports;
        std::vector<std::string> made;
    };
    // The script key stands for two files, the WebVTT track and the text. The last case shows that
    // an empty set means nothing at all, unlike no set, which means everything.
    const std::vector<Case> cases = {
        {"standard",
         std::set<std::string>{"standard_audio", "descriptions_script", "extended_audio"},
         {"talk_elvora_standard.mp3", "talk_descriptions.vtt", "talk_descriptions.txt"}},
        {"extended",
         std::set<std::string>{"extended_audio", "descriptions_only", "standard_video"},
         {"talk_elvora_extended.mp3", "talk_descriptions_only.mp3"}},
        {"both", std::set<std::string>{}, {}},
    };
    for (const auto& c : cases) {
        // Each mode gets a folder that does not exist yet, so the mix also has to create it and
        // the listing below holds this case's files only.
        target = out / c.mode;
        log.clear();
        const auto made = run_mix(write_review(review(c.mode, input)), c.exports);
        std::vector<std::string> names;
        for (const auto& path : made)
            names.push_back(path.filename().string());
        EXPECT_EQ(names, c.made) << c.mode;
        EXPECT_TRUE(fs::exists(target / "talk_elvora_log.json"))
            << c.mode << ": the log is always written";
        // One more than the deliverables, for the log.
        EXPECT_EQ(test::listing(target).size(), c.made.size() + 1) << c.mode;
    }
}

// Goes through the reviews that a mix refuses or that leave it with little to do. Where a refusal
// has to come before any work, target is pointed at a folder that does not exist: its absence
// afterwards shows that nothing was begun.
TEST_F(MixRunTest, RefusalsAndEdgeCases) {
    const fs::path input = input_copy("talk.mp4");
    // Nothing approved: nothing written, not even a log.
    json none = review("both", input);
    for (auto& entry : none["descriptions"])
        entry["status"] = "rejected";
    // An empty result here is a normal return, not an exception: having nothing to mix is not an
    // error.
    EXPECT_TRUE(run_mix(write_review(none)).empty());
    EXPECT_EQ(log.back(), "No approved descriptions to mix. Exiting.");
    EXPECT_TRUE(test::listing(target).empty());

    // Every standard text too long: the standard deliverables asked for still come, with the
    // programme's sound unchanged, and the log counts the skipped text and says why.
    json too_long = review("standard", input);
    // With description 1 rejected, only the one too long for its second is left.
    too_long["descriptions"][0]["status"] = "rejected";
    const auto standard_only = run_mix(write_review(too_long));
    // The descriptions-only track and the script are left out although no export set excluded
    // them, since there is nothing spoken to put in them.
    EXPECT_EQ(standard_only, (std::vector<fs::path>{target / "talk_elvora_standard.mp4",
                                                    target / "talk_elvora_standard.mp3"}));
    EXPECT_EQ(sidecar()["descriptions_skipped_in_mix"], 1);
    EXPECT_THAT(log, Contains(HasSubstr("No standard description could be placed in a pause")));
    EXPECT_EQ(test::listing(target),
              (std::vector<std::string>{"talk_elvora_log.json", "talk_elvora_standard.mp3",
                                        "talk_elvora_standard.mp4"}));
    EXPECT_NEAR(seconds_of(standard_only[1]), 12.0, 0.1);
    // Emptied because later parts of this test return to the same folder and list it.
    for (const auto& name : test::listing(target))
        fs::remove(target / name);

    // The recorded duration may be off by 5000 ms, not by 5001.
    json off = review("standard", input);
    // The nominal 12000 ms plus 5001 gives the 17001 that the message quotes.
    off["input_duration_ms"] = 12000 + 5001;
    try {
        run_mix(write_review(off));
        ADD_FAILURE() << "a stale duration was mixed";
    } catch (const InputError& e) {
        EXPECT_THAT(e.what(), StartsWith("Review JSON: recorded input_duration_ms (17001ms) does "
                                         "not match a fresh probe of input_file ("));
        EXPECT_THAT(e.what(), HasSubstr("re-run analysis on this file."));
    }
    // The accepted side of the limit is set from the probed length, so the difference is exactly
    // 5000 ms however long the file really is.
    const auto probed = media_tools::probe_video(input.string()).duration_ms;
    off["input_duration_ms"] = probed + 5000;
    // An empty export set is enough here: the duration is checked even when no deliverable is
    // wanted.
    EXPECT_NO_THROW(run_mix(write_review(off), std::set<std::string>{}));

    // A video without sound is refused before any work, as the analysis refuses it.
    target = out / "mute";
    const fs::path mute = dir / "mute.mp4";
    // Drops the sound and copies the picture, so the video differs from the good input only in
    // lacking a soundtrack.
    auto muted = test::run_program({"ffmpeg", "-v", "error", "-i", input.string(), "-an", "-c:v",
                                    "copy", "-y", mute.string()});
    ASSERT_EQ(muted.status, 0) << muted.err;
    EXPECT_EQ(test::error_message<InputError>([&] { run_mix(write_review(review("both", mute))); }),
              "The video " + mute.string() +
                  " has no sound track. Elvora speaks its descriptions in the pauses of the "
                  "soundtrack, so it needs one: give a copy of the video with its sound (a "
                  "silent track will do).");
    EXPECT_FALSE(fs::exists(target)) << "not even the output folder";
    target = out.path();

    // Missing keys and a missing input.
    json missing = review("both", input);
    // Two keys are removed to show that the message names them together instead of stopping at the
    // first.
    missing.erase("mode");
    missing.erase("input_duration_ms");
    EXPECT_EQ(test::error_message<InputError>([&] { run_mix(write_review(missing)); }),
              "Review JSON is missing required keys: ['mode', 'input_duration_ms']");
    // An approved entry without the times that place it stops the mix before anything is
    // spoken or written; a rejected one without them is no matter.
    for (const char* key : {"gap_start_ms", "gap_end_ms", "timestamp_ms"}) {
        // A fresh folder for each key, so that a folder left by one round cannot hide a failure in
        // the next.
        target = out / key;
        statuses.clear();
        json unplaced = review("both", input);
        // Index 1 is description 2, which is approved. The message names the id, not the position.
        unplaced["descriptions"][1].erase(key);
        EXPECT_EQ(test::error_message<ValidationError>([&] { run_mix(write_review(unplaced)); }),
                  fmt::format("Review JSON: approved description 2 has no whole-number '{}', so "
                              "it cannot be placed. Run the analysis again, or un-approve it in "
                              "the review window.",
                              key));
        EXPECT_FALSE(fs::exists(target)) << key << ": not even the output folder";
        // statuses was cleared for this round, so an entry about speech could only come from this
        // mix.
        EXPECT_THAT(statuses, Not(Contains(HasSubstr("Generating TTS")))) << key;
    }
    target = out.path();
    // A pause that ends before it starts is refused by the id the reviewer sees.
    json reversed = review("both", input);
    // The times of the 2.5 s pause are exchanged, which would give it a length of minus 2500 ms.
    reversed["descriptions"][0]["gap_start_ms"] = 4500;
    reversed["descriptions"][0]["gap_end_ms"] = 2000;
    EXPECT_THAT(test::error_message<ValidationError>([&] { run_mix(write_review(reversed)); }),
                StartsWith("Review JSON: approved description 1 has a pause that ends (2000ms) "
                           "before it starts (4500ms)"));
    // A written pause length beyond the pause is not trusted: a sentence of about four
    // seconds does not fit the pause of 2.5 s, whatever gap_duration_ms says.
    json longer = review("standard", input);
    // The pause still runs from 2000 to 4500, so the 9000 contradicts the times beside it. The mix
    // goes by the times, and the sentence is skipped as too long.
    longer["descriptions"][0]["gap_duration_ms"] = 9000;
    longer["descriptions"][0]["standard_description"] =
        "The council clerk reads out the full list of everyone present at the meeting tonight.";
    log.clear();
    run_mix(write_review(longer), std::set<std::string>{"descriptions_script"});
    EXPECT_THAT(log, Contains("  Desc 1: standard too long after trim, skipped"));
    for (const auto& name : test::listing(target))
        fs::remove_all(target / name);
    json rejected_unplaced = review("standard", input);
    // Index 2 is the rejected description, whose missing time is ignored because it is not going
    // to be placed.
    rejected_unplaced["descriptions"][2].erase("gap_start_ms");
    EXPECT_NO_THROW(run_mix(write_review(rejected_unplaced), std::set<std::string>{}));

    // A name the folder cannot hold is refused before anything is spoken.
    target = out / "long";
    statuses.clear();
    // The longest output name adds the 22 characters of _descriptions_only.mp3 to the stem: 240
    // and 22 make the 262 in the message. The input itself, at 244, still fits within 255, so it
    // can be created.
    const std::string stem(240, 'a');
    const fs::path long_named = input_copy(stem + ".mp4");
    EXPECT_EQ(
        test::error_message<InputError>([&] { run_mix(write_review(review("both", long_named))); }),
        fmt::format("The file name {}_descriptions_only.mp3 is 262 bytes long, and the file "
                    "system of {} allows 255. Give the video a shorter name and try again.",
                    stem, target.string()));
    // The length is checked from the planned names, before speech is made that could not be saved.
    EXPECT_THAT(statuses, Not(Contains(HasSubstr("Generating TTS"))));
    target = out.path();

    json gone = review("both", dir / "gone.mp4");
    EXPECT_EQ(test::error_message<NotFoundError>([&] { run_mix(write_review(gone)); }),
              "Input video not found: " + (dir / "gone.mp4").string() +
                  ". Put the video back there, or set \"input_file\" in the review to where it "
                  "is now.");
    // A pipe with nobody writing to it blocks a reader that opens it, so the mix has to look at
    // the kind of file before opening it. A mix that did not would hang here rather than fail.
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.mp4");
    for (const char* name : {"pipe.mp4", "folder.mp4"}) {
        EXPECT_EQ(
            test::error_message<InputError>(
                [&] { run_mix(write_review(review("both", dir / name))); }),
            "Input video is not a file but a folder, device or pipe: " + (dir / name).string() +
                ". The review must name the video itself; run the analysis again on the "
                "video.");
    }

    // An input without an extension gives ".mp4" video names.
    target = out / "bare";
    // The copy has no extension from which the output could take its own.
    const fs::path bare = input_copy("talk");
    const auto made =
        run_mix(write_review(review("standard", bare)), std::set<std::string>{"standard_video"});
    EXPECT_THAT(made, ElementsAre(target / "talk_elvora_standard.mp4"));
}

// The descriptions-only track speaks each description where the description track's cue says
// it is heard: at its frame's time when the pause leaves room, not at the pause's start.
TEST_F(MixRunTest, TheDescriptionsOnlyTrackSoundsWhereTheCuesStart) {
    // The pause is widened to 500 to 5500 with the frame at 3000, so its start and the frame's
    // time are 2.5 s apart and a track that used the wrong one would be plainly off.
    json document = review("standard", input_copy("talk.mp4"));
    document["descriptions"][0]["gap_start_ms"] = 500;
    document["descriptions"][0]["gap_end_ms"] = 5500;
    document["descriptions"][0]["timestamp_ms"] = 3000;
    // Leaves one description, so the first sound in the track can only be its speech.
    document["descriptions"][1]["status"] = "rejected";
    const auto made = run_mix(write_review(document),
                              std::set<std::string>{"descriptions_only", "descriptions_script"});
    ASSERT_TRUE(fs::exists(target / "talk_descriptions_only.mp3"))
        << ::testing::PrintToString(made);
    const auto cues = captions::read_captions(target / "talk_descriptions.vtt").cues;
    ASSERT_EQ(cues.size(), 1u);
    // The cue gives the expected time; what follows checks that the sound agrees with it.
    EXPECT_EQ(cues[0].start_ms, 3000);
    // The first sound of the track, as ffmpeg's silence detector hears it.
    const auto run = test::run_program({media_tools::get_ffmpeg().string(), "-hide_banner", "-i",
                                        (target / "talk_descriptions_only.mp3").string(), "-af",
                                        "silencedetect=noise=-50dB:d=0.2", "-f", "null", "-"});
    // silencedetect writes its findings to standard error, which is why the search below is in err
    // and the run does not lower the log level.
    ASSERT_EQ(run.status, 0) << run.err;
    // The track begins silent, so the end of the first silence is the moment the voice starts.
    const auto at = run.err.find("silence_end: ");
    ASSERT_NE(at, std::string::npos) << run.err;
    // The voice's own lead-in of silence (under 0.4 s) comes after the cue's start.
    const double sound_ms = std::stod(run.err.substr(at + 13)) * 1000.0;
    // A little slack below the cue's start allows for the coarse edges of MP3 and of the detector.
    EXPECT_GE(sound_ms, 3000.0 - 50.0) << run.err;
    EXPECT_LT(sound_ms, 3400.0) << run.err;
}

// The review accepts a pause in the two seconds after the end, but the mix has no sound or picture
// there to put it on. It has to be left out of the soundtrack and of the cues alike, or the two
// would disagree.
TEST_F(MixRunTest, ADescriptionPlacedPastTheVideosEndIsNeitherMixedNorCued) {
    // The talk ends at 12 s; a hand-edited pause in the slack after it.
    json document = review("standard", input_copy("talk.mp4"));
    document["descriptions"][1]["gap_start_ms"] = 12500;
    document["descriptions"][1]["gap_end_ms"] = 14000;  // a review allows 2 s of slack
    document["descriptions"][1]["timestamp_ms"] = 12500;
    // Short enough for its pause of 1500 ms, so that the position is the only reason to skip it.
    document["descriptions"][1]["standard_description"] = "End.";
    run_mix(write_review(document), std::set<std::string>{"standard_video", "descriptions_script"});
    EXPECT_THAT(
        log,
        Contains(HasSubstr("Skipped description at 12500ms: past-the-end (the input ends at 12")));
    EXPECT_THAT(log, Not(Contains(HasSubstr("Overlaid description at 12500ms"))));
    const auto cues = captions::read_captions(target / "talk_descriptions.vtt").cues;
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].text, "Vote board.");
    // Speech laid at 12.5 s must not stretch the video beyond its own 12 s.
    EXPECT_NEAR(seconds_of(target / "talk_elvora_standard.mp4"), 12.0, 0.1);
}
TEST_F(MixRunTest, ARelativeInputIsReadFromTheReviewsFolderNotTheWorkingFolder) {
    // The project folder: the review and its video side by side, the video named relatively.
    fs::create_directory(dir / "project");
    fs::copy_file(test::media("speech.mp4"), dir / "project" / "talk.mp4");
    // A bare file name: it means different files depending on the folder it is read from.
    json document = review("standard", "talk.mp4");
    const fs::path review_path = write_review(document, "project/talk_elvora_review.json");
    // Another video of the same name where the mix is started from must not be taken.
    test::TempDir elsewhere;
    // Not a video at all, so a mix that took it would fail instead of passing by chance.
    test::write_file(elsewhere / "talk.mp4", "not the video");
    // The working folder belongs to the whole process, so it has to be put back even when an
    // assertion leaves the test early. The old folder is noted when restore is built, before the
    // change below. Being declared after elsewhere, restore is destroyed first, so the process has
    // left that folder by the time it is cleaned up.
    struct WorkingFolder {
        fs::path before = fs::current_path();
        ~WorkingFolder() { fs::current_path(before); }
    } restore;
    fs::current_path(elsewhere.path());
    const auto made = run_mix(review_path, std::set<std::string>{"standard_audio"});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NEAR(seconds_of(made[0]), 12.0, 0.1);

    // Not found: the message says where it looked and what the review says.
    fs::remove(dir / "project" / "talk.mp4");
    // The working folder still holds a talk.mp4 at this point, so this also shows that the mix
    // does not fall back on it.
    EXPECT_EQ(test::error_message<NotFoundError>([&] { run_mix(review_path); }),
              "Input video not found: " + (dir / "project" / "talk.mp4").string() +
                  " (the review's \"talk.mp4\", read from the review's folder). Put the video "
                  "back there, or set \"input_file\" in the review to where it is now.");
}

// A video can be replaced under the same name by one of the same length, which the duration check
// cannot notice. The fingerprint kept in the review has to catch it.
TEST_F(MixRunTest, AVideoOtherThanTheReviewedOneIsRefusedBeforeAnyWork) {
    const fs::path input = input_copy("talk.mp4");
    json document = review("standard", input);
    // Taken while the original is still in place, with the functions the program itself provides.
    document["input_fingerprint"] = fingerprint_record(fingerprint_video(input));
    const fs::path review_path = write_review(document);
    // Another recording of the same length in its place: the same stream, other container bytes.
    const fs::path other = dir / "other.mp4";
    // Streams are copied and only the title is new, so picture, sound and length stay the same
    // while the bytes of the file change.
    auto remuxed = test::run_program({"ffmpeg", "-v", "error", "-i", input.string(), "-c", "copy",
                                      "-metadata", "title=Another meeting", "-y", other.string()});
    ASSERT_EQ(remuxed.status, 0) << remuxed.err;
    // Makes sure that the refusal below cannot be due to the duration.
    ASSERT_NEAR(seconds_of(other), seconds_of(input), 0.05);
    // Takes the place of the original at the very path the review names.
    fs::rename(other, input);
    EXPECT_EQ(test::error_message<InputError>([&] { run_mix(review_path); }),
              "The video at " + input.string() +
                  " is not the one this review was made from (its size or its first or last MiB "
                  "differ). Put the original video there, or run the analysis again on this "
                  "one.");
    EXPECT_TRUE(test::listing(target).empty());

    // The same review without a fingerprint (written before there were any) mixes as before.
    document.erase("input_fingerprint");
    // Saved under the default name again, so review_path now leads to the version without a
    // fingerprint. The replaced video is still there and is accepted.
    write_review(document);
    EXPECT_EQ(run_mix(review_path, std::set<std::string>{"standard_audio"}).size(), 1u);
}

// One deliverable is made to fail while the others can succeed. The exception has to carry both
// the files written and the failure, the log has to hold the same, and the command line has to
// turn it into status 1.
TEST_F(MixRunTest, AFailedExtendedVideoLeavesTheRestAndTheLogAndIsReportedAsAFailure) {
    const fs::path input = input_copy("talk.mp4");
    test::TempDir bin;
    test::write_script(bin / "ffmpeg",
                       "for a in \"$@\"; do if [ \"$a\" = -filter_complex_script ]; then "
                       "echo 'encoder refused' >&2; exit 1; fi; done\nexec /usr/bin/ffmpeg \"$@\"");
    test::PathGuard path(test::path_with(bin.path()));
    const fs::path review_path = write_review(review("extended", input));
    std::vector<std::string> names;
    try {
        run_mix(review_path);
        ADD_FAILURE() << "a failed deliverable was reported as success";
    } catch (const DeliverablesFailed& e) {
        // The written files are reported through the exception, because a call that throws returns
        // no list.
        for (const auto& p : e.made())
            names.push_back(p.filename().string());
        ASSERT_EQ(e.failed().size(), 1u);
        EXPECT_EQ(e.failed()[0].key, "extended_video");
        // Five counts files: four written and one failed, with the script key accounting for two
        // of the four.
        EXPECT_THAT(std::string(e.what()),
                    StartsWith("1 of 5 deliverables failed: extended_video ("));
        EXPECT_THAT(std::string(e.what()), EndsWith("); the others were written."));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"talk_elvora_extended.mp3", "talk_descriptions_only.mp3",
                                        "talk_descriptions.vtt", "talk_descriptions.txt"}));
    EXPECT_THAT(log, Contains(StartsWith("Extended video failed: ")));
    EXPECT_FALSE(fs::exists(target / "talk_elvora_extended.mp4"));
    // Four deliverables and the log. A half-written video or a temporary name would make it six.
    EXPECT_EQ(test::listing(target).size(), 5u) << "no temporary file left behind";
    const json written = sidecar();
    EXPECT_EQ(written["output_files"].size(), 4u);
    ASSERT_EQ(written["failed_outputs"].size(), 1u);
    EXPECT_EQ(written["failed_outputs"][0]["key"], "extended_video");
    EXPECT_THAT(written["failed_outputs"][0]["error"].get<std::string>(),
                HasSubstr("encoder refused"));

    // The command line prints what was written, then the failure last, with status 1.
    for (const auto& name : names)
        fs::remove(target / name);
    auto result = test::run_elvora({"mix", review_path.string(), "--out", target.string()});
    EXPECT_EQ(result.status, 1) << result.err;
    // Standard output holds only the paths of the files written, one to a line; the failure goes
    // to standard error.
    EXPECT_EQ(split_lines(result.out).size(), 4u) << result.out;
    const auto lines = split_lines(strip(result.err));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("ERROR: 1 of 5 deliverables failed: extended_video ("));
}

TEST_F(MixRunTest, TheEncodesBesideTheExtendedVideoRunAtALowerPriorityThanIt) {
    const fs::path input = input_copy("talk.mp4");
    test::TempDir bin;
    // Each ffmpeg notes the niceness it was started at and what it makes.
    test::write_script(bin / "ffmpeg", "echo \"$(nice) $*\" >> '" + (bin / "started").string() +
                                           "'\nexec /usr/bin/ffmpeg \"$@\"");
    test::PathGuard path(test::path_with(bin.path()));
    // The test may itself run at some niceness, so the expectations are relative to it and not to
    // zero.
    const int usual = std::stoi(test::run_program({"nice"}).out);
    run_mix(write_review(review("both", input)));
    // The extended video's encode, and the encodes of the tracks made while it runs: the
    // standard video and the three MP3s.
    std::optional<int> picture;
    std::vector<int> beside;
    std::istringstream started(test::read_file(bin / "started"));
    for (std::string line; std::getline(started, line);) {
        // stoi reads the number at the start of the line and stops at the space before the
        // arguments.
        const int niceness = std::stoi(line);
        // Calls are told apart by their arguments. The space after .wav means that another
        // argument follows, so the file is an input of the call and not the output at its end;
        // this leaves out the calls that make those files.
        if (line.find("-filter_complex_script") != std::string::npos)
            picture = niceness;
        else if (line.find("_audio.wav ") != std::string::npos ||
                 line.find("descriptions_only.wav ") != std::string::npos)
            beside.push_back(niceness);
    }
    EXPECT_EQ(picture, usual) << "the extended video's encoder keeps its priority";
    // Four calls, each ten steps lower: from 0 that is 10, and from 12 it is 19, because niceness
    // ends there.
    EXPECT_EQ(beside, std::vector<int>(4, std::min(usual + 10, 19)));
}

// The deliverables made while the extended video encodes go two at a time: the three MP3s,
// each held a second here so that their runs can be seen, overlap in pairs and never three.
TEST_F(MixRunTest, TheDeliverablesBesideTheExtendedVideoAreMadeTwoAtATime) {
    const fs::path input = input_copy("talk.mp4");
    test::TempDir bin;
    const fs::path runs = bin / "runs";
    // Only the MP3 encodes are slowed. Each notes its start, waits a second, runs the real encoder
    // and appends its start and end as one line. The encoder's status is kept and returned, or a
    // failed encode would look like a success.
    test::write_script(bin / "ffmpeg",
                       "case \"$*\" in *libmp3lame*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                       "start=$(date +%s.%N)\nsleep 1\n/usr/bin/ffmpeg \"$@\"\nstatus=$?\n"
                       "echo \"$start $(date +%s.%N)\" >> '" +
                           runs.string() + "'\nexit $status");
    test::PathGuard path(test::path_with(bin.path()));
    run_mix(write_review(review("both", input)));
    for (const char* name :
         {"talk_elvora_standard.mp3", "talk_elvora_extended.mp3", "talk_descriptions_only.mp3"})
        EXPECT_GT(seconds_of(target / name), 10.0) << name;

    std::vector<std::pair<double, double>> spans;
    std::istringstream lines(test::read_file(runs));
    for (double from = 0, to = 0; lines >> from >> to;)
        spans.emplace_back(from, to);
    // One line for each MP3; fewer would mean that an encode took another path and the overlap
    // below proved nothing.
    ASSERT_EQ(spans.size(), 3u);
    int most = 0;
    for (const auto& [from, to] : spans) {
        // How many runs were going at the moment this one started.
        int at_once = 0;
        // A run counts from its start up to but not including its end, so it counts itself and a
        // run ending at that moment does not. With runs of 0 to 1.2, 0.1 to 1.3 and 1.2 to 2.4 the
        // counts are 1, 2 and 2. Starting moments are enough to look at, since the number can only
        // rise there.
        for (const auto& [other_from, other_to] : spans)
            at_once += other_from <= from && from < other_to;
        most = std::max(most, at_once);
    }
    // One would mean that they were made in turn, three that the limit was not kept.
    EXPECT_EQ(most, 2) << "the three MP3s were not made two at a time";
}

// The mix makes other deliverables while the encode runs in the background, so a cancel has to
// reach that encode as well. Merely waiting for it would keep the user for its full length.
TEST_F(MixRunTest, ACancelStopsTheExtendedVideosEncodeInsteadOfWaitingForIt) {
    // The extended video's encoder would take a minute; the user cancels once it runs.
    const fs::path input = input_copy("talk.mp4");
    test::TempDir bin;
    const fs::path pid_file = bin / "extended.pid";
    const fs::path finished = bin / "extended.finished";
    test::write_script(bin / "ffmpeg",
                       "for a in \"$@\"; do if [ \"$a\" = -filter_complex_script ]; then " +
                           test::shell_records_pid(pid_file) + "; sleep 60; touch '" +
                           finished.string() +
                           "'; exec /usr/bin/ffmpeg \"$@\"; fi; done\n"
                           "exec /usr/bin/ffmpeg \"$@\"");
    test::PathGuard path(test::path_with(bin.path()));
    const fs::path review_path = write_review(review("both", input));
    const auto started = std::chrono::steady_clock::now();
    // The pid file appears when the encoder starts, so the cancel comes while it is running and
    // not before.
    run_mix(review_path, std::nullopt, [&] { return fs::exists(pid_file); });
    const auto pid = test::recorded_pid(pid_file, 5);
    ASSERT_TRUE(pid) << "the extended video had not started";
    // Less than the 60 s of sleep, so a mix that waited cannot meet it, with room left for the
    // rest of the work.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50))
        << "the cancel waited for the encode";
    // Signal 0 delivers nothing and only asks whether the process exists, so a result other than 0
    // means it is gone.
    EXPECT_NE(::kill(*pid, 0), 0) << "the extended video's encoder still runs";
    EXPECT_FALSE(fs::exists(finished)) << "the mix waited for the encode instead of stopping it";
    EXPECT_FALSE(fs::exists(target / "talk_elvora_extended.mp4"));
    EXPECT_THAT(log, Contains("Cancelled: the extended video was not finished."));
    EXPECT_EQ(sidecar()["cancelled"], true);
    // The unfinished output is written under a temporary name of this kind, and it has to be
    // removed on a cancel too.
    for (const auto& name : test::listing(target))
        EXPECT_FALSE(name.starts_with(".elvora-tmp-")) << name;
}

// Each deliverable made to fail in its own way: the others are still written, the log lists
// exactly the failed one, and the run ends as a failure naming it.
TEST_F(MixRunTest, EachDeliverablesFailureIsCollectedAndTheOthersAreWritten) {
    struct Case {
        const char* key;
        // A stand-in ffmpeg's test of its arguments ("$a" each, "$last" the output) that
        // refuses this deliverable's encode; empty when a folder is put in its place instead.
        std::string refuse_when;
        const char* blocked_name;       // a folder where this output file should go
        std::vector<std::string> lost;  // the outputs not written
    };
    // The script key appears twice because its two files are written in turn. When the WebVTT
    // track cannot be written the text is lost with it; when only the text is blocked the track is
    // already there.
    const std::vector<Case> cases = {
        {"standard_video", "[ \"$a\" = copy ]", "", {"talk_elvora_standard.mp4"}},
        {"standard_audio", "", "talk_elvora_standard.mp3", {"talk_elvora_standard.mp3"}},
        {"extended_audio", "", "talk_elvora_extended.mp3", {"talk_elvora_extended.mp3"}},
        {"descriptions_only",
         "case \"$a\" in *descriptions_only.wav) true;; *) false;; esac",
         "",
         {"talk_descriptions_only.mp3"}},
        {"descriptions_script",
         "",
         "talk_descriptions.vtt",
         {"talk_descriptions.vtt", "talk_descriptions.txt"}},
        {"descriptions_script", "", "talk_descriptions.txt", {"talk_descriptions.txt"}},
    };
    // In the order in which the mix reports them, since the lists below are compared in order.
    const std::vector<std::string> all = {"talk_elvora_standard.mp4",   "talk_elvora_standard.mp3",
                                          "talk_elvora_extended.mp3",   "talk_elvora_extended.mp4",
                                          "talk_descriptions_only.mp3", "talk_descriptions.vtt",
                                          "talk_descriptions.txt"};
    const fs::path input = input_copy("talk.mp4");
    const fs::path review_path = write_review(review("both", input));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.blocked_name);
        // Created anew in each round, so neither a blocking folder nor a refusing ffmpeg carries
        // over into the next case.
        test::TempDir bin;
        test::TempDir folder;
        target = folder.path();
        // The loop looks at each argument in turn and refuses as soon as one matches; otherwise
        // the call goes on to the real program with its arguments unchanged.
        test::write_script(bin / "ffmpeg",
                           c.refuse_when.empty()
                               ? "exec /usr/bin/ffmpeg \"$@\""
                               : "for a in \"$@\"; do if " + c.refuse_when +
                                     "; then echo 'encoder refused' >&2; exit 1; fi; done\n"
                                     "exec /usr/bin/ffmpeg \"$@\"");
        test::PathGuard path(test::path_with(bin.path()));
        if (*c.blocked_name)
            fs::create_directory(target / c.blocked_name);
        std::vector<std::string> made;
        try {
            run_mix(review_path);
            ADD_FAILURE() << "a failed deliverable was reported as success";
        } catch (const DeliverablesFailed& e) {
            for (const auto& p : e.made())
                made.push_back(p.filename().string());
            ASSERT_EQ(e.failed().size(), 1u);
            EXPECT_EQ(e.failed()[0].key, c.key);
        }
        // What is left of the full list after taking out the lost names, in the same order.
        std::vector<std::string> expected;
        for (const auto& name : all) {
            if (std::find(c.lost.begin(), c.lost.end(), name) == c.lost.end())
                expected.push_back(name);
        }
        EXPECT_EQ(made, expected);
        for (const auto& name : expected)
            EXPECT_TRUE(fs::is_regular_file(target / name)) << name;
        const json written = sidecar();
        // One entry for the key even when it cost two files.
        ASSERT_EQ(written["failed_outputs"].size(), 1u);
        EXPECT_EQ(written["failed_outputs"][0]["key"], c.key);
        EXPECT_EQ(written["output_files"].size(), expected.size());
        for (const auto& name : test::listing(target))
            EXPECT_FALSE(name.starts_with(".elvora-tmp-")) << name;
        // The run's speech is released on this path too.
        const fs::path root = workspace::app_workspace_root();
        // A workspace may remain after a failure, but no spoken clips may be left in it.
        for (const auto& run : test::listing(root)) {
            const fs::path tts = root / run / "tts";
            EXPECT_TRUE(!fs::exists(tts) || test::listing(tts).empty()) << tts;
        }
    }
}

// The deliverables keep the input's container, so their codecs have to suit it. The standard video
// keeps the input's picture codec, while the extended one is encoded again, in VP9 for WebM and
// H.264 for the others. AVI shows the difference: MPEG-4 stays in the standard video and becomes
// H.264 in the extended one.
TEST_F(MixRunTest, EveryVideoContainerGetsVideosItsPlayersRead) {
    struct Case {
        const char* extension;
        std::vector<std::string> encoders;  // of the input
        const char* input_video;            // codecs ffprobe names
        const char* standard_audio;
        const char* extended_video;
        const char* extended_audio;
    };
    const std::vector<Case> cases = {
        {".mp4", {"-c:v", "libx264", "-c:a", "aac"}, "h264", "aac", "h264", "aac"},
        {".m4v", {"-c:v", "libx264", "-c:a", "aac"}, "h264", "aac", "h264", "aac"},
        {".mov", {"-c:v", "libx264", "-c:a", "aac"}, "h264", "aac", "h264", "aac"},
        {".mkv", {"-c:v", "libx264", "-c:a", "aac"}, "h264", "aac", "h264", "aac"},
        {".webm",
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"},
         "vp9",
         "opus",
         "vp9",
         "opus"},
        {".avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}, "mpeg4", "mp3", "h264", "mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const fs::path input = dir / (std::string("talk") + c.extension);
        // A small picture at ten frames a second keeps the many encodes short. Twelve seconds suit
        // the times in the review document.
        std::vector<std::string> make = {"ffmpeg",
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=160x120:rate=10:duration=12",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:sample_rate=48000:duration=12"};
        make.insert(make.end(), c.encoders.begin(), c.encoders.end());
        // Ends the file with the shorter of the two generated sources.
        make.insert(make.end(), {"-shortest", "-y", input.string()});
        auto made_input = test::run_program(make);
        ASSERT_EQ(made_input.status, 0) << made_input.err;
        json document = review("both", input);
        // Containers and codecs round the length differently, so the recorded duration is taken
        // from the file just made.
        document["input_duration_ms"] = media_tools::probe_video(input.string()).duration_ms;
        test::TempDir folder;
        target = folder.path();
        try {
            // Only the videos are asked for; the audio files do not depend on the container.
            run_mix(write_review(document),
                    std::set<std::string>{"standard_video", "extended_video"});
        } catch (const std::exception& e) {
            // Noted as a failure, after which the next container is still tried, so one run shows
            // each container that does not work.
            ADD_FAILURE() << e.what();
            continue;
        }

        const fs::path standard = target / (std::string("talk_elvora_standard") + c.extension);
        const fs::path extended = target / (std::string("talk_elvora_extended") + c.extension);
        struct Expect {
            fs::path file;
            const char* video;
            const char* audio;
        };
        for (const Expect& e : {Expect{standard, c.input_video, c.standard_audio},
                                Expect{extended, c.extended_video, c.extended_audio}}) {
            SCOPED_TRACE(e.file.filename().string());
            const auto facts = test::ffprobe(
                e.file, {"-show_entries", "stream=codec_type,codec_name:format=duration"});
            std::vector<std::string> streams;
            for (const auto& stream : facts["streams"])
                streams.push_back(stream["codec_type"].get<std::string>() + ":" +
                                  stream["codec_name"].get<std::string>());
            // The whole list is compared, so an extra stream or sound placed before picture fails
            // as well.
            EXPECT_EQ(streams, (std::vector<std::string>{std::string("video:") + e.video,
                                                         std::string("audio:") + e.audio}));
            const double seconds = std::stod(facts["format"]["duration"].get<std::string>());
            // AVI's index states a compressed sound track up to a quarter second long.
            if (e.file == standard)
                EXPECT_NEAR(seconds, 12.0, std::string(c.extension) == ".avi" ? 0.25 : 0.15);
            else
                EXPECT_GT(seconds, 13.0) << "the description's hold is in the extended video";
            // Read to the end: a player meets no error anywhere in the file.
            auto decoded = test::run_program(
                {"ffmpeg", "-v", "error", "-i", e.file.string(), "-f", "null", "-"});
            EXPECT_EQ(decoded.status, 0);
            // At this log level ffmpeg prints errors only, and it can print them and still end
            // with status 0, so the status alone would not be enough.
            EXPECT_EQ(decoded.err, "");
        }
    }
}

// A cancel during the speech comes before any deliverable exists. The log has to say so, the clips
// have to go, and the analysis's frames have to stay, because the user may mix the same review
// again.
TEST_F(MixRunTest, CancelDuringSpeechWritesOnlyTheLogAndKeepsTheWorkspace) {
    const fs::path input = input_copy("talk.mp4");
    // The analysis's workspace, with its frames: kept for the next mix.
    const fs::path analysis = workspace::create_frames_workspace();
    fs::create_directories(workspace::workspace_frames_dir(analysis));
    json document = review("both", input);
    // Ties the review to that workspace; without it the mix would make one of its own.
    document["frames_dir"] = workspace::workspace_frames_dir(analysis).string();
    // Atomic because the check may be called from more than one thread of the mix.
    std::atomic<bool> stop{false};
    // The first call returns false and sets the flag, and the next finds it set and returns true.
    // The mix thus gets past its first check and is stopped at the following one, with its work
    // begun.
    const auto made = run_mix(write_review(document), std::nullopt, [&] {
        const bool now = stop.load();
        stop = true;  // the first check passes, every later one stops
        return now;
    });
    EXPECT_TRUE(made.empty());
    EXPECT_THAT(log, Contains("Cancelled."));
    // The log records the cancel, and that nothing was made.
    EXPECT_EQ(test::listing(target), std::vector<std::string>{"talk_elvora_log.json"});
    EXPECT_EQ(sidecar()["cancelled"], true);
    EXPECT_EQ(sidecar()["output_files"], json::array());
    // Only the analysis's workspace is left, so the mix did not leave one of its own behind.
    EXPECT_EQ(test::listing(workspace::app_workspace_root()),
              std::vector<std::string>{analysis.filename().string()});
    EXPECT_TRUE(fs::is_directory(workspace::workspace_frames_dir(analysis)));
    // Its speech is not: nothing is left under tts.
    const fs::path tts = workspace::workspace_tts_dir(analysis);
    // Either the folder is gone or it is empty; both mean that no speech was kept.
    EXPECT_TRUE(!fs::exists(tts) || test::listing(tts).empty());
}

// A mix that is killed cannot clean up after itself, so the next one has to. The first half covers
// speech left in the analysis's workspace, the second the marker that lets a later run recognise a
// workspace made for one mix only.
TEST_F(MixRunTest, TheSpeechOfAKilledMixIsRemovedByTheNext) {
    const fs::path input = input_copy("talk.mp4");
    // A review whose analysis workspace is still there, with the speech of a mix that was
    // killed: nobody holds it, so the next mix of the review deletes it.
    const fs::path analysis = workspace::create_frames_workspace();
    fs::create_directories(workspace::workspace_frames_dir(analysis));
    // A folder of the kind a mix makes for its clips, here created by hand so that no running
    // process holds it.
    const fs::path killed = workspace::workspace_tts_dir(analysis) / "mix-0123456789abcdef";
    fs::create_directories(killed);
    test::write_file(killed / "tts_0001_std.wav", "speech");
    json document = review("standard", input);
    document["frames_dir"] = workspace::workspace_frames_dir(analysis).string();
    // No deliverables are needed: the old speech is removed whatever the mix is asked to make.
    run_mix(write_review(document), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(killed));

    // A review without one: the mix speaks into a scratch workspace, which the next run
    // deletes should this one be killed.
    bool scratch = false;
    // The cancel check is used as a window into the running mix, as the workspace is gone once it
    // returns. It answers false each time, so the mix is not disturbed.
    run_mix(write_review(review("standard", input)), std::set<std::string>{}, [&] {
        const fs::path root = workspace::app_workspace_root();
        for (const auto& name : test::listing(root)) {
            // Once seen it stays true, even though later checks may find the folder already
            // removed. Marker and speech folder have to be seen in the same workspace.
            scratch = scratch || (fs::exists(root / name / ".elvora-scratch") &&
                                  fs::exists(workspace::workspace_tts_dir(root / name)));
        }
        return false;
    });
    EXPECT_TRUE(scratch) << "the speech was not in a scratch workspace";
}

// ---- process, and the command line --------------------------------------------------------

fs::path small_meeting() {
    // Three pictures of three seconds each make the nine seconds the tests expect. Their colours
    // are the ones by which the fake server picks its answers, so the two have to be changed
    // together. Tests call this more than once and rely on getting the same name.
    return test::meeting_video(
        "mix_meeting.mp4", {{3, {200, 30, 30}, 0}, {3, {30, 160, 60}, 1}, {3, {30, 60, 200}, 2}},
        {{0.5, 2.8}, {3.5, 5.8}, {6.3, 8.8}});
}

// Each test gets its own fake server, so answers set by one do not reach another. use_server takes
// a reference to server and is declared after it, so it is also destroyed before it.
class ProcessTest : public ::testing::Test {
  protected:
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir out;
    test::FakeGemini server;
    test::FakeGeminiSettings use_server{server};
};

// process runs the analysis and then mixes the review it wrote, with no stop in between for
// editing. The result lists only the mix's files, yet the review stays in the folder beside them.
TEST_F(ProcessTest, AnalyzesAndMixesInOneGo) {
    server.answer_default(test::FakeReply::answer("SLIDE\nBudget overview."));
    std::vector<std::string> log;
    AnalyzeCallbacks callbacks;
    callbacks.message = [&](const std::string& m) { log.push_back(m); };
    const auto made =
        process(small_meeting().string(), "both", out.path(), server.api_key(), std::nullopt, false,
                callbacks, std::set<std::string>{"standard_audio", "extended_audio"});
    const std::string base = small_meeting().stem().string();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], out / (base + "_elvora_standard.mp3"));
    EXPECT_EQ(made[1], out / (base + "_elvora_extended.mp3"));
    // The standard track keeps the nine seconds of the meeting, while the extended one has to be
    // longer by the speech inserted into it.
    EXPECT_NEAR(seconds_of(made[0]), 9.0, 0.1);
    EXPECT_GT(seconds_of(made[1]), 9.5);
    EXPECT_TRUE(fs::exists(out / (base + "_elvora_review.json")));
    EXPECT_TRUE(fs::exists(out / (base + "_elvora_log.json")));
}

// The publisher's path: analyze, edit the review document (reject one entry, rewrite a text,
// leave one extended text empty), then mix it in each mode with every deliverable.
TEST_F(ProcessTest, AnalyzeEditThenMixInEveryMode) {
    // Each slide gets its own answer, so the three entries can be told apart after the analysis
    // whatever order the requests arrive in.
    server.answer_colour({200, 30, 30}, test::FakeReply::answer("SLIDE\nBudget overview."));
    server.answer_colour({30, 160, 60}, test::FakeReply::answer("SLIDE\nParks and trails plan."));
    server.answer_colour({30, 60, 200}, test::FakeReply::answer("SLIDE\nVote on the motion."));
    const fs::path input = small_meeting();
    const fs::path review_path = analyze(input.string(), "both", out.path(), server.api_key());
    json document = json::parse(test::read_file(review_path));
    // Pointers into the document, so the edits below change it directly. They stay valid because
    // no entry is added or removed.
    std::vector<json*> slides;
    for (auto& entry : document["descriptions"]) {
        if (entry.value("category", "") == "SLIDE")
            slides.push_back(&entry);
    }
    ASSERT_EQ(slides.size(), 3u) << document.dump(2);
    (*slides[0])["standard_description"] = "Budget slide.";
    (*slides[0])["extended_description"] = "The budget slide, edited by the publisher.";
    (*slides[1])["status"] = "rejected";
    (*slides[2])["extended_description"] = "";
    // Counted after the edits: three slides less the rejected one should leave two, and any other
    // approved entry would upset the clip counts below.
    const auto approved =
        std::count_if(document["descriptions"].begin(), document["descriptions"].end(),
                      [](const json& e) { return e["status"] == "approved"; });
    ASSERT_EQ(approved, 2) << "only the slides are approved";
    const std::string base = input.stem().string();

    for (const std::string mode : {"standard", "extended", "both"}) {
        // The same edited review is written again with only the mode changed, so differences
        // between the rounds come from the mode alone.
        document["mode"] = mode;
        test::write_file(review_path, document.dump(2));
        const fs::path folder = out / mode;
        std::vector<std::string> log;
        MixCallbacks callbacks;
        callbacks.message = [&](const std::string& m) { log.push_back(m); };
        const auto made = mix(review_path, folder, true, callbacks);

        // Each extended clip halts the timeline for its length: the approved extended texts,
        // spoken here by the same voice.
        double inserted_s = 0;
        // A standard mix halts nothing, so the sum stays at zero for it.
        if (mode != "standard") {
            for (const auto& entry : document["descriptions"]) {
                // Stripped before the test for emptiness, so a text of spaces alone counts as no
                // text.
                const std::string text = strip(entry.value("extended_description", ""));
                if (entry.value("status", "") == "approved" && !text.empty())
                    inserted_s +=
                        static_cast<double>(
                            tts::synthesize(text, folder.parent_path(), "clip.wav").duration_ms) /
                        1000.0;
            }
        }
        // Clips are counted from the messages: a line has to contain the word TTS and end in ms.
        // The summary line, which ends in clips, is thereby left out.
        int clips = 0;
        for (const auto& line : log)
            clips += line.find("TTS ") != std::string::npos && line.ends_with("ms");
        std::set<std::string> names;
        for (const auto& path : made) {
            const std::string name = path.filename().string();
            names.insert(name);
            if (path.extension() == ".vtt" || path.extension() == ".txt")
                continue;
            // The descriptions-only track has no such part in its name and is expected to last as
            // long as the meeting.
            const bool extended = name.find("_extended") != std::string::npos;
            EXPECT_NEAR(seconds_of(path), 9.0 + (extended ? inserted_s : 0.0), 0.3) << name;
        }
        std::set<std::string> expected = {base + "_descriptions_only.mp3",
                                          base + "_descriptions.vtt", base + "_descriptions.txt"};
        if (mode != "extended")
            expected.insert({base + "_elvora_standard.mp4", base + "_elvora_standard.mp3"});
        if (mode != "standard")
            expected.insert({base + "_elvora_extended.mp4", base + "_elvora_extended.mp3"});
        // Compared as sets, so only the presence of the files matters here and not their order.
        EXPECT_EQ(names, expected) << mode;
        // Guards the length checks above: if the texts yielded no speech in an extended mode,
        // those checks would pass without showing anything.
        EXPECT_EQ(mode == "standard", inserted_s == 0.0) << mode;

        const std::string script = test::read_file(folder / (base + "_descriptions.txt"));
        EXPECT_EQ(script.find("Parks and trails"), std::string::npos) << "rejected, " << mode;
        // The script takes the standard text in standard mode and the extended text in the other
        // two.
        EXPECT_NE(script.find(mode == "standard" ? "Budget slide."
                                                 : "The budget slide, edited by the publisher."),
                  std::string::npos)
            << mode;

        const json logged = json::parse(test::read_file(folder / (base + "_elvora_log.json")));
        EXPECT_EQ(logged["input_file"], input.string());
        EXPECT_EQ(logged["processing_mode"], mode);
        EXPECT_EQ(logged["total_descriptions_generated"], document["descriptions"].size());
        // The figure counts clips, so it changes with the mode although the same two descriptions
        // are approved each time.
        EXPECT_EQ(logged["descriptions_approved"], clips) << "every clip spoken, " << mode;
        // Two approved slides; the one with an empty extended text is spoken in standard only.
        EXPECT_EQ(clips, mode == "standard" ? 2 : mode == "extended" ? 1 : 3) << mode;
        EXPECT_EQ(logged["descriptions_skipped_in_mix"], 0) << mode;
        EXPECT_EQ(logged["output_files"].size(), made.size());
        // Carried over from the review: mixing makes no calls of its own to the model.
        EXPECT_EQ(logged["total_gemini_api_calls"], document["api_calls_made"]);
        EXPECT_EQ(logged["gemini_model"], document["gemini_model"]);
    }
}

// A failed analysis still leaves a review with what was done, but process must not go on to mix it
// unasked. The error names the review so that the user can decide.
TEST_F(ProcessTest, AnAnalysisThatStoppedEarlyIsNotMixed) {
    // With one request at a time the failures come strictly one after another, and two in a row
    // are enough to stop the analysis.
    config::GEMINI_MAX_RETRIES = 1;
    config::GEMINI_CONCURRENCY = 1;
    config::GEMINI_MAX_CONSECUTIVE_FAILURES = 2;
    server.answer_default(test::FakeReply::error(429, "RESOURCE_EXHAUSTED", "Quota exceeded."));
    const fs::path review = out / (small_meeting().stem().string() + "_elvora_review.json");
    try {
        process(small_meeting().string(), "extended", out.path(), server.api_key());
        ADD_FAILURE() << "a stopped analysis was mixed";
    } catch (const RuntimeFailure& e) {
        EXPECT_THAT(e.what(), StartsWith("Analysis stopped early: 2 frames in a row failed."));
        EXPECT_THAT(e.what(),
                    ::testing::EndsWith(" Not mixed: open the review (" + review.string() +
                                        ") to check and mix what was done."));
    }
    // The review is the only file: neither a deliverable nor a mix log was begun.
    EXPECT_EQ(test::listing(out.path()), std::vector<std::string>{review.filename().string()});
}

// Runs the built program as a user would and checks what goes to which stream, so that a script
// can read the paths from standard output without the progress messages.
TEST(MixCommand, PrintsTheDeliverablesAndRefusesUnknownExportKeys) {
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    const fs::path review = test::one_description_talk(dir.path(), 7);
    auto result = test::run_elvora(
        {"mix", review.string(), "--exports", "standard_audio,descriptions_script"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Without --out the files land beside the review. The script key gives two lines, one for each
    // of its files.
    EXPECT_EQ(result.out, (dir / "talk_elvora_standard.mp3").string() + "\n" +
                              (dir / "talk_descriptions.vtt").string() + "\n" +
                              (dir / "talk_descriptions.txt").string() + "\n");
    EXPECT_THAT(result.err, HasSubstr("Log written: "));

    auto refused =
        test::run_elvora({"mix", review.string(), "--exports", "standard_audio,subtitles"});
    // Status 2 marks a wrong command line, as against the 1 of a mix that failed. The message
    // lists the valid keys, so the user need not look them up.
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err,
                HasSubstr("unknown export key 'subtitles'; the keys are standard_video, "
                          "standard_audio, extended_audio, extended_video, "
                          "descriptions_only, descriptions_script"));
}

// Two mixes of one review at once share the analysis's workspace: each speaks into its own
// folder, and the workspace goes only when the last of them ends.
TEST(MixCommand, TwoMixesOfOneReviewAtOnceBothFinish) {
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    // Made by hand in place of an analysis, so that the test can see whether it is still there at
    // the end.
    const fs::path run = workspace::create_frames_workspace();
    const fs::path frames = workspace::workspace_frames_dir(run);
    fs::create_directories(frames);
    test::write_file(frames / std::string(workspace::FRAMES_MARKER_NAME),
                     std::string(workspace::FRAMES_MARKER_TEXT));
    const fs::path input = dir / "talk.mp4";
    fs::copy_file(test::media("speech.mp4"), input);
    json descriptions = json::array();
    // Pauses of two seconds at 3, 6 and 9 s; the last ends at 11 s, inside the video of 12 s.
    for (int id = 1; id <= 3; ++id) {
        descriptions.push_back(
            {{"id", id},
             {"status", "approved"},
             {"timestamp_ms", id * 3000},
             {"gap_start_ms", id * 3000},
             {"gap_end_ms", id * 3000 + 2000},
             {"gap_duration_ms", 2000},
             {"standard_description", fmt::format("Slide {} of three.", id)},
             {"extended_description",
              fmt::format("Slide {} of three, with a chart of the budget.", id)}});
    }
    const json document = {{"input_file", input.string()},
                           {"input_duration_ms", 12000},
                           {"mode", "both"},
                           {"frames_dir", frames.string()},
                           {"descriptions", descriptions}};
    const fs::path review = dir / "talk_elvora_review.json";
    test::write_file(review, document.dump());

    // Declared before the threads that fill it. Each thread writes only its own element, so no
    // lock is needed.
    std::array<test::CommandOutput, 2> results;
    std::array<std::thread, 2> mixes;
    for (std::size_t i = 0; i < 2; ++i) {
        // The index is captured by value, since the loop changes it while the threads run. The
        // rest is shared by reference and outlives them.
        mixes[i] = std::thread([&, i] {
            results[i] = test::run_elvora({"mix", review.string(), "--out",
                                           (dir / fmt::format("out{}", i)).string(), "--exports",
                                           "standard_audio,extended_audio"});
        });
    }
    // The results may only be read once both threads have ended.
    for (auto& mix : mixes)
        mix.join();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        // Separate output folders keep the two runs apart, so each has to hold its full set: two
        // tracks and its own log.
        EXPECT_EQ(test::listing(dir / fmt::format("out{}", i)),
                  (std::vector<std::string>{"talk_elvora_extended.mp3", "talk_elvora_log.json",
                                            "talk_elvora_standard.mp3"}));
    }
    // If the first mix to end had deleted it, the other would have lost its speech and failed
    // above; if neither did, it would still be here.
    EXPECT_FALSE(fs::exists(run)) << "the last mix to end deletes the workspace";
}

}  // namespace
}  // namespace elvora::orchestrator
