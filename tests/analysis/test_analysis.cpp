// Whole analysis runs on generated meeting videos against the fake Gemini server: the review
// document's content, cancels, repeated failures, and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "analysis/review/review.hpp"
#include "analysis/review/video_fingerprint.hpp"
#include "analysis/run/analysis.hpp"
#include "core/config.hpp"
#include "support/fake_gemini.hpp"
#include "support/meeting_video.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {
namespace {

using test::FakeGemini;
using test::FakeReply;
using test::Pause;
using test::VideoSegment;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The colours tie the picture to the answer: meeting() paints a shot in one, and SetUp registers
// the reply the fake server gives for that same constant. Changing a value keeps the two in step,
// but two shots that need different replies need different colours.
constexpr std::array<int, 3> kRed{200, 30, 30};
constexpr std::array<int, 3> kGreen{30, 160, 60};
constexpr std::array<int, 3> kBlue{30, 60, 200};
constexpr std::array<int, 3> kYellow{220, 200, 40};
constexpr std::array<int, 3> kBlack{0, 0, 0};
constexpr std::array<int, 3> kGrey{112, 112, 112};

// Eight 3-second shots: a slide shown twice, a second slide, two camera shots of the room, a
// name banner, a speaker, and black.
std::filesystem::path meeting() {
    // One frame is taken every 3 s and each shot lasts 3 s, so the 24 s video yields 8 frames, one
    // per shot. The second list holds the pauses in seconds; moving one changes which frames have
    // room for a description, while changing a shot's length shifts the frame count and the 24000
    // ms other tests rely on.
    return test::meeting_video("meeting.mp4",
                               {{3, kRed, 0},
                                {3, kRed, 0},
                                {3, kGreen, 1},
                                {3, kGrey, 0, true},
                                {3, kGrey, 0, true},
                                {3, kBlue, 2, false, true},
                                {3, kYellow, 3},
                                {3, kBlack, 5}},
                               {{1, 4}, {6.5, 9.5}, {10, 12.5}, {15.3, 21.5}});
}

// Thirteen distinct slides, one every 3 s, with a pause in each.
std::filesystem::path thirteen_slides() {
    std::vector<VideoSegment> segments;
    std::vector<Pause> pauses;
    for (int i = 0; i < 13; ++i) {
        // Red rises and blue falls with i, so no two slides share a colour: i = 0 gives 40, 90,
        // 200 and i = 12 gives 220, 90, 56. TenFailuresInARowStopDescribing repeats this formula
        // to register its replies, so both must change together.
        segments.push_back({3, {40 + 15 * i, 90, 200 - 12 * i}, i % 8});
        // Every slide gets a 2 s pause inside its own 3 s: slide 4 runs from 12 to 15 s and its
        // pause from 12.5 to 14.5 s.
        pauses.push_back({i * 3.0 + 0.5, i * 3.0 + 2.5});
    }
    return test::meeting_video("thirteen_slides.mp4", segments, pauses);
}

// Shared ground for the analysis runs: a fake server with one canned reply per meeting() colour, a
// temporary output folder, and records of what the run reported. A test adjusts config or the
// replies first, then calls run() and inspects the review, the log and the requests the server
// received.
class AnalysisTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A reply has the category on its first line and the description below it; FOOTER and
        // NAMES lines carry extra facts that the run takes out of the text. The two slide footers
        // differ only in the page number, which lets a test check that they count as one.
        server.answer_colour(kRed, FakeReply::answer("SLIDE\nBudget overview for 2026.\n"
                                                     "FOOTER: City of Springfield | Page 1"));
        server.answer_colour(kGreen, FakeReply::answer("SLIDE\nParks and trails plan.\n"
                                                       "FOOTER: City of Springfield | Page 2"));
        server.answer_colour(kGrey, FakeReply::answer("WIDE_SHOT\nThe council chamber seen "
                                                      "from the back of the room."));
        server.answer_colour(kBlue, FakeReply::answer("LOWER_THIRD\nAna Ruiz, Council Member.\n"
                                                      "NAMES: Ana Ruiz, Council Member"));
        // The braces hold two wordings split by a bar. The test of mode "both" expects the first
        // one, "Council Member Ruiz", in the finished sentence, with no braces left.
        server.answer_colour(
            kYellow, FakeReply::answer("SPEAKER\n{heard:Council Member Ruiz|a council member} "
                                       "speaks at the podium in a blue blazer."));
        // A bare NO means there is nothing to describe; the frame then appears among the skipped
        // ones as "no-describable-content".
        server.answer_colour(kBlack, FakeReply::answer("NO"));
    }
    // Runs analyze with a key for the fake server, keeping the log.
    std::filesystem::path run(const std::filesystem::path& video, const std::string& mode,
                              CancelCheck cancel = nullptr) {
        // Each callback appends under the same mutex, so reports arriving from different threads
        // cannot corrupt the vectors. Tests read the vectors without the lock, which is only sound
        // once analyze has returned or thrown.
        AnalyzeCallbacks callbacks;
        callbacks.message = [this](const std::string& text) {
            std::lock_guard lock(log_mutex);
            log.push_back(text);
        };
        callbacks.status = [this](const std::string& text) {
            std::lock_guard lock(log_mutex);
            statuses.push_back(text);
        };
        callbacks.fraction = [this](double value) {
            std::lock_guard lock(log_mutex);
            fractions.push_back(value);
        };
        callbacks.cancel = std::move(cancel);
        // An exception from analyze passes straight through to the test, and the log stays in the
        // fixture, so tests of failures can still check how far the run came.
        return analyze(video.string(), mode, out.path(), server.api_key(), std::nullopt, false,
                       callbacks);
    }

    json document(const std::filesystem::path& path) { return json::parse(test::read_file(path)); }
    // Collects the reasons in document order, one per skipped frame, repeats included. The
    // document is const here, so "skipped_frames" must be present: operator[] on a const json does
    // not create a missing key.
    std::vector<std::string> reasons(const json& doc) {
        std::vector<std::string> out_reasons;
        for (const auto& record : doc["skipped_frames"])
            out_reasons.push_back(record["reason"].get<std::string>());
        return out_reasons;
    }
    // Gives the first entry of the category in document order, or nullptr when there is none, so
    // callers assert on it before use. The pointer leads into doc and is valid only while doc
    // lives unchanged.
    const json* entry_with(const json& doc, const std::string& category) {
        for (const auto& entry : doc["descriptions"]) {
            if (entry["category"] == category)
                return &entry;
        }
        return nullptr;
    }

    // Members are destroyed in reverse order, so this guard goes last, after use_server and the
    // server. use_server is built from server and therefore has to stay below it.
    test::SettingsGuard settings;
    test::TempDir out;
    FakeGemini server;
    test::FakeGeminiSettings use_server{server};
    std::mutex log_mutex;
    // These are never cleared between runs: a test that calls run() more than once finds the
    // messages of all its runs here together.
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    std::vector<double> fractions;
};

TEST_F(AnalysisTest, ModeBothDescribesFiltersAndWritesTheReview) {
    const auto path = run(meeting(), "both");
    // meeting() may be called again wherever its path is needed; the review takes its name from
    // the video's stem, in the chosen output folder.
    EXPECT_EQ(path, out.path() / (meeting().stem().string() + "_elvora_review.json"));
    auto doc = document(path);
    EXPECT_EQ(doc["mode"], "both");
    EXPECT_EQ(doc["gemini_model"], "gemini-3.6-flash");
    // Eight shots of 3 s make 24000 ms, and one frame per 3 s makes the 8 extracted frames checked
    // below.
    EXPECT_EQ(doc["input_duration_ms"], 24000);
    // The mix knows the video again by it.
    EXPECT_EQ(doc["input_fingerprint"], json(fingerprint_record(fingerprint_video(meeting()))));
    EXPECT_EQ(doc["total_frames_extracted"], 8);
    EXPECT_EQ(doc["transcript_used"], false);
    EXPECT_FALSE(doc.contains("stopped_early"));
    EXPECT_EQ(doc["names_on_screen"], json::array({"Ana Ruiz, Council Member"}));
    EXPECT_TRUE(std::filesystem::is_directory(doc["frames_dir"].get<std::string>()));

    const json* slide = entry_with(doc, "SLIDE");
    ASSERT_NE(slide, nullptr);
    // The footer is joined to the description as a last sentence, with its bar turned into a
    // comma: "City of Springfield | Page 1" becomes "Footer: City of Springfield, Page 1."
    EXPECT_EQ(slide->at("extended_description"),
              "Budget overview for 2026. Footer: City of Springfield, Page 1.");
    EXPECT_THAT(slide->at("modes"), Contains("standard"));
    const json* speaker = entry_with(doc, "SPEAKER");
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->at("extended_description"),
              "Council Member Ruiz speaks at the podium in a blue blazer.");
    // The second slide's footer is the same footer: read once only.
    std::size_t parks = 0;
    for (const auto& entry : doc["descriptions"]) {
        if (entry["extended_description"].get<std::string>().starts_with("Parks")) {
            EXPECT_EQ(entry["extended_description"], "Parks and trails plan.");
            ++parks;
        }
        // An entry must point to an image that is still on disk, since the run deletes the images
        // no entry names. The footer has become part of the text by now, so no separate key may
        // remain.
        EXPECT_TRUE(std::filesystem::exists(entry["frame_path"].get<std::string>()))
            << entry["frame_path"];
        EXPECT_FALSE(entry.contains("footer"));
    }
    EXPECT_EQ(parks, 1u) << "the second slide is described";
    auto why = reasons(doc);
    EXPECT_THAT(why, Contains("duplicate-hash"));
    EXPECT_THAT(why, Contains("no-describable-content"));

    // Counts the requests that describe a frame, told from rewrites by how the prompt begins. With
    // 8 frames, the repeated red slide leaves 7 to ask about, and 6 if the two grey shots also
    // count as one. Rewording the opening of either prompt breaks this count and the loop below.
    std::int64_t answered = 0;
    for (const auto& request : server.generate_requests())
        answered += request.prompt.starts_with("You are generating") ? 1 : 0;
    // All calls succeed in this run, so the reported number equals the requests received, rewrites
    // included. Failed requests are not part of it, as the tests of failures show.
    EXPECT_EQ(doc["api_calls_made"], static_cast<std::int64_t>(server.generate_requests().size()))
        << ::testing::PrintToString(log);
    // Every unique frame, once; the other calls are rewrites. The two grainy room shots differ
    // by their random grain, so whether they count as one frame depends on which frames of
    // them are taken: six or seven.
    EXPECT_EQ(answered, doc["unique_frames"].get<std::int64_t>());
    EXPECT_THAT(answered, ::testing::AnyOf(6, 7));
    for (const auto& request : server.generate_requests()) {
        EXPECT_TRUE(request.prompt.starts_with("You are generating") ||
                    request.prompt.starts_with("Rewrite this audio description"));
    }

    EXPECT_THAT(log, Contains("Video: 320x180, 0:24, h264/mov,mp4,m4a,3gp,3g2,mj2"));
    EXPECT_THAT(log, Contains("Extracting frames (1 every 3s, standard video mode)..."));
    EXPECT_THAT(log, Contains("Extracted 8 frames"));
    EXPECT_THAT(log, Contains(HasSubstr("Phase B: Analyzing ")));
    // "Page 1" and "Page 2" do not make two footers: the page number is ignored when footers are
    // compared.
    EXPECT_THAT(log, Contains("Slide footers: 1 distinct, each read once"));
    EXPECT_THAT(log, Contains("Review file written: " + path.string()));
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_THAT(statuses, Contains("Filtering descriptions..."));
    // The written file must also be accepted by the reader that later steps use, not just be valid
    // JSON.
    EXPECT_NO_THROW(read_review(path));
}

// Standard mode on a slide that is built up, a name banner and a graphic in short pauses, and a
// last slide with no pause near it.
TEST_F(AnalysisTest, StandardModeFitsTextsToThePauses) {
    // The first two slides are close in colour but not equal, because the server needs to tell
    // them apart to answer with the shorter and the longer agenda. The longer text contains the
    // whole shorter one, which is what makes it the same slide built up.
    constexpr std::array<int, 3> kFirst{180, 40, 40};
    constexpr std::array<int, 3> kFuller{170, 50, 50};
    constexpr std::array<int, 3> kBanner{40, 60, 190};
    constexpr std::array<int, 3> kGraphic{40, 170, 60};
    constexpr std::array<int, 3> kLast{220, 200, 40};
    // Five shots of 3 s put the frames at 0, 3, 6, 9 and 12 s. The pauses last 2.5 s and 1.5 s,
    // and the last frame, at 12 s, is more than 4 s after the end of the second one.
    const auto video = test::meeting_video("standard_meeting.mp4",
                                           {{3, kFirst, 0},
                                            {3, kFuller, 6},
                                            {3, kBanner, 2, false, true},
                                            {3, kGraphic, 3},
                                            {3, kLast, 5}},
                                           {{0.3, 2.8}, {6.2, 7.7}});
    const std::string first =
        "Agenda: call to order, roll call, public comment and the minutes of the last meeting.";
    const std::string fuller =
        "Agenda: call to order, roll call, public comment and the minutes of the last meeting, "
        "consent calendar.";
    server.answer_colour(kFirst, FakeReply::answer("SLIDE\n" + first));
    server.answer_colour(kFuller, FakeReply::answer("SLIDE\n" + fuller));
    server.answer_colour(kBanner, FakeReply::answer("LOWER_THIRD\nSam Okafor, City Clerk.\n"
                                                    "NAMES: Sam Okafor, City Clerk"));
    server.answer_colour(kGraphic, FakeReply::answer("GRAPHIC\nBar chart of the budget by "
                                                     "department. Streets lead."));
    // This text would show up in the review if the last frame were sent after all.
    server.answer_colour(kLast, FakeReply::answer("SLIDE\nNever asked for."));
    // Serves the rewrite request. Its three words fit the limit of five for the first pause, so
    // one rewrite is enough.
    server.answer_text_requests(FakeReply::answer("Agenda: opening items."));

    auto doc = document(run(video, "standard"));
    // Stops here on a wrong count, because the checks below index entries 0 and 1; the dump shows
    // what came instead.
    ASSERT_EQ(doc["descriptions"].size(), 2u) << doc["descriptions"].dump(1);
    const auto& slide = doc["descriptions"][0];
    EXPECT_EQ(slide["category"], "SLIDE");
    EXPECT_EQ(slide["timestamp_ms"], 3000);  // the fuller slide took the entry over
    EXPECT_EQ(slide["extended_description"], fuller);
    // The entry is spoken in the first pause, 300 to 2800 ms, although its image is from 3000 ms.
    // The start is measured from the encoded sound, hence the tolerance of 60 ms.
    EXPECT_NEAR(slide["gap_start_ms"].get<double>(), 300, 60);
    // Five words for the 2.5 s pause here and three for the 1.5 s pause below: both come to two
    // words per second.
    EXPECT_EQ(slide["max_words"], 5);
    EXPECT_EQ(slide["standard_description"], "Agenda: opening items.");
    EXPECT_EQ(slide["modes"], json::array({"standard"}));
    const auto& graphic = doc["descriptions"][1];
    EXPECT_EQ(graphic["category"], "GRAPHIC");
    // The chart's full description is far over three words, so a fixed announcement of two words
    // stands in for it. That costs no request, as the call count below confirms.
    EXPECT_EQ(graphic["standard_description"], "New graphic.");
    EXPECT_EQ(graphic["max_words"], 3);

    // Time and reason are kept as pairs, so the reason is checked for the right frame. The banner
    // at 6000 ms was sent and then found no pause of its own; the frame at 12000 ms was dropped
    // before sending. Both end with the same reason.
    std::vector<std::pair<std::int64_t, std::string>> records;
    for (const auto& record : doc["skipped_frames"])
        records.emplace_back(record["timestamp_ms"], record["reason"]);
    EXPECT_THAT(records,
                Contains(std::make_pair(std::int64_t{6000}, std::string("no-qualifying-pause"))));
    EXPECT_THAT(records,
                Contains(std::make_pair(std::int64_t{12000}, std::string("no-qualifying-pause"))));
    // The name survives although the banner itself was skipped: names are gathered from the
    // answers, not from the entries that remain.
    EXPECT_EQ(doc["names_on_screen"], json::array({"Sam Okafor, City Clerk"}));
    EXPECT_EQ(doc["api_calls_made"],
              5);  // four frames and one rewrite; the last frame is never sent
    EXPECT_THAT(log, Contains("Phase A: 4 frames with gaps, 1 skipped (no gap)"));
    EXPECT_THAT(log, Contains("Shortening 1 descriptions for standard mode..."));
    EXPECT_THAT(log, Contains("Shortened 1 descriptions (5 total API calls)"));
    // The announcement sits in a pause shorter than the standard minimum: not measured.
    EXPECT_THAT(log, Contains("Standard fit: 1 checked with the voice, 0 shortened to fit"));
}

TEST_F(AnalysisTest, CancelBeforeExtractionKeepsOnlyTheFixedEntries) {
    // Both lengths are in seconds and leave half a second free at each end. The intro runs from 0
    // to 5000 ms, so its gap is 500 to 4500. The outro starts at 24000 - 2500 = 21500 ms, so its
    // gap is 22000 to 23500, which is 1500 ms long.
    config::INTRO_DURATION_SECONDS = 5;
    config::INTRO_ENABLED = true;
    config::OUTRO_DURATION_SECONDS = 2.5;
    config::OUTRO_ENABLED = true;
    // Cancels at the first question, so nothing is extracted or sent, yet a review is still
    // written, marked as cancelled. Without extraction it has no "frames_dir", unlike a run
    // cancelled during description.
    const auto path = run(meeting(), "standard", [] { return true; });
    auto doc = document(path);
    EXPECT_EQ(doc["cancelled"], true);
    EXPECT_FALSE(doc.contains("frames_dir"));
    ASSERT_EQ(doc["descriptions"].size(), 2u);
    const auto& intro = doc["descriptions"][0];
    EXPECT_EQ(intro["id"], 1);
    EXPECT_EQ(intro["gap_start_ms"], 500);
    EXPECT_EQ(intro["gap_end_ms"], 4500);
    EXPECT_EQ(intro["gap_duration_ms"], 4000);
    EXPECT_EQ(intro["standard_description"], "Video Open");
    EXPECT_EQ(intro["source"], "intro-config");
    EXPECT_EQ(intro["modes"], json::array({"standard"}));
    const auto& outro = doc["descriptions"][1];
    EXPECT_EQ(outro["gap_start_ms"], 22000);
    EXPECT_EQ(outro["gap_end_ms"], 23500);
    EXPECT_EQ(outro["gap_duration_ms"], 1500);
    EXPECT_EQ(outro["standard_description"], "");
    EXPECT_EQ(outro["duck_audio"], true);
    EXPECT_THAT(log, Contains("Intro: 5.0s, description queued"));
    EXPECT_THAT(log, Contains("Outro: 2.5s, description queued"));
    EXPECT_THAT(log, Contains("Cancelled."));
    EXPECT_TRUE(server.generate_requests().empty());
}

TEST_F(AnalysisTest, CancelDuringDescriptionKeepsTheRecordsSoFar) {
    // The half-second delay keeps the first calls open while the cancel is noticed; with instant
    // replies all thirteen frames might be answered before the run stops.
    server.answer_next(
        std::vector<FakeReply>(13, FakeReply::delayed(FakeReply::answer("NO"), 0.5)));
    // The cancel turns true as soon as one request has reached the server, so extraction is surely
    // over and description has begun.
    const auto path =
        run(thirteen_slides(), "extended", [this] { return !server.generate_requests().empty(); });
    auto doc = document(path);
    EXPECT_EQ(doc["cancelled"], true);
    EXPECT_TRUE(doc.contains("frames_dir"));
    EXPECT_TRUE(doc["descriptions"].empty());
    EXPECT_THAT(reasons(doc), Contains("no-describable-content"));
    // The calls in flight finish; the frames still queued are never sent.
    EXPECT_LT(server.generate_requests().size(), 13u);
    // The stage reports its count, then the run stops.
    auto cancelled = std::find(log.begin(), log.end(), "Cancelled.");
    // The line before "Cancelled." is read through cancelled - 1, so the message has to exist and
    // must not be the first one.
    ASSERT_NE(cancelled, log.end());
    ASSERT_NE(cancelled, log.begin());
    EXPECT_EQ(*(cancelled - 1), "Phase B: 0 frames with content, " +
                                    doc["api_calls_made"].dump() + " API calls");
}

TEST_F(AnalysisTest, TenFailuresInARowStopDescribing) {
    // One attempt per frame: the number of requests then equals the number of failed frames,
    // without repeats in between.
    config::GEMINI_MAX_RETRIES = 1;
    config::GEMINI_CONCURRENCY = 1;  // failures then come in frame order
    server.answer_default(FakeReply::error(429, "RESOURCE_EXHAUSTED", "Quota exceeded."));
    // Registers the error for each colour of thirteen_slides(), by the same formula, next to the
    // default reply for anything else.
    for (int i = 0; i < 13; ++i)
        server.answer_colour({40 + 15 * i, 90, 200 - 12 * i},
                             FakeReply::error(429, "RESOURCE_EXHAUSTED", "Quota exceeded."));
    auto doc = document(run(thirteen_slides(), "extended"));
    // The tenth failure in a row ends the stage, so slides 11 to 13 are never sent. With more than
    // one call at a time, others could already be on their way and the count would not be exact.
    EXPECT_EQ(server.generate_requests().size(), 10u);
    EXPECT_EQ(doc["stopped_early"],
              "Analysis stopped early: 10 frames in a row failed. Your Gemini API key has reached "
              "its usage limit for now. Wait a while and try again, or check your quota in Google "
              "AI Studio. The review has the 0 frames described before that; run Analyze again "
              "later to describe the rest.");
    int api_errors = 0;
    for (const auto& reason : reasons(doc))
        api_errors +=
            reason.starts_with("api-error: Gemini API call failed after 1 retries") ? 1 : 0;
    EXPECT_EQ(api_errors, 10);
    // Failed requests do not count as calls made: ten reached the server and the review says 0.
    EXPECT_EQ(doc["api_calls_made"], 0);
    EXPECT_THAT(log, Contains(HasSubstr("WARNING: Analysis stopped early")));
}

TEST_F(AnalysisTest, NineFailuresOneSuccessNineFailuresDoNotStop) {
    config::GEMINI_MAX_RETRIES = 1;
    config::GEMINI_CONCURRENCY = 1;
    // The thirteen slides meet nine failures, one success and then three failures. That is twelve
    // failures in all, more than the ten that stop a run, but never more than nine in a row,
    // because the success starts the count again.
    std::vector<FakeReply> replies(9, FakeReply::error(500, "INTERNAL", "Internal error."));
    replies.push_back(FakeReply::answer("SLIDE\nThe one slide that came through."));
    for (int i = 0; i < 9; ++i)
        replies.push_back(FakeReply::error(500, "INTERNAL", "Internal error."));
    server.answer_next(replies);
    auto doc = document(run(thirteen_slides(), "extended"));
    EXPECT_FALSE(doc.contains("stopped_early"));
    EXPECT_EQ(server.generate_requests().size(), 13u);
    // Only the one answered request is counted, out of thirteen sent.
    EXPECT_EQ(doc["api_calls_made"], 1);
}

TEST_F(AnalysisTest, NothingDescribableStillWritesTheReview) {
    // Queued replies are used before the ones registered by colour, so the answers from SetUp do
    // not apply here. Eight is enough for every frame, since duplicates are not sent.
    server.answer_next(std::vector<FakeReply>(8, FakeReply::answer("NO")));
    auto doc = document(run(meeting(), "extended"));
    EXPECT_TRUE(doc["descriptions"].empty());
    EXPECT_THAT(log, Contains("No describable visual content found. Audio description not "
                              "required."));
    // Every image is gone once no entry names it.
    EXPECT_THAT(test::listing(doc["frames_dir"].get<std::string>()),
                ::testing::ElementsAre(".elvora_frames"));
}

TEST_F(AnalysisTest, AVideoWithoutSoundIsRefusedBeforeAnyWork) {
    // The generated file has a video stream only. It lies in the output folder, which is why the
    // listing at the end still shows it and must show nothing else.
    const auto mute = out / "mute.mp4";
    auto made = test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=320x240:rate=25:duration=8", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-y", mute.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    // The workspace root is shared with other tests, so it is compared with its state from before
    // the run instead of being expected empty.
    const auto workspaces = test::listing(workspace::app_workspace_root());  // earlier tests'
    EXPECT_EQ(test::error_message<InputError>([&] { run(mute, "extended"); }),
              "The video " + mute.string() +
                  " has no sound track. Elvora speaks its descriptions in the pauses of the "
                  "soundtrack, so it needs one: give a copy of the video with its sound (a "
                  "silent track will do).");
    EXPECT_THAT(log, Not(Contains(HasSubstr("Extracting frames"))));
    EXPECT_EQ(test::listing(workspace::app_workspace_root()), workspaces);
    EXPECT_EQ(test::listing(out.path()), std::vector<std::string>{"mute.mp4"});
}

TEST_F(AnalysisTest, AFailedAnalysisLeavesNoFramesBehind) {
    // The pause detection fails once the frames are out: they go with the failure.
    test::TempDir bin;
    test::write_script(bin / "ffmpeg",
                       "case \"$*\" in *silencedetect*) echo 'disk read error' >&2; exit 1;; "
                       "esac\nexec /usr/bin/ffmpeg \"$@\"");
    // Declared after bin, so the old PATH is back before the folder with the script is removed.
    test::PathGuard path(test::path_with(bin.path()));
    config::TRANSCRIPT_ENABLED = true;  // its job writes into the workspace too
    const auto workspaces = test::listing(workspace::app_workspace_root());  // earlier tests'
    EXPECT_THAT(test::error_message([&] { run(meeting(), "extended"); }),
                HasSubstr("disk read error"));
    // Shows that the failure came after extraction had started, so the two checks below prove a
    // cleanup and not merely that nothing was ever written.
    EXPECT_THAT(log, Contains(HasSubstr("Extracting frames")));
    EXPECT_EQ(test::listing(workspace::app_workspace_root()), workspaces);
    EXPECT_TRUE(test::listing(out.path()).empty());
}

TEST_F(AnalysisTest, TheTranscriptGoesWithTheFrames) {
    config::TRANSCRIPT_ENABLED = true;
    auto doc = document(run(meeting(), "extended"));
    EXPECT_EQ(doc["transcript_used"], true);
    EXPECT_THAT(log, Contains(HasSubstr("Transcribing the audio on this computer")));
}

TEST_F(AnalysisTest, TheVideoLengthChoosesTheFrameInterval) {
    // The meeting lasts 24000 ms: at the threshold it is not yet a long video.
    struct Case {
        std::int64_t threshold_ms;
        double long_interval;
        std::string message;
    };
    // The length must exceed the threshold: 24000 against 24000 keeps the standard 3 s, against
    // 23999 it takes the long interval. In the last case the threshold is not exceeded, but the
    // long interval is 3 s as well, and the message then names the long video mode.
    const std::vector<Case> cases = {
        {24000, 5, "Extracting frames (1 every 3s, standard video mode)..."},
        {23999, 5, "Extracting frames (1 every 5s, long video mode)..."},
        {23999, 2.5, "Extracting frames (1 every 2.5s, long video mode)..."},
        {24000, 3, "Extracting frames (1 every 3s, long video mode)..."},
    };
    for (const auto& c : cases) {
        config::LONG_VIDEO_THRESHOLD_MS = c.threshold_ms;
        config::FRAME_INTERVAL_LONG_VIDEO_SECONDS = c.long_interval;
        int asked = 0;
        // The first question gets false and the second true. This relies on the run asking just
        // once before it extracts; another cancel point ahead of that would end the run before the
        // message is logged.
        run(meeting(), "standard", [&] { return ++asked > 1; });  // stops after extraction
        // The log still holds the messages of earlier cases. The check stays meaningful because
        // each case expects a different text; a new case needs one of its own too.
        EXPECT_THAT(log, Contains(c.message));
    }
}

TEST(AnalyzeCommand, CtrlCStopsAtTheNextCancelPointAndPrintsThePartialReview) {
    test::SettingsGuard settings;
    FakeGemini server;
    // The one-second delay leaves the first calls unanswered when the signal arrives, so the
    // interrupt hits a run that is in the middle of describing.
    server.answer_default(FakeReply::delayed(FakeReply::answer("SLIDE\nA slide."), 1.0));
    test::TempDir out;
    // The child inherits the environment as it is at its start, so both guards come before it. The
    // bus address leads nowhere, which keeps the child off the desktop session's bus.
    test::EnvGuard key("GEMINI_API_KEY", server.api_key());
    test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/elvora-test-bus");
    // The program runs as its own process, so config values assigned in this test would not reach
    // it; settings have to go in as arguments.
    auto child = subprocess_tracker::ChildProcess::start(
        {test::elvora_path(), "--gemini-base-url", server.base_url(), "--set",
         "TRANSCRIPT_ENABLED=off", "analyze", meeting().string(), "--mode", "extended", "--out",
         out.path().string()},
        true);
    // Polls every 20 ms for the first request and gives up after 60 s, so a child that fails early
    // ends the test instead of hanging it. A signal sent sooner could arrive before any frame was
    // sent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.generate_requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(server.generate_requests().empty()) << "the first frame never reached Gemini";
    child->send_signal(SIGINT);
    test::ChildOutput output(*child);
    // The output is read to its end before waiting for the exit; a child blocked on a full pipe
    // would otherwise never finish.
    EXPECT_TRUE(output.read_to_end());
    const std::string& printed = output.out;
    // 130 is the shell convention for a stop by Ctrl+C: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(child->wait(), 130) << output.err;
    const auto review = out.path() / (meeting().stem().string() + "_elvora_review.json");
    EXPECT_EQ(printed, review.string() + "\n");
    auto doc = json::parse(test::read_file(review));
    EXPECT_EQ(doc["cancelled"], true);
    // The replies are slides, yet a run interrupted at this point has no entries; the review still
    // exists and says it was cancelled.
    EXPECT_TRUE(doc["descriptions"].empty());
}

TEST(AnalyzeCommand, PrintsTheReviewPathAndLogsOnStandardError) {
    test::SettingsGuard settings;
    FakeGemini server;
    server.answer_default(FakeReply::answer("SLIDE\nA slide."));
    test::TempDir out;
    test::EnvGuard key("GEMINI_API_KEY", server.api_key());
    test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/elvora-test-bus");
    auto result = test::run_elvora({"--gemini-base-url", server.base_url(), "--set",
                                    "GEMINI_API_DELAY_SECONDS=0", "--set", "TRANSCRIPT_ENABLED=off",
                                    "analyze", meeting().string(), "--mode", "extended", "--out",
                                    out.path().string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // The comparison is exact, so a single log line on standard output would fail it.
    EXPECT_EQ(result.out,
              (out.path() / (meeting().stem().string() + "_elvora_review.json")).string() + "\n");
    EXPECT_THAT(result.err, HasSubstr("Phase B: Analyzing "));
    EXPECT_THAT(result.err, HasSubstr("Review file written: "));
    // The key was handed over through the environment and must not appear anywhere in the log
    // output.
    EXPECT_THAT(result.err, Not(HasSubstr(server.api_key())));
}

}  // namespace
}  // namespace elvora::orchestrator
