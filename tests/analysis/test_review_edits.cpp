// Review edits against the fake Gemini server: Redo of one description (the footer kept, the
// standard text shortened or announced, the frame that is no longer there) and standard
// descriptions added to a review made in extended mode; `elvora redo` changes nothing on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "analysis/run/analysis.hpp"
#include "analysis/review/review_edits.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/fake_gemini.hpp"
#include "support/meeting_video.hpp"
#include "support/test_support.hpp"
#include "system/keychain.hpp"

namespace elvora::orchestrator {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using ::testing::Contains;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Three slides with a long pause in each.
fs::path slides() {
    // Each scene lasts 3 s and its pause runs for 2.7 s of it, for example from 3.2 s to 5.9 s in
    // the second. The three colours are the ones the answer_colour calls further down match on to
    // give each slide its own reply, so a change here has to be made there as well.
    return test::meeting_video("edit_slides.mp4",
                               {{3, {200, 30, 30}, 0}, {3, {30, 160, 60}, 1}, {3, {30, 60, 200}, 2}},
                               {{0.2, 2.9}, {3.2, 5.9}, {6.2, 8.9}});
}

// Members are destroyed in reverse order, so use_server goes before the server it refers to; keep
// server declared above it. The key is optional because it is filled in SetUp, and TearDown
// withdraws the permission for environment keys while that variable is still set.
class ReviewEditsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key.emplace("GEMINI_API_KEY", server.api_key());
        keychain::allow_environment_key(true);  // as the command line does
        // A reply carries the category on its first line and the description after it. This
        // default serves any frame for which a test sets nothing more specific.
        server.answer_default(FakeReply::answer("SLIDE\nBudget overview."));
    }
    void TearDown() override { keychain::allow_environment_key(false); }

    // Runs a real analysis of the three slides in the given mode and returns the path of the
    // review file. Tests read that file as JSON, and an edit made to the parsed document reaches
    // the disk only if the test writes it back.
    fs::path analyzed(const std::string& mode) {
        return analyze(slides().string(), mode, out.path(), server.api_key());
    }
    Json read(const fs::path& path) { return Json::parse(test::read_file(path)); }
    // The first slide entry (not the fixed opening or closing one).
    Json& first_slide(Json& document) {
        for (auto& entry : document["descriptions"]) {
            if (entry.value("category", "") == "SLIDE")
                return entry;
        }
        throw std::runtime_error("no slide entry");
    }

    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir out;
    test::FakeGemini server;
    test::FakeGeminiSettings use_server{server};
    std::optional<test::EnvGuard> key;
};

TEST_F(ReviewEditsTest, RedoKeepsTheFooterAndShortensOrAnnouncesTheStandardText) {
    const fs::path review = analyzed("both");
    Json document = read(review);
    Json entry = first_slide(document);
    // Only the footer sentence of the old text should survive: the model's new reply mentions no
    // footer, so the one expected below can come only from here.
    entry["extended_description"] = "Old text. Footer: Riverside County, Planning Office.";
    entry["gap_duration_ms"] = 2700;
    // The new description has nine words against a budget of four, which forces a second,
    // text-only request to shorten it. The spaces around that reply check that the result is
    // trimmed.
    entry["max_words"] = 4;
    server.answer_default(
        FakeReply::answer("SLIDE\nBudget overview for the coming fiscal year in detail."));
    server.answer_text_requests(FakeReply::answer("  Budget for next year.  "));
    // The analysis has already made requests of its own, so the test counts only what is added
    // after this point.
    const auto before = server.generate_requests().size();
    auto [extended, standard] =
        redescribe(review, Review::from_document(document), describe(entry));
    EXPECT_EQ(extended, "Budget overview for the coming fiscal year in detail. Footer: Riverside "
                        "County, Planning Office.");
    EXPECT_EQ(standard, "Budget for next year.");
    EXPECT_EQ(server.generate_requests().size(), before + 2) << "the frame, then the shortening";

    // A short pause: the screen change is announced with the first sentence when it fits.
    entry["gap_duration_ms"] = 1500;
    // With three words, "New slide." takes two and leaves one. "Agenda." fits, while "The agenda."
    // would make four, so the second reply yields the announcement alone.
    entry["max_words"] = 3;
    server.answer_default(FakeReply::answer("SLIDE\nAgenda. The items for tonight."));
    EXPECT_EQ(redescribe(review, Review::from_document(document), describe(entry)).second,
              "New slide. Agenda.");
    server.answer_default(FakeReply::answer("SLIDE\nThe agenda. The items for tonight."));
    EXPECT_EQ(redescribe(review, Review::from_document(document), describe(entry)).second,
              "New slide.");

    // An extended-only review has no standard text, whatever max_words says.
    document["mode"] = "extended";
    EXPECT_EQ(redescribe(review, Review::from_document(document), describe(entry)).second, "");
}

// Three paths must be refused with the same message: an existing image outside the review's
// folder, an empty path and a file that does not exist.
TEST_F(ReviewEditsTest, RedoOfAFrameThatIsNoLongerThereAsksNothing) {
    const fs::path review = analyzed("extended");
    Json document = read(review);
    Json entry = first_slide(document);
    test::TempDir elsewhere;
    const fs::path outside = elsewhere / "frame_00000001.jpg";
    // The copy is a real image, so a check for mere existence would accept it. It is refused
    // because of where it lies.
    fs::copy_file(entry["frame_path"].get<std::string>(), outside);
    const auto before = server.generate_requests().size();
    for (const std::string& frame : {outside.string(), std::string(), (out / "gone.jpg").string()}) {
        entry["frame_path"] = frame;
        EXPECT_EQ(test::error_message<NotFoundError>([&] {
                      redescribe(review, Review::from_document(document), describe(entry));
                  }),
                  "The frame image for this description is no longer available (a finished mix "
                  "removes the frames), so it cannot be described again. Edit its text by hand, "
                  "or analyse the video again to describe its frames afresh.")
            << frame;
    }
    // An unchanged count shows that the path is checked before anything is sent to the model.
    EXPECT_EQ(server.generate_requests().size(), before);
}

// The three slides take the three possible routes: the red one is rejected and gets no text, the
// green one has four words and fits its pause as it stands, and the blue one is far too long and
// goes through shortening. That is why the log speaks of one shortened description while two are
// added.
TEST_F(ReviewEditsTest, AddingStandardDescriptionsMakesTheReviewOneForBothModes) {
    server.answer_colour({200, 30, 30}, FakeReply::answer("SLIDE\nBudget overview."));
    server.answer_colour({30, 160, 60}, FakeReply::answer("SLIDE\nParks and trails plan."));
    server.answer_colour({30, 60, 200}, FakeReply::answer(
        "SLIDE\nA long list of every street that will be repaved next summer, one by one, "
        "with the dates of each closure and the detours drivers should take."));
    server.answer_text_requests(FakeReply::answer("Street repaving list."));
    const fs::path review = analyzed("extended");
    Json document = read(review);
    first_slide(document)["status"] = "rejected";
    // The edit has to be on disk before the call below, which is given only the path and works
    // from the file.
    test::write_file(review, document.dump(2));
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    add_standard_descriptions(
        review, [&](const std::string& m) { log.push_back(m); }, nullptr,
        [&](const std::string& m) { statuses.push_back(m); });
    const Json after = read(review);
    EXPECT_EQ(after["mode"], "both");
    int with_text = 0;
    for (const auto& entry : after["descriptions"]) {
        // The mode list is checked on the rejected entry too: rejection empties the standard text
        // but does not keep the entry out of standard mode.
        EXPECT_EQ(entry["modes"], Json::array({"standard", "extended"}));
        EXPECT_TRUE(entry.contains("standard_description"));
        if (entry["status"] == "rejected") {
            EXPECT_EQ(entry["standard_description"], "") << "a rejected entry gets no text";
        }
        if (!entry["standard_description"].get<std::string>().empty())
            ++with_text;
    }
    // Two of the three slides have text, the green and the blue. The same number must appear in
    // the last log line and the last status.
    EXPECT_EQ(with_text, 2) << after.dump(2);
    EXPECT_THAT(log, Contains("Shortening 1 descriptions for standard mode..."));
    EXPECT_THAT(log, Contains("Shortened 1 descriptions (1 API calls)"));
    EXPECT_THAT(log, Contains("Detecting silence gaps for standard mode..."));
    EXPECT_THAT(log, Contains(HasSubstr("Standard fit: ")));
    EXPECT_EQ(log.back(), fmt::format("Added {} standard descriptions to review", with_text));
    EXPECT_EQ(statuses.back(), fmt::format("Done — {} standard descriptions added", with_text));
}

TEST_F(ReviewEditsTest, RedoOnTheCommandLinePrintsTheTextsAndChangesNothing) {
    const fs::path review = analyzed("extended");
    const std::string before = test::read_file(review);
    Json document = read(review);
    const auto id = first_slide(document)["id"].get<std::int64_t>();
    server.answer_default(FakeReply::answer("SLIDE\nA new look at the budget."));
    auto result = test::run_elvora({"--gemini-base-url", server.base_url(), "--set",
                                    "GEMINI_API_DELAY_SECONDS=0", "redo", review.string(), "--id",
                                    std::to_string(id)});
    // Stops here when the command fails, since its output would then not be JSON to parse.
    ASSERT_EQ(result.status, 0) << result.err;
    const Json printed = Json::parse(result.out);
    EXPECT_EQ(printed["extended_description"], "A new look at the budget.");
    // Empty because the review was made in extended mode, so there is no standard text to redo.
    EXPECT_EQ(printed["standard_description"], "");
    // Compares the raw text of the file, so even rewriting the same JSON with other spacing would
    // fail.
    EXPECT_EQ(test::read_file(review), before);

    auto missing = test::run_elvora({"redo", review.string(), "--id", "999"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("has no description with id 999."));
}

}  // namespace
}  // namespace elvora::orchestrator
