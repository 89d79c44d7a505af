// The description rules as pure functions: described frames built here, no video, no model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/run/rules.hpp"
#include "core/config.hpp"
#include "support/test_support.hpp"

namespace elvora::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a frame as if the model had already described it. The pause starts at the frame's own
// time, so t = 9000 with gap_ms = 3000 gives a gap from 9000 to 12000. The time is also part of
// the image path, which lets a test tell from a deleted path which frame was dropped.
DescribedFrame frame(std::int64_t t, const std::string& category, const std::string& text,
                     std::int64_t gap_ms, std::vector<std::string> modes = {"standard", "extended"},
                     std::optional<std::string> footer = std::nullopt) {
    DescribedFrame f;
    f.timestamp_ms = t;
    f.frame_path = "/frames/frame_" + std::to_string(t) + ".jpg";
    f.gap = {t, t + gap_ms, gap_ms};
    f.modes = std::move(modes);
    f.result.timestamp_ms = t;
    f.result.has_content = true;
    f.result.category = category;
    f.result.description = text;
    f.result.footer = std::move(footer);
    return f;
}

// Runs the pass and keeps what it dropped and deleted.
struct Pass {
    RulePassResult result;
    std::vector<Json> skipped;
    std::vector<std::string> deleted;

    // Does all the work in the constructor, so a test can build a Pass and look at its fields
    // straight away. The eligible set holds frame timestamps, not positions in the list. The
    // callback captures this and is used only during the call below, while the context that holds
    // it is alive.
    Pass(const std::vector<DescribedFrame>& frames, const std::string& mode,
         std::set<std::int64_t> eligible = {}, heard_names::Roster roster = {}) {
        RuleContext context;
        context.mode = mode;
        context.announcement_eligible = std::move(eligible);
        context.roster = roster;
        context.roster_words = heard_names::roster_words(roster);
        // Records the path instead of removing a file, since the frames here have no images on
        // disk.
        context.delete_image = [this](const std::string& path) { deleted.push_back(path); };
        result = apply_frame_rules(frames, context, skipped);
    }
    // Reasons come back in the order the frames were dropped, so tests can compare whole lists.
    std::vector<std::string> reasons() const {
        std::vector<std::string> out;
        for (const auto& record : skipped)
            out.push_back(record["reason"].get<std::string>());
        return out;
    }
};

// Details are the words that tell one person from another, such as clothing and colour. "Man",
// "speaks" and "podium" are not among them, so a text made only of such words yields an empty set.
TEST(SpeakerDetails, ExamplesAndComparisons) {
    using Set = std::set<std::string>;
    EXPECT_EQ(_get_speaker_details("A man in a green sweater speaks at the podium."),
              (Set{"green", "sweater"}));
    EXPECT_EQ(_get_speaker_details("A man speaks at the podium."), Set{});
    EXPECT_EQ(_extract_tokens("The Mayor, at the Lectern; speaks!"),
              (Set{"lectern", "mayor", "speaks"}));
    // With the flag set, synonyms are folded into one form: "lectern" becomes "podium" and
    // "speaks" becomes "speaking". Two wordings of the same scene then share their tokens.
    EXPECT_EQ(_extract_tokens("The Mayor, at the Lectern; speaks!", true),
              (Set{"mayor", "podium", "speaking"}));
    EXPECT_TRUE(_is_new_speaker("A man in a green sweater speaks at the podium.",
                                "A woman in a red jacket stands at the lectern."));
    // With no earlier description to compare with, the speaker counts as new whatever the text
    // says. Two texts without details, as in the next check, give no ground for calling the
    // speaker new.
    EXPECT_TRUE(_is_new_speaker("Anything at all.", ""));
    EXPECT_FALSE(_is_new_speaker("A man speaks.", "A woman talks."));
    // With no details remembered nothing can be redundant. Once some are, a text without details
    // of its own adds nothing and is redundant, and so is one that repeats a known set, even with
    // glasses mentioned besides.
    EXPECT_FALSE(_speaker_is_redundant("A man in a green sweater speaks.", {}));
    EXPECT_TRUE(_speaker_is_redundant("A man speaks at the podium.", {{"green", "sweater"}}));
    EXPECT_TRUE(
        _speaker_is_redundant("A man in a green sweater and glasses.", {{"green", "sweater"}}));
    // The newer text comes first. It is an update only when it continues the older one, so
    // swapping the arguments gives false, and so does a longer text about something else.
    EXPECT_TRUE(_is_incremental_update("Agenda one two three", "Agenda one two"));
    EXPECT_FALSE(_is_incremental_update("Agenda one two", "Agenda one two three"));
    // Punctuation is part of a word: "two." is not "two,".
    EXPECT_FALSE(_is_incremental_update("Agenda: one, two, three.", "Agenda: one, two."));
    EXPECT_FALSE(_is_incremental_update("Something else entirely here.", "Agenda: one."));
}

// The result is a whole number of words and never drops below zero in these cases: a pause of 200
// ms has no room for a word, and 100 ms also gives 0, not a negative budget. Later tests rely on
// several of these values, such as 3 words for 1500 ms, 5 for 2400 ms and 6 for 3000 ms.
TEST(WordBudget, DefaultsGiveTheListedBudgets) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {1100, 2}, {1500, 3}, {2000, 4}, {2400, 5}, {3000, 6}, {200, 0}, {100, 0}};
    for (const auto& [pause, words] : cases)
        EXPECT_EQ(word_budget(pause), words) << pause;
}

// The announcement is given whatever the budget, and the first sentence follows only if both fit
// together. "New slide." and "Budget Overview." have two words each, so a budget of 3 gives the
// announcement alone and 4 gives both.
TEST(ScreenChangeText, TitleOnlyWhenItFits) {
    struct Case {
        std::string category, description;
        std::int64_t budget;
        std::string expected;
    };
    // The other rows cover the edges: a title without a full stop gets one, an exclamation mark
    // ends a sentence too, a sentence that is too long is left out whole instead of being cut, and
    // a blank description leaves only the announcement even with nine words to spare.
    const std::vector<Case> cases = {
        {"SLIDE", "Budget Overview. Streets 46 percent.", 3, "New slide."},
        {"SLIDE", "Budget Overview. Streets 46 percent.", 4, "New slide. Budget Overview."},
        {"TITLE_CARD", "Welcome", 4, "New slide. Welcome."},
        {"GRAPHIC", "Chart of revenue!  More text.", 5, "New graphic. Chart of revenue!"},
        {"VOTE", "Motion passes five to two. Ayes: Ruiz.", 3, "Vote board."},
        {"VOTE", "   ", 9, "Vote board."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_screen_change_text(c.category, c.description, c.budget), c.expected);
}

TEST(Footers, IdentifyingFormsAndAlreadyRead) {
    // The identifying form is lower case, without separators and page numbers, so it stays the
    // same from page to page. A pair such as "2026/27" looks like a page count and is removed,
    // while the three-part date "12/05/2026" is kept as separate numbers. A footer that is only a
    // page number becomes empty.
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"Riverside County | Planning Office | Page 3 of 12", "riverside county planning office"},
        {"Page 4 of 12", ""},
        {"Slide 5 of 20 \u2022 Parks Department", "parks department"},
        {"pg. 4 City Clerk p. 7", "city clerk"},
        {"Budget 2026/27 draft", "budget draft"},
        {"Meeting 12/05/2026", "meeting 12 05 2026"},
        {"3 of 12 Transit Plan", "transit plan"},
    };
    for (const auto& [footer, form] : forms)
        EXPECT_EQ(_normalize_footer(footer), form) << footer;

    // A footer counts as read when its form equals one in the list, is nearly the same ("Dept."
    // for "Office"), or is contained in one. An empty form counts as read too, so a bare page
    // number is not announced. A footer that adds something new, here a second department, is not
    // covered by the shorter one.
    const std::vector<std::string> read = {"riverside county planning office"};
    EXPECT_TRUE(_footer_already_read("RIVERSIDE COUNTY \u2022 Planning Office 4/12", read));
    EXPECT_TRUE(_footer_already_read("Riverside County Planning Dept. 5/12", read));
    EXPECT_TRUE(_footer_already_read("Planning Office", read));
    EXPECT_TRUE(_footer_already_read("Page 9 of 12", read));
    EXPECT_FALSE(
        _footer_already_read("Riverside County Planning Office and Parks Department", read));
    EXPECT_FALSE(_footer_already_read("City of Springfield", read));
}

// The rows use a no-break space, a thin space and an ideographic space, which matching limited to
// ASCII white space would miss. The identifying form drops page numbers, while the joined form,
// meant to be read out, keeps them and only turns each separator with the space around it into a
// comma.
TEST(Footers, UnicodeWhiteSpaceIsWhiteSpaceInPageNumbersAndSeparators) {
    struct Case {
        std::string footer;
        std::string form;    // _normalize_footer
        std::string joined;  // join_footer_parts
    };
    const std::vector<Case> cases = {
        {"Page\u00a03 Town", "town", "Page\u00a03 Town"},
        {"Town\u00a0|\u00a0Hall", "town hall", "Town, Hall"},
        {"Town\u2009\u2022\u2009Hall slide\u20095\u2009of\u200920", "town hall",
         "Town, Hall slide\u20095\u2009of\u200920"},
        {"Town\u3000\u00b7\u3000Hall\u30003\u3000/\u300012", "town hall", "Town, Hall\u30003\u3000/\u300012"},
        {"A | B \u2022 C \u00b7 D", "a b c d", "A, B, C, D"},
        // Glued to a letter of another script, a number is part of a word.
        {"Caf\u00e93 of 12", "caf\u00e93 of 12", "Caf\u00e93 of 12"},
        {"\u00e9page 3 Hall", "\u00e9page 3 hall", "\u00e9page 3 Hall"},
        {"Hall 3 of 12\u00e9", "hall 3 of 12\u00e9", "Hall 3 of 12\u00e9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_normalize_footer(c.footer), c.form) << c.footer;
        EXPECT_EQ(join_footer_parts(c.footer), c.joined) << c.footer;
    }
    // So the same footer with its next page number is not read again.
    EXPECT_TRUE(_footer_already_read("Page\u00a04 Town", {_normalize_footer("Page\u00a03 Town")}));
}

Json footer_entry(std::int64_t t, const std::string& footer, const std::string& standard,
                  Json max_words) {
    return Json{{"timestamp_ms", t},
                {"max_words", max_words},
                {"standard_description", standard},
                {"extended_description", "Slide text."},
                {"description", "Slide text."},
                {"footer", footer}};
}

// The list is deliberately out of time order. The county footer stands first at 9000 ms, but the
// entry at 3000 ms is earlier in the video and so is the one that gets to read it.
TEST(Footers, EachDistinctFooterIsReadOnceInTimeOrder) {
    std::vector<Json> entries = {
        footer_entry(9000, "RIVERSIDE COUNTY \u2022 Planning Office 4/12", "Slide text.", 9),
        footer_entry(3000, "Riverside County | Planning Office | Page 3 of 12", "Slide text.", 4),
        footer_entry(12000, "City of Springfield", "Slide text.", 8),
        Json{{"timestamp_ms", 15000}, {"extended_description", "No footer."}, {"footer", nullptr}},
    };
    // Two footers are read, the county's and the city's. The county footer at 9000 ms differs only
    // in case, separators and page number, so it is a repeat and its entry keeps its text
    // unchanged.
    EXPECT_EQ(_read_footers_once(entries), 2);
    EXPECT_EQ(entries[1]["extended_description"],
              "Slide text. Footer: Riverside County, Planning Office, Page 3 of 12.");
    EXPECT_EQ(entries[1]["description"], entries[1]["extended_description"]);
    EXPECT_EQ(entries[1]["standard_description"], "Slide text.");  // 2 + 9 words > 4
    EXPECT_EQ(entries[0]["extended_description"], "Slide text.");
    // The footer sentence has four words and the text two, six in all, which fits the budget of 8.
    EXPECT_EQ(entries[2]["standard_description"], "Slide text. Footer: City of Springfield.");
    // The footer key is only working data and is removed from every entry, including the repeated
    // one and the one where it was null.
    for (const auto& entry : entries)
        EXPECT_FALSE(entry.contains("footer"));
}

// Each scene's pause ends one second after it starts, so a merged entry can be recognised by a
// later gap_end_ms.
Json scene_entry(std::int64_t t, const std::string& category, const std::string& text) {
    return Json{{"timestamp_ms", t},
                {"gap_end_ms", t + 1000},
                {"extended_description", text},
                {"category", category},
                {"frame_path", "/f/" + std::to_string(t) + ".jpg"}};
}

// The shot at 3000 ms is folded into the one at 0 ms, whose pause then ends at 4000. The shot at
// 6000 ms stays, although it is just as far from the merged one, because distance is measured from
// the entry that was kept. The two slides are only a second apart and both remain, since slides
// are not merged.
TEST(Consolidate, MergesSameCategoryShotsWithinTheWindow) {
    std::vector<Json> skipped;
    std::vector<std::string> deleted;
    auto kept = _consolidate({scene_entry(0, "OTHER", "a"), scene_entry(3000, "OTHER", "b"),
                              scene_entry(6000, "OTHER", "c"), scene_entry(7000, "SLIDE", "d"),
                              scene_entry(8000, "SLIDE", "e")},
                             skipped, [&](const std::string& path) { deleted.push_back(path); });
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0]["gap_end_ms"], 4000);
    EXPECT_EQ(kept[1]["timestamp_ms"], 6000);
    ASSERT_EQ(skipped.size(), 1u);
    // The reason names the time of the entry that took the shot over, and the image of the
    // absorbed shot is deleted.
    EXPECT_EQ(skipped[0], (Json{{"timestamp_ms", 3000}, {"reason", "consolidated-with-0ms"}}));
    EXPECT_THAT(deleted, ElementsAre("/f/3000.jpg"));
}

// There are 21 camera scenes and one slide. Twenty scenes are allowed, so the last one, at 200000
// ms, is dropped, and the later slide is still kept because it does not use up the budget.
TEST(SceneBudget, CapsCameraScenesAndDropsRepeatedDetails) {
    std::vector<Json> entries;
    for (int i = 0; i < 21; ++i) {
        // The number in each text makes its words unique. Without it the scenes would repeat each
        // other and be dropped for that, before the cap was reached.
        entries.push_back(scene_entry(
            i * 10000, "OTHER",
            "Room view with colour" + std::to_string(i) + " shape" + std::to_string(i) + "."));
    }
    entries.push_back(scene_entry(300000, "SLIDE", "Slides are never counted."));
    std::vector<Json> skipped;
    auto kept = apply_scene_budget(entries, skipped);
    EXPECT_EQ(kept.size(), 21u);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["reason"], "scene-dedup-budget");
    EXPECT_EQ(skipped[0]["timestamp_ms"], 200000);

    // The function adds to the list it is given, so it is emptied before the second run. There the
    // wording differs but the details, green and sweater, are the same, which is enough to drop
    // the second speaker.
    skipped.clear();
    kept = apply_scene_budget({scene_entry(0, "SPEAKER", "A man in a green sweater speaks."),
                               scene_entry(9000, "SPEAKER", "A man wearing a green sweater.")},
                              skipped);
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(skipped[0]["reason"], "scene-dedup");
}

TEST(BreathPause, NearestCentreWithinThirtySeconds) {
    // The list is not in time order, so the search cannot stop at the first gap past the target.
    // The gap at 60000 ms is the longest, but its centre is 30500 ms from the target of 30000,
    // just outside the limit.
    const std::vector<silence::SilentGap> gaps = {
        {1000, 1150, 150}, {20000, 20250, 250}, {60000, 61000, 1000}, {40000, 40300, 300}};
    auto found = _find_nearest_breath_pause(gaps, 30000);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->start_ms, 20000);  // centre 20125 is 9875 away; 40150 is 10150 away
    // The closest centre, 60500, is 39500 ms away, so nothing is found.
    EXPECT_FALSE(_find_nearest_breath_pause(gaps, 100000));
    EXPECT_FALSE(_find_nearest_breath_pause({{1000, 1150, 150}}, 1000));  // too short
    // Both centres, 1000 and 3000, lie 1000 ms from the target, and the earlier gap wins. Its
    // length of 200 ms is enough, unlike the 150 ms just above.
    auto tie = _find_nearest_breath_pause({{900, 1100, 200}, {2900, 3100, 200}}, 2000);
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->start_ms, 900);
}

TEST(FramePass, DropReasonsTable) {
    // The reasons are compared as a whole list, so an extra drop fails a row as surely as a
    // missing one. The entries field is the number of frames that survive.
    struct Case {
        std::string name;
        std::string mode;
        std::vector<DescribedFrame> frames;
        std::vector<std::string> reasons;
        std::size_t entries;
    };
    const std::string green = "A man in a green sweater speaks at the podium.";
    // Times and pauses are picked so that one rule decides each row. A speaker after 60 s is still
    // suppressed by time; after 91 s that window has passed and the details decide. Banners work
    // alike: at 300 s even another name is suppressed, while at 700 s only the same name is, and
    // the missing full stop does not make it a new one. Banners also need a longer pause in
    // extended mode: 3 s is too short, 6 s is enough.
    const std::vector<Case> cases = {
        {"second wide shot",
         "extended",
         {frame(0, "WIDE_SHOT", "The council chamber from the back.", 3000),
          frame(9000, "WIDE_SHOT", "A different view of the dais and seats.", 3000)},
         {"wide-shot-already-described"},
         1},
        {"speaker again after 60 s",
         "extended",
         {frame(0, "SPEAKER", green, 3000), frame(60000, "SPEAKER", green, 3000)},
         {"speaker-suppressed"},
         1},
        {"speaker again after 91 s, same details",
         "extended",
         {frame(0, "SPEAKER", green, 3000),
          frame(91000, "SPEAKER", "Wearing a green sweater, a man talks at the lectern.", 3000)},
         {"speaker-keyword-duplicate"},
         1},
        {"speaker without details after another",
         "extended",
         {frame(0, "SPEAKER", green, 3000), frame(100000, "SPEAKER", "A man speaks.", 3000)},
         {"speaker-keyword-duplicate"},
         1},
        {"new speaker resets the count",
         "extended",
         {frame(0, "SPEAKER", "A woman in a red jacket stands at the lectern.", 3000),
          frame(100000, "SPEAKER", green, 3000)},
         {},
         2},
        {"name banner, standard mode, short pause",
         "standard",
         {frame(0, "LOWER_THIRD", "Ana Ruiz, Council Member.", 1500)},
         {"no-qualifying-pause"},
         0},
        {"name banner, extended mode, 3 s pause",
         "extended",
         {frame(0, "LOWER_THIRD", "Ana Ruiz, Council Member.", 3000)},
         {"lower-third-gap-too-short"},
         0},
        {"same banner within ten minutes",
         "extended",
         {frame(0, "LOWER_THIRD", "Ana Ruiz, Council Member.", 6000),
          frame(300000, "LOWER_THIRD", "Sam Okafor, City Clerk.", 6000)},
         {"lower-third-suppressed"},
         1},
        {"same banner text later",
         "extended",
         {frame(0, "LOWER_THIRD", "Ana Ruiz, Council Member.", 6000),
          frame(700000, "LOWER_THIRD", "Ana Ruiz, Council Member", 6000)},
         {"lower-third-duplicate-name"},
         1},
        {"repeated slide",
         "extended",
         {frame(0, "SLIDE", "Capital budget by department.", 3000),
          frame(9000, "SLIDE", "Capital budget by departments.", 3000)},
         {"text-duplicate"},
         1},
    };
    for (const auto& c : cases) {
        Pass pass(c.frames, c.mode);
        EXPECT_EQ(pass.reasons(), c.reasons) << c.name;
        EXPECT_EQ(pass.result.entries.size(), c.entries) << c.name;
        // Each dropped frame must also have its image deleted, so the two counts agree.
        EXPECT_EQ(pass.deleted.size(), c.reasons.size()) << c.name;
    }
}

// The banner comes at 5 s, far inside a window of 7200 s. If the time of the last banner began at
// zero instead of unset, the very first one would be suppressed; the speaker at 8 s checks the
// same for its own window.
TEST(FramePass, FirstBannerAndFirstSpeakerAreNeverTimeSuppressed) {
    test::SettingsGuard settings;
    // This setting is global and shared with the other tests, so the guard is taken before it is
    // changed.
    config::LOWER_THIRD_SUPPRESS_SECONDS = 7200;
    Pass pass({frame(5000, "LOWER_THIRD", "Ana Ruiz, Council Member.", 6000),
               frame(8000, "SPEAKER", "A woman in a red jacket at the lectern.", 3000)},
              "extended");
    EXPECT_THAT(pass.reasons(), IsEmpty());
    EXPECT_EQ(pass.result.entries.size(), 2u);
}

TEST(FramePass, VoteBoardsUseTheStricterThreshold) {
    const std::string base =
        "Vote on item 7, the parks bond: motion passes 5 to 2. Ayes Ruiz, Okafor, Lee, Park, "
        "Diaz. Noes Smith, Jones.";
    std::string close = base;  // a few characters differ: similarity about 0.98
    close.replace(close.find("5 to 2"), 6, "5 to 1");
    std::string further = base;  // about 0.95
    further.replace(further.find("Smith, Jones"), 12, "Smyth, Joans");
    further.replace(further.find("Diaz"), 4, "Dias");
    further.replace(further.find("parks bond"), 10, "park bonds");
    // These checks keep the test honest about its own strings: one must lie above 0.97, the other
    // between 0.8 and 0.97. If the similarity measure changes, they fail here instead of letting
    // the test pass for the wrong reason.
    ASSERT_GT(_text_similarity(base, close), 0.97);
    ASSERT_LT(_text_similarity(base, further), 0.97);
    ASSERT_GT(_text_similarity(base, further), 0.8);
    EXPECT_EQ(Pass({frame(0, "VOTE", base, 3000), frame(9000, "VOTE", further, 3000)}, "extended")
                  .result.entries.size(),
              2u);
    Pass strict({frame(0, "VOTE", base, 3000), frame(9000, "VOTE", close, 3000)}, "extended");
    EXPECT_THAT(strict.reasons(), ElementsAre("text-duplicate"));
}

// The second slide continues the first, so no new entry is made. The existing one takes over its
// text, time, image and footer, but keeps the earlier pause of 2400 ms and the five words that
// follow from it, although the second pause lasts 5000 ms.
TEST(FramePass, AFullerSlideTakesOverTheEarlierEntry) {
    const std::string first =
        "Agenda for the regular meeting of the city council: call to order, roll call, public "
        "comment.";
    const std::string fuller = first.substr(0, first.size() - 1) + ", consent calendar.";
    Pass pass({frame(3000, "SLIDE", first, 2400, {"standard"}, "City Clerk"),
               frame(9000, "SLIDE", fuller, 5000, {"standard"}, "City Clerk | Page 2")},
              "standard");
    ASSERT_EQ(pass.result.entries.size(), 1u);
    const auto& entry = pass.result.entries[0];
    EXPECT_EQ(entry["extended_description"], fuller);
    EXPECT_EQ(entry["description"], fuller);
    EXPECT_EQ(entry["timestamp_ms"], 9000);
    EXPECT_EQ(entry["frame_path"], "/frames/frame_9000.jpg");
    EXPECT_EQ(entry["footer"], "City Clerk | Page 2");
    EXPECT_EQ(entry["gap_duration_ms"], 2400);  // the pause and budget stay
    EXPECT_EQ(entry["max_words"], 5);
    // The replaced image is deleted without a record in the skipped list, because the entry itself
    // lives on.
    EXPECT_THAT(pass.deleted, ElementsAre("/frames/frame_3000.jpg"));
    EXPECT_THAT(pass.reasons(), IsEmpty());
    // The entry stays queued once, and the fuller text is not added as a second item for the same
    // entry.
    ASSERT_EQ(pass.result.shorten_queue.size(), 1u);  // queued with the first text
    EXPECT_EQ(pass.result.shorten_queue[0].extended_text, first);
}

TEST(FramePass, StandardTexts) {
    // Budget 6 holds a short text; a long one is queued; a short pause gets an announcement
    // only when its pause came from the regular search.
    Pass pass({frame(0, "SLIDE", "Budget overview for 2026.", 3000, {"standard"}),
               frame(10000, "GRAPHIC", "Bar chart of revenue by source over five years.", 3000,
                     {"standard"}),
               frame(20000, "SLIDE", "Budget Overview. Streets 46 percent.", 1500, {"standard"}),
               frame(30000, "SLIDE", "Parks map. With trails.", 1999, {"standard"}),
               frame(40000, "TITLE_CARD", "Public hearing.", 1500, {"standard"})},
              "standard", {20000, 30000});
    const auto& e = pass.result.entries;
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0]["standard_description"], "Budget overview for 2026.");
    EXPECT_EQ(e[0]["max_words"], 6);
    // Nine words do not fit six, so the text stays empty until the shortened one arrives. The
    // queue item finds its entry by position, which means the entries must keep their order until
    // then.
    EXPECT_EQ(e[1]["standard_description"], "");
    EXPECT_EQ(e[1]["max_words"], 6);
    ASSERT_EQ(pass.result.shorten_queue.size(), 1u);
    EXPECT_EQ(pass.result.shorten_queue[0].entry_index, 1u);
    EXPECT_EQ(pass.result.shorten_queue[0].word_budget, 6);
    // At 1500 ms the budget is 3 and the title would bring the text to four words. The next frame
    // has 1999 ms and room for those four, so its title is kept.
    EXPECT_EQ(e[2]["standard_description"], "New slide.");
    EXPECT_EQ(e[2]["max_words"], 3);
    EXPECT_EQ(e[3]["standard_description"], "New slide. Parks map.");
    EXPECT_EQ(e[4]["standard_description"], "");  // not announcement-eligible
    // Without an announcement or a fitting text there is no budget to report, so the value is null
    // and not 0.
    EXPECT_EQ(e[4]["max_words"], nullptr);

    // This frame is listed as eligible and still gets no announcement, because the extended mode
    // has no standard text.
    Pass extended({frame(0, "SLIDE", "A slide in extended mode.", 1500, {"extended"})}, "extended",
                  {0});
    EXPECT_EQ(extended.result.entries[0]["standard_description"], "");
    EXPECT_THAT(extended.result.entries[0]["modes"], ElementsAre("extended"));

    // The frame was marked for extended mode only. The announcement gives it a standard text as
    // well, so "standard" is appended to its modes, which explains the order in the last check.
    Pass both({frame(0, "SLIDE", "A slide.", 1999, {"extended"})}, "both", {0});
    EXPECT_EQ(both.result.entries[0]["standard_description"], "New slide. A slide.");
    EXPECT_EQ(both.result.entries[0]["modes"], Json::array({"extended", "standard"}));
}

TEST(FramePass, EntryKeysHeardNamesAndCancel) {
    // The marker offers a name as heard and a neutral wording after the bar. The roster contains a
    // Ruiz who is a council member, so the name is used and the marker itself disappears from the
    // text.
    Pass pass({frame(0, "SPEAKER",
                     "{heard:Council Member Ruiz|a council member} speaks at the "
                     "podium in a blue blazer.",
                     3000, {"extended"})},
              "extended", {}, {"Ana Ruiz, Council Member"});
    ASSERT_EQ(pass.result.entries.size(), 1u);
    const auto& entry = pass.result.entries[0];
    std::vector<std::string> keys;
    for (const auto& item : entry.items())
        keys.push_back(item.key());
    // ElementsAre checks the order as well as the names, so moving or adding a key in the entry
    // breaks this test.
    EXPECT_THAT(keys, ElementsAre("timestamp_ms", "gap_start_ms", "gap_end_ms", "gap_duration_ms",
                                  "max_words", "standard_description", "extended_description",
                                  "description", "category", "frame_path", "source", "status",
                                  "modes", "footer", "transcript_excerpt"));
    EXPECT_EQ(entry["extended_description"],
              "Council Member Ruiz speaks at the podium in a blue blazer.");

    RuleContext context;
    context.mode = "extended";
    int asked = 0;
    // Answers no the first time and yes from the second on. The pass asks before each frame, so
    // the first slide is finished, the second is not started, and the entries made so far are
    // still returned.
    context.cancel = [&] { return ++asked > 1; };
    std::vector<Json> skipped;
    auto cancelled = apply_frame_rules(
        {frame(0, "SLIDE", "One.", 3000), frame(5000, "SLIDE", "Two.", 3000)}, context, skipped);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.entries.size(), 1u);
}

}  // namespace
}  // namespace elvora::orchestrator
