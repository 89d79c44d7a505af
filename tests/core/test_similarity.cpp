// Expected ratios from the reference: Python's difflib.SequenceMatcher(None, a.lower(),
// b.lower()).ratio() (Python 3.11, Debian 12), computed once; the long texts exercise the rule
// for characters that are popular in a text of 200 or more characters.
#include <gtest/gtest.h>

#include "core/similarity.hpp"

namespace elvora::similarity {
namespace {

// One comparison and its known result. A ratio is twice the number of matched characters divided
// by the length of both texts together, so it runs from 0 for nothing in common to 1 for equal
// texts. "Ruis" and "Ruiz" share "rui", which gives 2 * 3 / 8 = 0.75.
struct Pair {
    // The first text, which goes in as the first argument. Its place matters: swapping a and b can
    // change the result, because the reference looks for popular characters in the second text
    // alone. A long first text beside a short second one would therefore not set off that rule.
    const char* a;
    // The second text, whose length decides whether the rule for popular characters applies. From
    // 200 characters on, a character is popular when it occurs more than length / 100 + 1 times,
    // with the division rounded down: more than 3 times at 200 characters, more than 7 at 600.
    // Popular characters can't start a match, but they can still extend one that a rarer character
    // has started.
    const char* b;
    // Written with as many digits as a double needs to be read back unchanged. Shortening
    // 0.6915887850467289 to 0.69 would make the comparison fail, since it allows no more than a
    // few units in the last place.
    double expected;
};

// The short pairs can be followed by hand. In "Élodie Müller" the accented letters don't match E
// and U, so 11 of 13 characters match: 22 / 26 = 0.846; counting bytes would give 22 / 28. The
// long pairs come in groups of three, with second texts of 120, 200, 250, 400 and 600 characters:
// other words in mixed order, the first text spelled backwards, and a text against its own first
// half with a new ending. Spaces at the ends of the pieces count too, so changing one changes the
// ratio.
const Pair kPairs[] = {
    {"", "", 1.0},
    {"", "abc", 0.0},
    {"abc", "abc", 1.0},
    {"ABC", "abc", 1.0},
    {"Ruis", "Ruiz", 0.75},
    {"Tim", "Sam", 0.3333333333333333},
    {"Lena", "Lana", 0.75},
    {"Lena", "Lina", 0.75},
    {"A speaker at the podium.", "A speaker stands at the podium.", 0.8727272727272727},
    {"Slide: Budget overview 2026", "Slide showing the budget overview for 2026",
     0.7536231884057971},
    {"Élodie Müller", "ELODIE MULLER", 0.8461538461538461},
    {"The council votes 5 to 2 in favour of the new park.",
     "Council vote: 5 in favour, 2 against, new park approved.", 0.6915887850467289},
    {"city public city city clerk hearing park budget clerk mayor approved item budget speaks city "
     "motion about member public ",
     "council item chart city approved item approved budget item the clerk member council council "
     "park library item the city a",
     0.4},
    {"city public city city clerk hearing park budget clerk mayor approved item budget speaks city "
     "motion about member public ",
     " cilbup rebmem tuoba noitom ytic skaeps tegdub meti devorppa royam krelc tegdub krap gniraeh "
     "krelc ytic ytic cilbup ytic",
     0.18333333333333332},
    {"city public city city clerk hearing park budget clerk mayor  and more text here",
     "city public city city clerk hearing park budget clerk mayor approved item budget speaks city "
     "motion about member public ",
     0.7035175879396985},
    {"city hearing park clerk library approved motion mayor the denied member city approved vote "
     "shows public member vote agenda library clerk motion the member hearing speaks chart speaks "
     "motion chart memb",
     "the park park council mayor chart chart shows member hearing approved park denied vote "
     "agenda member motion agenda the shows speaks about library speaks the council city mayor "
     "budget denied public par",
     0.095},
    {"city hearing park clerk library approved motion mayor the denied member city approved vote "
     "shows public member vote agenda library clerk motion the member hearing speaks chart speaks "
     "motion chart memb",
     "bmem trahc noitom skaeps trahc skaeps gniraeh rebmem eht noitom krelc yrarbil adnega etov "
     "rebmem cilbup swohs etov devorppa ytic rebmem deined eht royam noitom devorppa yrarbil krelc "
     "krap gniraeh ytic",
     0.015},
    {"city hearing park clerk library approved motion mayor the denied member city approved vote "
     "shows pub and more text here",
     "city hearing park clerk library approved motion mayor the denied member city approved vote "
     "shows public member vote agenda library clerk motion the member hearing speaks chart speaks "
     "motion chart memb",
     0.6269592476489029},
    {"clerk park about shows approved chart speaks chart shows park the vote hearing motion the "
     "park budget chart item approved hearing speaks council about park city vote the item agenda "
     "motion chart member member member park hearing approved library the ",
     "slide slide item city about hearing mayor hearing about chart budget approved about motion "
     "library item library park budget approved public park denied chart mayor item member shows "
     "council speaks speaks council clerk vote library chart vote shows it",
     0.056},
    {"clerk park about shows approved chart speaks chart shows park the vote hearing motion the "
     "park budget chart item approved hearing speaks council about park city vote the item agenda "
     "motion chart member member member park hearing approved library the ",
     " eht yrarbil devorppa gniraeh krap rebmem rebmem rebmem trahc noitom adnega meti eht etov "
     "ytic krap tuoba licnuoc skaeps gniraeh devorppa meti trahc tegdub krap eht noitom gniraeh "
     "etov eht krap swohs trahc skaeps trahc devorppa swohs tuoba krap krelc",
     0.016},
    {"clerk park about shows approved chart speaks chart shows park the vote hearing motion the "
     "park budget chart item approved hea and more text here",
     "clerk park about shows approved chart speaks chart shows park the vote hearing motion the "
     "park budget chart item approved hearing speaks council about park city vote the item agenda "
     "motion chart member member member park hearing approved library the ",
     0.6345177664974619},
    {"clerk budget member about library mayor public approved item item member vote park park the "
     "member vote shows city library council council budget motion slide clerk hearing about "
     "member slide about city agenda denied clerk hearing about hearing council the mayor slide "
     "motion council the item approved member mayor member motion agenda about member member city "
     "public slide council about agenda slide",
     "shows the mayor hearing the item denied chart chart hearing the item member member member "
     "approved speaks vote shows agenda chart hearing city city city public member clerk clerk the "
     "motion item member mayor the library speaks mayor item denied mayor vote the slide motion "
     "about denied item park clerk budget agenda denied city mayor library agenda chart denied "
     "vote park approved shows park park cha",
     0.045},
    {"clerk budget member about library mayor public approved item item member vote park park the "
     "member vote shows city library council council budget motion slide clerk hearing about "
     "member slide about city agenda denied clerk hearing about hearing council the mayor slide "
     "motion council the item approved member mayor member motion agenda about member member city "
     "public slide council about agenda slide",
     "edils adnega tuoba licnuoc edils cilbup ytic rebmem rebmem tuoba adnega noitom rebmem royam "
     "rebmem devorppa meti eht licnuoc noitom edils royam eht licnuoc gniraeh tuoba gniraeh krelc "
     "deined adnega ytic tuoba edils rebmem tuoba gniraeh krelc edils noitom tegdub licnuoc "
     "licnuoc yrarbil ytic swohs etov rebmem eht krap krap etov rebmem meti meti devorppa cilbup "
     "royam yrarbil tuoba rebmem tegdub krelc",
     0.0125},
    {"clerk budget member about library mayor public approved item item member vote park park the "
     "member vote shows city library council council budget motion slide clerk hearing about "
     "member slide about ci and more text here",
     "clerk budget member about library mayor public approved item item member vote park park the "
     "member vote shows city library council council budget motion slide clerk hearing about "
     "member slide about city agenda denied clerk hearing about hearing council the mayor slide "
     "motion council the item approved member mayor member motion agenda about member member city "
     "public slide council about agenda slide",
     0.6462035541195477},
    {"library hearing agenda park about about mayor slide council member vote budget speaks city "
     "mayor vote park shows chart approved clerk mayor denied agenda item city agenda member "
     "council vote item council denied vote hearing slide motion approved hearing the approved "
     "about chart city park the vote library about council approved speaks city speaks approved "
     "public approved approved slide member denied park park mayor vote budget the mayor public "
     "council budget library vote slide public clerk clerk item budget chart library member shows "
     "chart about city city park approved the chart public hearing ",
     "speaks approved speaks park library chart member motion public agenda vote the slide clerk "
     "member council city agenda public shows vote mayor the park member shows council budget "
     "public agenda denied about mayor about clerk clerk denied city mayor hearing member library "
     "city clerk public motion public approved budget clerk clerk public vote motion denied chart "
     "item park motion about public clerk vote hearing mayor park shows public speaks clerk the "
     "item chart the public council clerk chart public hearing speaks mayor member budget member "
     "public city shows chart vote library mayor mayor about a",
     0.04},
    {"library hearing agenda park about about mayor slide council member vote budget speaks city "
     "mayor vote park shows chart approved clerk mayor denied agenda item city agenda member "
     "council vote item council denied vote hearing slide motion approved hearing the approved "
     "about chart city park the vote library about council approved speaks city speaks approved "
     "public approved approved slide member denied park park mayor vote budget the mayor public "
     "council budget library vote slide public clerk clerk item budget chart library member shows "
     "chart about city city park approved the chart public hearing ",
     " gniraeh cilbup trahc eht devorppa krap ytic ytic tuoba trahc swohs rebmem yrarbil trahc "
     "tegdub meti krelc krelc cilbup edils etov yrarbil tegdub licnuoc cilbup royam eht tegdub "
     "etov royam krap krap deined rebmem edils devorppa devorppa cilbup devorppa skaeps ytic "
     "skaeps devorppa licnuoc tuoba yrarbil etov eht krap ytic trahc tuoba devorppa eht gniraeh "
     "devorppa noitom edils gniraeh etov deined licnuoc meti etov licnuoc rebmem adnega ytic meti "
     "adnega deined royam krelc devorppa trahc swohs krap etov royam ytic skaeps tegdub etov "
     "rebmem licnuoc edils royam tuoba tuoba krap adnega gniraeh yrarbil",
     0.0033333333333333335},
    {"library hearing agenda park about about mayor slide council member vote budget speaks city "
     "mayor vote park shows chart approved clerk mayor denied agenda item city agenda member "
     "council vote item council denied vote hearing slide motion approved hearing the approved "
     "about chart city park the vote li and more text here",
     "library hearing agenda park about about mayor slide council member vote budget speaks city "
     "mayor vote park shows chart approved clerk mayor denied agenda item city agenda member "
     "council vote item council denied vote hearing slide motion approved hearing the approved "
     "about chart city park the vote library about council approved speaks city speaks approved "
     "public approved approved slide member denied park park mayor vote budget the mayor public "
     "council budget library vote slide public clerk clerk item budget chart library member shows "
     "chart about city city park approved the chart public hearing ",
     0.6528835690968444},
};

// The groups show where the popular rule sets in. At 120 characters it is off: the first half
// gives 60 matches and the 19-character ending finds 10 more, so 140 / (79 + 120) = 0.7035. At
// exactly 200 it is on: there are 100 matches, as many as the shared half is long, and 200 / (119
// + 200) = 0.6270. An implementation that left the rule out, or began it at 201, would find more
// matches in the ending and miss this value.
TEST(SimilarityRatio, MatchesTheReferenceExactly) {
    // The pairs don't depend on each other, and a mismatch doesn't stop the loop, so one run
    // reports all the pairs that differ. That helps to tell causes apart: if just the pairs with a
    // second text of 200 or more characters fail, look at the popular rule; if "ABC" with "abc" or
    // the accented name fails too, look at how case and characters are handled.
    for (const auto& pair : kPairs) {
        // The two empty texts are the special case: their joint length is 0, so the formula would
        // divide by zero, and the reference defines the result as 1.0. One empty text against
        // "abc" needs no such rule, since 0 / 3 is 0. The arguments must stay in this order,
        // because the expected values were computed with a first. Both texts are printed on
        // failure, as the loop gives no other sign of which pair was at fault.
        EXPECT_DOUBLE_EQ(ratio(pair.a, pair.b), pair.expected) << pair.a << " | " << pair.b;
    }
}

}  // namespace
}  // namespace elvora::similarity
