// Fitting standard descriptions into their pauses, with a fake `say` whose clip lengths the
// test sets and the fake Gemini server answering the shortening requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/run/fitting.hpp"
#include "analysis/describers/vision.hpp"
#include "core/config.hpp"
#include "support/fake_gemini.hpp"
#include "support/test_support.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {
namespace {

using test::FakeGemini;
using test::FakeReply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

// The worked example hangs on these word counts: twelve words here, seven and five in the rewrites
// below. A changed word changes the targets the prompts are expected to name, so texts and
// expectations must move together.
const std::string kTwelveWords =
    "Slide titled Capital Budget 2025 listing streets, parks, facilities and library projects.";
const std::string kSource =
    "Slide titled Capital Budget 2025. Streets 46 percent, parks 22 percent, facilities 18 "
    "percent, library projects 14 percent.";
const std::string kSevenWords = "Capital Budget 2025: streets, parks, facilities, libraries.";
const std::string kFiveWords = "Capital Budget 2025 by department.";

// Builds one entry in the shape the fitting reads. Without an extended text the key is left out
// altogether, so such an entry stands for a missing key and not for an empty string.
Json entry(const std::string& standard, std::int64_t gap_ms, const std::string& extended = "") {
    Json e = {{"timestamp_ms", 1000},
              {"gap_duration_ms", gap_ms},
              {"standard_description", standard},
              {"max_words", 20}};
    if (!extended.empty())
        e["extended_description"] = extended;
    return e;
}

// Nothing is left in the temporary area or among the workspaces: the fitting's clips go into a
// scratch workspace, removed when the fitting ends (and by the next run if it was killed).
std::vector<std::string> leftovers_in(const std::filesystem::path& temporary_area) {
    std::vector<std::string> found;
    // The temporary area may hold other files, so only the fitting's own prefix counts there,
    // while under the workspace root whatever exists is a leftover.
    for (const auto& name : test::listing(temporary_area)) {
        if (name.starts_with("elvora-fit-"))
            found.push_back(name);
    }
    const std::filesystem::path workspaces = workspace::app_workspace_root();
    if (std::filesystem::exists(workspaces)) {
        for (const auto& name : test::listing(workspaces))
            found.push_back("workspaces/" + name);
    }
    return found;
}

// Gives each test its own home, temporary folder, speech tool and server. Members are built in the
// order written: settings comes before SetUp overwrites the server address, and tmpdir must follow
// tmp because it takes its path.
class FittingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::GEMINI_BASE_URL = server.base_url();
        vision::configure_api(server.api_key());
    }

    std::vector<std::string> leftovers() const { return leftovers_in(tmp.path()); }

    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& request : server.generate_requests())
            out.push_back(request.prompt);
        return out;
    }

    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir tmp;
    test::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
    test::FakeSay say;
    FakeGemini server;
};

// In a pause of 3000 ms a clip may take 2800 (see the edge cases). Twelve words in 4000 ms scale
// to 12 × 2800 / 4000 = 8.4, and the target of 7 lies below that; seven words in 3100 ms scale to
// 6.3, and the next target is 5. The 2500 ms clip fits, which ends the attempts.
TEST_F(FittingTest, TheWorkedExampleAsksForSevenThenFiveWordsFromTheSource) {
    say.set_duration(kTwelveWords, 4000);
    say.set_duration(kSevenWords, 3100);
    say.set_duration(kFiveWords, 2500);
    // The first answer has a space and a newline around it, while its clip length is registered
    // for the bare text: an answer has to be trimmed before it is spoken.
    server.answer_next(
        {FakeReply::answer(" " + kSevenWords + "\n"), FakeReply::answer(kFiveWords)});
    Json entries = Json::array({entry(kTwelveWords, 3000, kSource)});

    auto [checked, shortened] = _fit_standard_texts(entries, "gemini-3.6-flash", nullptr, nullptr);
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(shortened, 1);
    EXPECT_EQ(entries[0]["standard_description"], kFiveWords);
    EXPECT_EQ(entries[0]["max_words"], 5);

    auto sent = prompts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              "Rewrite this audio description in no more than 7 words. Write a natural, complete "
              "sentence \u2014 do not simply truncate. Keep the most important information "
              "first, and keep names, numbers and on-screen text exact. Respond with only the "
              "rewritten description:\n\n" +
                  kSource);
    EXPECT_THAT(sent[1], HasSubstr("no more than 5 words."));
    EXPECT_THAT(sent[1], HasSubstr("\n\n" + kSource));  // never the earlier rewrite
    auto requests = server.generate_requests();
    // This model name gets a low thinking level, while the model name in the edge cases gets no
    // generationConfig at all.
    EXPECT_EQ(requests[0].body["generationConfig"]["thinkingConfig"]["thinkingLevel"], "low");
    EXPECT_EQ(requests[0].body["contents"][0]["parts"].size(), 1u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FittingTest, EdgeCases) {
    struct Case {
        std::string name;
        std::string text;
        std::int64_t gap_ms;
        double clip_ms;
        std::vector<std::pair<std::string, double>> answers;  // answer text, its clip length
        int expect_checked;
        int expect_shortened;
        std::string expect_text;
        // One fragment per expected request, so the length of this list is also the number of
        // requests the case may cause.
        std::vector<std::string> expect_prompt_parts;
    };
    const std::vector<Case> cases = {
        {"pause below the standard minimum",
         "Too short a pause.",
         1999,
         9000,
         {},
         0,
         0,
         "Too short a pause.",
         {}},
        {"clip exactly fills the room",
         "Fits exactly here.",
         3000,
         2800,
         {},
         1,
         0,
         "Fits exactly here.",
         {}},
        {"three words get a target of three",
         "Three words here.",
         2200,
         5000,
         {{"Three words.", 1500}},
         1,
         1,
         "Three words.",
         {"no more than 3 words"}},
        {"an answer no shorter stops the attempts",
         "A text that runs long here.",
         3000,
         4000,
         {{"A rewrite no shorter.", 4000}},
         1,
         0,
         "A text that runs long here.",
         {"no more than 3 words"}},
        {"first improves, second no shorter",
         "One two three four five six seven eight.",
         3000,
         4000,
         {{"Shorter text of six words.", 3500}, {"Not shorter at all.", 3600}},
         1,
         1,
         "Shorter text of six words.",
         {"no more than 5 words", "no more than 3 words"}},
        {"an empty answer stops the attempts",
         "A text that runs long here.",
         3000,
         4000,
         {{"   ", 0}},
         1,
         0,
         "A text that runs long here.",
         {"no more than 3 words"}},
        {"synthesis failure skips the entry", "fail", 3000, 0, {}, 0, 0, "fail", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own fakes, so queued answers and recorded calls can't leak into the
        // next. The server lives for one round of the loop, so address and key have to be set
        // again each time.
        test::FakeSay case_say;
        FakeGemini case_server;
        config::GEMINI_BASE_URL = case_server.base_url();
        vision::configure_api(case_server.api_key());
        case_say.set_duration(c.text, c.clip_ms);
        std::vector<FakeReply> replies;
        for (const auto& [answer, ms] : c.answers) {
            // An answer is spoken too, so it needs a clip length of its own. In "first improves,
            // second no shorter", 3500 ms beats 4000 and is kept though it still misses the pause;
            // 3600 doesn't beat 3500 and is thrown away.
            case_say.set_duration(answer, ms);
            replies.push_back(FakeReply::answer(answer));
        }
        case_server.answer_next(replies);
        Json entries = Json::array({entry(c.text, c.gap_ms)});
        auto [checked, shortened] =
            _fit_standard_texts(entries, "gemini-2.5-flash", nullptr, nullptr);
        EXPECT_EQ(checked, c.expect_checked);
        EXPECT_EQ(shortened, c.expect_shortened);
        EXPECT_EQ(entries[0]["standard_description"], c.expect_text);
        auto sent = case_server.generate_requests();
        ASSERT_EQ(sent.size(), c.expect_prompt_parts.size());
        for (std::size_t k = 0; k < sent.size(); ++k) {
            EXPECT_THAT(sent[k].prompt, HasSubstr(c.expect_prompt_parts[k]));
            EXPECT_FALSE(sent[k].body.contains("generationConfig"));
        }
        // A pause under the minimum, 1999 ms in the first case, is turned down before any speech
        // is made.
        if (c.gap_ms < config::STANDARD_MIN_GAP_MS) {
            EXPECT_TRUE(case_say.calls().empty());
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

// Two of the six are counted: the fractional pause of 4000.7 ms and the text with spaces around
// it. The null text, the missing pause and the bare string must be passed over without an
// exception, so that the rest still get checked.
TEST_F(FittingTest, SkipsEmptyAndMalformedEntriesAndCountsTheRest) {
    Json entries = Json::array({
        entry("", 5000),
        Json{{"standard_description", nullptr}, {"gap_duration_ms", 5000}},
        Json{{"standard_description", "No pause recorded."}},
        Json{{"standard_description", "A fractional pause."}, {"gap_duration_ms", 4000.7}},
        "not an object",
        entry("  Two words.  ", 4000),
    });
    auto [checked, shortened] = _fit_standard_texts(entries, "gemini-3.6-flash", nullptr, nullptr);
    EXPECT_EQ(checked, 2);
    EXPECT_EQ(shortened, 0);
    EXPECT_EQ(say.calls().size(), 2u);
}

TEST_F(FittingTest, CancelBetweenEntriesEndsTheLoop) {
    Json entries = Json::array(
        {entry("First entry.", 3000), entry("Second entry.", 3000), entry("Third entry.", 3000)});
    int asked = 0;
    // The callback answers false twice and true the third time. Two entries checked means it is
    // asked once per entry, before that entry's speech is made; asking more often would end the
    // loop earlier.
    auto [checked, shortened] =
        _fit_standard_texts(entries, "gemini-3.6-flash", nullptr, [&] { return ++asked > 2; });
    EXPECT_EQ(checked, 2);
    EXPECT_EQ(shortened, 0);
    EXPECT_EQ(say.calls().size(), 2u);
    EXPECT_TRUE(leftovers().empty());
}

// Runs in a process of its own (ctest runs each test alone), where no client was configured
// and no key store is reachable: long texts stay as they were.
TEST(FittingWithoutKey, LongTextsKeepTheirWords) {
    test::SettingsGuard settings;
    test::HomeGuard home;
    test::TempDir tmp;
    test::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
    // Points the session bus at a socket that doesn't exist, so a key store can't be reached over
    // it; the next line takes away the key from the environment.
    test::EnvGuard no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/elvora-test-bus"};
    test::EnvGuard no_key{"GEMINI_API_KEY", std::nullopt};
    test::FakeSay say;
    say.set_duration("A long text.", 9000);
    Json entries = Json::array({entry("A long text.", 3000), entry("Another long text.", 3000)});
    auto [checked, shortened] = _fit_standard_texts(entries, "gemini-3.6-flash", nullptr, nullptr);
    // Both entries are still spoken and counted: a missing key stops the rewriting but not the
    // measuring, and the caller gets no error.
    EXPECT_EQ(checked, 2);
    EXPECT_EQ(shortened, 0);
    EXPECT_EQ(entries[0]["standard_description"], "A long text.");
    EXPECT_THAT(leftovers_in(tmp.path()), IsEmpty());
}

}  // namespace
}  // namespace elvora::orchestrator
