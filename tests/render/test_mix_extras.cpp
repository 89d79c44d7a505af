// What a mix makes beyond the usual deliverables: the standard video with the original
// soundtrack beside the described one and the captions inside, the captions re-timed for the
// extended video, and the text alternative page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/text.hpp"
#include "render/captions.hpp"
#include "render/mix_run.hpp"
#include "render/text_alternative.hpp"
#include "speech/tts.hpp"
#include "support/browser_track.hpp"
#include "support/test_support.hpp"
#include "system/media_tools.hpp"

namespace {

using namespace elvora;
using namespace elvora::orchestrator;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// speech.mp4: 12 s of tone, silent from 2.0 to 4.5 s and from 8.0 to 9.0 s.
const char* const kCaptions =
    "1\n00:00:00,500 --> 00:00:01,500\nBefore anything\n\n"
    "2\n00:00:01,500 --> 00:00:03,000\nAcross the first description\n\n"
    "3\n00:00:05,000 --> 00:00:07,500\nBetween the two\n\n"
    "4\n00:00:07,500 --> 00:00:08,600\nAcross the second description\n\n"
    "5\n00:00:10,000 --> 00:00:12,000\nAt the end & after\n";

// Runs the real mix on a copy of speech.mp4 with a hand-written review and SubRip captions.
// prepare writes all three into dir and returns the review's path, run_mix sends the deliverables
// to the separate folder out, and held_spans works out from the same review where the extended
// video has to stand still. A test that needs other captions writes them after prepare, which puts
// kCaptions into captions_file. The two descriptions lie at 2 s and 8 s, so captions before,
// across, between and after them can be told apart.
class MixExtrasTest : public ::testing::Test {
  protected:
    // The first description has both texts; its extended one carries a script tag so that the page
    // test can look for escaping. The second has an empty standard text, so it counts in the
    // extended version only.
    fs::path prepare(const std::string& mode) {
        const fs::path input = dir / "talk.mp4";
        fs::copy_file(test::media("speech.mp4"), input, fs::copy_options::overwrite_existing);
        const json document{
            {"input_file", input.string()},
            {"input_duration_ms", 12000},
            {"mode", mode},
            {"gemini_model", "local"},
            {"api_calls_made", 0},
            {"skipped_frames", json::array()},
            {"descriptions",
             json::array({{{"id", 1},
                           {"status", "approved"},
                           {"timestamp_ms", 2000},
                           {"gap_start_ms", 2000},
                           {"gap_end_ms", 4500},
                           {"gap_duration_ms", 2500},
                           {"standard_description", "Vote board."},
                           {"extended_description",
                            "The vote board shows <script>alert(1)</script> five to two."}},
                          {{"id", 2},
                           {"status", "approved"},
                           {"timestamp_ms", 8000},
                           {"gap_start_ms", 8000},
                           {"gap_end_ms", 9000},
                           {"gap_duration_ms", 1000},
                           {"standard_description", ""},
                           {"extended_description", "A speaker at the podium."}}})}};
        const fs::path review = dir / "talk_elvora_review.json";
        test::write_file(review, document.dump(2));
        // The captions lie beside the video in each test, yet the mix hears of them only through
        // its captions argument; cases that leave it out expect no subtitles even though talk.srt
        // is there.
        test::write_file(captions_file, kCaptions);
        return review;
    }
    // With exports left empty (nullopt) the mix chooses by the review's mode, while a set narrows
    // it to the named keys. Messages are added to log, so a test that mixes repeatedly clears it
    // between runs.
    std::vector<fs::path> run_mix(const fs::path& review, const ExportKeys& exports,
                                  const std::optional<fs::path>& captions) {
        MixCallbacks callbacks;
        callbacks.message = [this](const std::string& m) { log.push_back(m); };
        return mix(review, out.path(), false, callbacks, exports, captions);
    }
    // Extended-time spans where the picture is held: each description of the review spoken by
    // the same voice, at its frame time (each one's pause starts there and the speech does not
    // fit in it), later ones moved by the speech before them.
    std::vector<std::pair<std::int64_t, std::int64_t>> held_spans(const fs::path& review) {
        const json document = json::parse(test::read_file(review));
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        std::int64_t shift = 0;
        for (const auto& entry : document["descriptions"]) {
            // One file name serves for both texts because only the duration is read from the
            // result.
            const auto spoken = tts::synthesize(entry["extended_description"].get<std::string>(),
                                                dir.path(), "held.wav");
            // The shift holds the speech already inserted before this description. Were the two
            // texts 3000 and 2000 ms long, the spans would be 2000 to 5000 and, with 3000 added to
            // 8000, 11000 to 13000.
            const std::int64_t at = entry["timestamp_ms"].get<std::int64_t>() + shift;
            spans.emplace_back(at, at + spoken.duration_ms);
            // Added after the span is recorded: a description is moved by the speech before it,
            // not by its own.
            shift += spoken.duration_ms;
        }
        return spans;
    }

    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir dir;
    // Kept apart from dir so that a listing shows what the mix wrote and none of the inputs.
    test::TempDir out;
    // Built from dir, so it has to be declared after it.
    fs::path captions_file = dir / "talk.srt";
    std::vector<std::string> log;
};

// A probe that reports no streams gives an empty array, which then fails the callers' counts.
json probe_streams(const fs::path& video) {
    return test::ffprobe(video, {"-show_streams"}).value("streams", json::array());
}

// Despite the name nothing is decoded: -c copy passes the stream's packets on as they are. With
// the md5 format the result is therefore a hash of the compressed data, and equal results mean
// that the stream was not encoded again.
std::string decoded(const fs::path& media, const std::string& stream, const std::string& format) {
    const auto run =
        test::run_program({media_tools::get_ffmpeg().string(), "-v", "error", "-i", media.string(),
                           "-map", stream, "-c", "copy", "-f", format, "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// Captions that run past the video (a cue across its end, one far after it) are cut to the
// video: they must not lengthen the standard video, which then fails its duration check.
TEST_F(MixExtrasTest, CaptionsPastTheEndAreCutToTheVideo) {
    const fs::path review = prepare("standard");
    // The limit is the probed length rather than the nominal 12000 ms, since the cut has to match
    // the real file.
    const std::int64_t length_ms = media_tools::probe_video((dir / "talk.mp4").string()).duration_ms;
    // One cue inside the video, one that starts at 10 s and overruns the end by nearly 3 s, and
    // one about a day later.
    test::write_file(captions_file,
                     "1\n00:00:01,000 --> 00:00:02,000\nOpening\n\n"
                     "2\n00:00:10,000 --> 00:00:14,840\nAcross the end\n\n"
                     "3\n24:58:22,740 --> 24:58:25,000\nFar after the end\n");
    const auto made = run_mix(review, std::set<std::string>{"standard_video"}, captions_file);
    ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(log);
    // The embedded subtitle track is turned back into SubRip on standard output so that the
    // program's own caption parser can read it.
    const auto extracted = test::run_program({media_tools::get_ffmpeg().string(), "-v", "error",
                                              "-i", made[0].string(), "-map", "0:s:0", "-c:s",
                                              "srt", "-f", "srt", "-"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    const auto inside = captions::parse_captions(extracted.out, "inside.srt");
    // The far cue is dropped altogether, while the one across the end keeps its start and loses
    // only its tail.
    ASSERT_EQ(inside.cues.size(), 2u);
    EXPECT_EQ(inside.cues[1].text, "Across the end");
    EXPECT_EQ(inside.cues[1].start_ms, 10000);
    EXPECT_LE(inside.cues[1].end_ms, length_ms);
    // The container's duration covers its subtitle track too, so a cue left running past the
    // picture would show up here.
    const auto format = test::ffprobe(made[0], {"-show_entries", "format=duration"});
    EXPECT_NEAR(std::stod(format["format"]["duration"].get<std::string>()) * 1000.0,
                static_cast<double>(length_ms), 100.0);
}

// Tries both settings in each combination: the kept original adds an audio track in front of the
// described one, the captions add a subtitle track, and neither affects the other.
TEST_F(MixExtrasTest, TheStandardVideoCarriesWhatTheSettingsAndCaptionsAsk) {
    struct Case {
        bool keep_original;
        bool with_captions;
        std::vector<std::string> audio_titles;  // empty title: none set
        bool subtitles;
    };
    const Case cases[] = {
        {false, false, {""}, false},
        {true, false, {"Original", "Audio description"}, false},
        {true, true, {"Original", "Audio description"}, true},
        {false, true, {""}, true},
    };
    const fs::path review = prepare("standard");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keep_original ? "keep" : "mix only") +
                     (c.with_captions ? ", captions" : ""));
        // A global setting, so it is set again for each case before the mix reads it.
        config::KEEP_ORIGINAL_AUDIO = c.keep_original;
        const auto made = run_mix(review, std::set<std::string>{"standard_video"},
                                  c.with_captions ? std::optional(captions_file) : std::nullopt);
        ASSERT_EQ(made.size(), 1u);
        const auto streams = probe_streams(made[0]);
        std::vector<json> audio;
        int subtitles = 0;
        for (const auto& stream : streams) {
            if (stream["codec_type"] == "audio")
                audio.push_back(stream);
            if (stream["codec_type"] == "subtitle") {
                ++subtitles;
                EXPECT_EQ(stream["codec_name"], "mov_text");
                EXPECT_EQ(stream["tags"]["language"], "eng");
            }
        }
        // Has to hold before the loop and the checks below index audio by position.
        ASSERT_EQ(audio.size(), c.audio_titles.size());
        for (std::size_t i = 0; i < audio.size(); ++i) {
            // MP4 shows a track's title as its handler name.
            const json tags = audio[i].value("tags", json::object());
            // Falls back on the handler name when there is no title tag; with neither, the title
            // is empty.
            const std::string title = tags.value("title", tags.value("handler_name", ""));
            // Without a title of its own the track may still show some handler name, so only the
            // word that would mark it as the original is ruled out.
            if (c.audio_titles[i].empty())
                EXPECT_THAT(title, Not(HasSubstr("Original")));
            else
                EXPECT_EQ(title, c.audio_titles[i]);
        }
        EXPECT_EQ(subtitles, c.subtitles ? 1 : 0);
        if (c.keep_original) {
            // A player that follows the flags starts with the original, and the described track
            // can be found by its visual_impaired mark.
            EXPECT_EQ(audio[0]["disposition"]["default"], 1);
            EXPECT_EQ(audio[0]["disposition"]["visual_impaired"], 0);
            EXPECT_EQ(audio[1]["disposition"]["visual_impaired"], 1);
            EXPECT_EQ(audio[1]["disposition"]["default"], 0);
            EXPECT_EQ(audio[1]["tags"]["language"], "eng");
            // The original track decodes to the very samples of the input's soundtrack.
            const auto pcm = [](const fs::path& media) {
                const auto run =
                    test::run_program({media_tools::get_ffmpeg().string(), "-v", "error", "-i",
                                       media.string(), "-map", "0:a:0", "-f", "s16le", "-"});
                return run.out;
            };
            const std::string original = pcm(dir / "talk.mp4");
            // Two failed decodes would both be empty and compare equal. Twelve seconds of 16-bit
            // sound pass this bound easily: even 8000 mono samples a second make 192000 bytes.
            EXPECT_GT(original.size(), 100000u);
            // Compared inside EXPECT_TRUE, so a mismatch does not print the whole soundtrack.
            EXPECT_TRUE(pcm(made[0]) == original) << "the first track is not the original";
        }
        // The picture is copied bit for bit.
        EXPECT_EQ(decoded(made[0], "0:v:0", "md5"), decoded(dir / "talk.mp4", "0:v:0", "md5"));
        // The next case writes the same file name; with this one gone it cannot be judged on an
        // old result.
        fs::remove(made[0]);
        log.clear();
    }
}

// The same for the re-timed captions and the text alternative: nothing past the extended
// video's end, a cue across it cut there.
TEST_F(MixExtrasTest, RetimedCaptionsAndTheTextAlternativeEndWithTheVideo) {
    const fs::path review = prepare("extended");
    const std::int64_t length_ms = media_tools::probe_video((dir / "talk.mp4").string()).duration_ms;
    // The last cue starts at about 3.6 million million milliseconds, far beyond 32 bits, so times
    // of that size have to survive parsing before the cue is dropped.
    test::write_file(captions_file,
                     "1\n00:00:01,000 --> 00:00:02,000\nOpening\n\n"
                     "2\n00:00:10,000 --> 00:00:14,840\nAcross the end\n\n"
                     "3\n999999:00:16,930 --> 999999:00:18,000\nFar after the end\n");
    const auto made = run_mix(review, std::set<std::string>{"extended_captions", "text_alternative"},
                              captions_file);
    // Two keys give three files: the captions come as WebVTT and as SubRip, and the page is the
    // third.
    ASSERT_EQ(made.size(), 3u) << ::testing::PrintToString(log);
    const auto spans = held_spans(review);
    // The picture is held once for each text, so both spans are added to the input's length: 12000
    // ms with spans of 3000 and 2000 would end at 17000.
    const std::int64_t extended_end =
        length_ms + (spans[0].second - spans[0].first) + (spans[1].second - spans[1].first);
    for (const char* name : {"talk_elvora_extended.vtt", "talk_elvora_extended.srt"}) {
        const auto cues = captions::read_captions(out / name).cues;
        ASSERT_FALSE(cues.empty()) << name;
        EXPECT_EQ(cues.back().text, "Across the end") << name;
        // Both descriptions come before 10 s, so this cue moves by both spans and would still
        // overrun. The two bounds together require a cut at the end itself, neither later nor more
        // than 100 ms earlier.
        EXPECT_LE(cues.back().end_ms, extended_end) << name;
        EXPECT_GT(cues.back().end_ms, extended_end - 100) << name << ": cut at the end";
    }
    const std::string page = test::read_file(out / "talk_alternative.html");
    EXPECT_THAT(page, HasSubstr("Across the end"));
    EXPECT_THAT(page, Not(HasSubstr("Far after the end")));
}

// Checks the re-timed captions against an outside validator, a browser and the spans from
// held_spans, then checks that no cue was lost on the way.
TEST_F(MixExtrasTest, CaptionsAreRetimedOntoTheExtendedTimeline) {
    const fs::path review = prepare("extended");
    const auto made = run_mix(review, std::nullopt, captions_file);
    std::set<std::string> names;
    for (const auto& path : made)
        names.insert(path.filename().string());
    EXPECT_TRUE(names.contains("talk_elvora_extended.vtt"));
    EXPECT_TRUE(names.contains("talk_elvora_extended.srt")) << "the input was SubRip";
    EXPECT_TRUE(names.contains("talk_elvora_extended.mp4"));

    const fs::path vtt = out / "talk_elvora_extended.vtt";
    const auto checked = test::validate_vtt(vtt);
    EXPECT_EQ(checked["errors"].size(), 0u) << checked["errors"].dump();
    const auto browser = test::browser_track_cues(vtt);
    EXPECT_EQ(browser.size(), checked["cues"].size());

    const auto spans = held_spans(review);
    ASSERT_EQ(spans.size(), 2u) << "two descriptions held the picture";
    const auto retimed = captions::read_captions(vtt).cues;
    const auto original = captions::read_captions(captions_file).cues;
    std::set<std::string> texts;
    for (const auto& cue : retimed) {
        // WebVTT text is escaped and the SubRip source is not, so the ampersand of the last cue
        // only matches once the markup is undone.
        texts.insert(text_alternative::plain_caption_text(cue.text));  // as a viewer reads it
        for (const auto& [from, to] : spans) {
            // A cue may touch a held span but not reach into it: no caption is up while a
            // description is spoken over the still picture.
            EXPECT_TRUE(cue.end_ms <= from || cue.start_ms >= to)
                << cue.text << " " << cue.start_ms << "-" << cue.end_ms << " over " << from << "-"
                << to;
        }
    }
    for (const auto& cue : original)
        EXPECT_TRUE(texts.contains(cue.text)) << cue.text << " lost";
    // Five cues become seven. The one from 1500 to 3000 is cut at 2000 and goes on after the first
    // hold, and the one from 7500 to 8600 is cut at 8000 in the same way.
    EXPECT_EQ(retimed.size(), original.size() + 2) << "the two cues across a description split";
    // Cues after both descriptions move by both of them.
    const auto total_held = spans[0].second - spans[0].first + spans[1].second - spans[1].first;
    EXPECT_EQ(retimed.back().start_ms, 10000 + total_held);
    EXPECT_EQ(retimed.back().text, "At the end &amp; after") << "SubRip text escaped for WebVTT";
    EXPECT_EQ(captions::read_captions(out / "talk_elvora_extended.srt").cues.size(),
              retimed.size());
}

// Each case fails on the captions alone, since the review itself is good: captions asked for but
// not given, a cue that runs backwards, and a file that does not exist. The empty listing proves
// that the check comes before the first output.
TEST_F(MixExtrasTest, CaptionProblemsStopTheMixBeforeAnyWork) {
    const fs::path review = prepare("both");
    test::write_file(dir / "broken.vtt", "WEBVTT\n\n00:01.000 --> 00:00.500\nBackwards\n");
    struct Case {
        ExportKeys exports;
        std::optional<fs::path> captions;
        std::string message;
    };
    const Case cases[] = {
        {std::set<std::string>{"extended_captions"}, std::nullopt,
         "give them with --captions FILE"},
        {std::nullopt, dir / "broken.vtt", "broken.vtt, line 3: the cue ends before it starts"},
        {std::nullopt, dir / "missing.srt", "Caption file not found"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(test::error_message([&] { run_mix(review, c.exports, c.captions); }),
                    HasSubstr(c.message));
        EXPECT_TRUE(test::listing(out.path()).empty()) << c.message;
    }
}

TEST_F(MixExtrasTest, TheTextAlternativeIsAnAccessiblePage) {
    const fs::path review = prepare("both");
    // Without captions the page has to say that its words come from a machine transcript; with
    // them it names the captions as the source.
    for (const bool with_captions : {true, false}) {
        SCOPED_TRACE(with_captions ? "captions" : "machine transcript");
        const auto made = run_mix(review, std::set<std::string>{"text_alternative"},
                                  with_captions ? std::optional(captions_file) : std::nullopt);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].filename(), "talk_alternative.html");
        const std::string page = test::read_file(made[0]);
        EXPECT_THAT(page, HasSubstr("<html lang=\"en\">"));
        EXPECT_THAT(page, HasSubstr("<title>Text alternative: talk.mp4</title>"));
        EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
        EXPECT_THAT(page, Not(HasSubstr("<script")));
        if (with_captions) {
            // Said and shown in time order: the 1.5 s caption, the 2 s description, the 5 s
            // caption.
            const auto across = page.find("Across the first description");
            // The order of positions in the page stands for the order of reading, since the page
            // has no other timeline to compare.
            const auto vote = page.find("The vote board");
            const auto between = page.find("Between the two");
            ASSERT_NE(across, std::string::npos);
            EXPECT_LT(across, vote);
            EXPECT_LT(vote, between);
            EXPECT_THAT(page, HasSubstr("At the end &amp; after"));
            EXPECT_THAT(page, HasSubstr("comes from the video's captions"));
        } else {
            EXPECT_THAT(page, HasSubstr("machine"));
        }
        const auto violations = test::axe_violations(made[0]);
        EXPECT_EQ(violations.size(), 0u) << violations.dump(1);
        // Only messages of severity 2 count as errors; milder ones do not fail the test but are
        // printed if it fails.
        int errors = 0;
        const auto messages = test::html_validate(made[0]);
        for (const auto& message : messages)
            errors += message["severity"] == 2 ? 1 : 0;
        EXPECT_EQ(errors, 0) << messages.dump(1);
        fs::remove(made[0]);
    }
}

}  // namespace
