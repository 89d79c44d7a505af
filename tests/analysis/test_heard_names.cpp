/*
 * Checks how names heard in speech are confirmed against a roster of known people. confirm_name
 * compares the heard words with the roster's words and gives back a spelling or nothing, and
 * resolve turns a {heard:name|fallback} marker into either that spelling or the fallback.
 * bounded_roster is the input side: it turns loose JSON into a cut, sorted and capped Roster.
 */
#include <gtest/gtest.h>

#include "analysis/run/heard_names.hpp"

namespace elvora::heard_names {
namespace {

using nlohmann::json;

const Roster kRoster = {"Ana Ruiz, Council Member", "Sam Okafor, City Clerk"};

TEST(HeardNames, RosterWordsLeaveOutTitlesAndRoles) {
    EXPECT_EQ(roster_words(kRoster), (std::vector<std::string>{"Ana", "Okafor", "Ruiz", "Sam"}));
    EXPECT_EQ(roster_words({"Mayor Jo O'Neil-Park, Chair"}),
              (std::vector<std::string>{"Jo", "O'Neil-Park"}));
    EXPECT_EQ(TITLE_WORDS.size(), 49u);
}

TEST(HeardNames, ResolveTable) {
    struct Case {
        std::string text;
        Roster roster;
        std::string expected;
    };
    // A marker without a fallback becomes "a speaker" when a word fails, as "Tim" does although
    // "Okafor" matches. A replacement that opens a sentence gets a capital. Once a real marker is
    // present, other braces are stripped too, so "{x}" becomes "x".
    const Case cases[] = {
        {"{heard:Council Member Ruiz|a council member} speaks at the podium.", kRoster,
         "Council Member Ruiz speaks at the podium."},
        {"{heard:Council Member Ruiz|a council member} speaks at the podium.",
         {},
         "A council member speaks at the podium."},
        {"{heard:Council Member Ruis|a council member} speaks.", kRoster,
         "Council Member Ruiz speaks."},
        {"The chair thanks {heard:Mayor|the mayor}.", kRoster, "The chair thanks the mayor."},
        {"{heard:Sam} nods. Then {heard:Tim Okafor} speaks {x}.", kRoster,
         "Sam nods. Then a speaker speaks x."},
        {"Text with {braces} but no marker.", kRoster, "Text with {braces} but no marker."},
        {"Is it over? {heard:|the clerk} reads the result.", kRoster,
         "Is it over? The clerk reads the result."},
        {"Votes: {heard:Ana Ruiz|a member}, {heard:Okafr|another member}.", kRoster,
         "Votes: Ana Ruiz, Okafor."},
        {"A broken {heard:Ana Ruiz marker stays readable.", kRoster,
         "A broken Ana Ruiz marker stays readable."},
        {"{heard:Ana|one|two} waves.", kRoster, "Ana waves."},
        {"Hello! {heard:ana ruiz|x} waves.", kRoster, "Hello! Ana Ruiz waves."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.text, c.roster), c.expected) << c.text;
}

TEST(HeardNames, AWordNearTwoRosterWordsIsNotConfirmed) {
    Roster roster = {"Lana Bell, Clerk", "Lina Cho, Member"};
    EXPECT_EQ(confirm_name("Lena", roster), std::nullopt);
    EXPECT_EQ(confirm_name("Lana", roster), std::nullopt);  // 0.75 with Lina too
    EXPECT_EQ(confirm_name("Bel", roster), "Bell");
    // Words differing only in letter case count as one spelling.
    EXPECT_EQ(confirm_name("Cho", {"Lina CHO", "Lina Cho"}).has_value(), true);
}

TEST(HeardNames, ConfirmUsesGivenWordsAndNeedsANameWord) {
    EXPECT_EQ(confirm_name("Mayor", kRoster), std::nullopt);
    EXPECT_EQ(confirm_name("Dr. Okafor", kRoster), "Dr. Okafor");
    // An empty word list is not the same as none: it replaces the roster's words, so nothing is
    // left to match.
    EXPECT_EQ(confirm_name("Okafor", kRoster, std::vector<std::string>{}), std::nullopt);
    // The respelled name is trimmed.
    EXPECT_EQ(confirm_name(" Ruis ", {"Ruiz"}), "Ruiz");
}

TEST(HeardNames, MarkerLimitsAreTwoHundredCharacters) {
    std::string long_name(201, 'a');
    // At 201 characters the marker is not recognised; its braces and "heard:" go, but the bar and
    // fallback stay as plain text.
    EXPECT_EQ(resolve("{heard:" + long_name + "|the guest} arrives.", kRoster),
              long_name + "|the guest arrives.");
    std::string ok_name = "Ana" + std::string(197, ' ');
    EXPECT_EQ(resolve("{heard:" + ok_name + "|the guest} arrives.", kRoster), "Ana arrives.");
}

TEST(BoundedRoster, TrimsCutsDeduplicatesSortsAndCaps) {
    json values = json::array({"  Zoe Li ", "Ana Ruiz", "Ana Ruiz", 5, nullptr, "   ", "Bo"});
    EXPECT_EQ(bounded_roster(values), (Roster{"Ana Ruiz", "Bo", "Zoe Li"}));
    std::string a250(250, 'a');
    // Both strings share their first 200 characters, so they become duplicates only after the cut.
    std::string a260 = std::string(200, 'a') + "different tail";
    EXPECT_EQ(bounded_roster(json::array({a250, a260})), Roster{std::string(200, 'a')});
    json many = json::array();
    // Added from 12500 down to 10001, so keeping 10001 to 12000 shows that sorting comes before
    // the cap.
    for (int i = 2500; i > 0; --i)
        many.push_back("Name " + std::to_string(10000 + i));
    auto roster = bounded_roster(many);
    ASSERT_EQ(roster.size(), 2000u);
    EXPECT_EQ(roster.front(), "Name 10001");
    EXPECT_EQ(roster.back(), "Name 12000");
    EXPECT_TRUE(bounded_roster(json("not a list")).empty());
}

}  // namespace
}  // namespace elvora::heard_names
