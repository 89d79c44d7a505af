// The on-device describer: its text clean-up and slide layout on known lines, its cut to a
// word budget, and what the real Tesseract engine reads on slides and camera shots drawn by
// the demo's renderer.
#include <cctype>
#include <optional>

#include <gtest/gtest.h>

#include "analysis/describers/local_describer.hpp"
#include "core/similarity.hpp"
#include "core/text.hpp"
#include "demo/sample_meeting.hpp"
#include "support/test_support.hpp"

namespace {

using namespace elvora;
using local_describer::OcrLine;

// Lower-case words without punctuation, one space apart: what "the same words" means here.
std::string words_of(const std::string& text) {
    std::string out;
    for (char c : text) {
        // std::isalnum is undefined for negative values, which plain char can hold for non-ASCII
        // bytes, hence the cast.
        const auto u = static_cast<unsigned char>(c);
        // A symbol becomes a space, not nothing, so "$18.40" splits into "18 40" on both sides of
        // a comparison.
        out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : ' ';
    }
    return collapse_whitespace(out);
}

// Title and body lines in reading order. The footer and slide number are left out, since the
// description must not contain them.
std::string slide_words(const demo::Slide& slide) {
    std::string all = slide.title;
    for (const auto& line : slide.lines)
        all += " " + line;
    return words_of(all);
}

OcrLine ocr_line(const std::string& text, int left, int top, int right, int bottom,
                 float confidence) {
    OcrLine line;
    line.text = text;
    line.left = left;
    line.top = top;
    line.right = right;
    line.bottom = bottom;
    line.confidence = confidence;
    return line;
}

TEST(LocalDescriber, CleanLineDropsNoiseAndKeepsText) {
    struct Case {
        const char* raw;
        const char* cleaned;
    };
    // A bullet goes with or without a space after it, and a bar inside a line goes with the
    // doubled spaces round it. A lone letter counts as noise, while "&", "$" and ":" among real
    // words are kept.
    const Case cases[] = {
        {"\u2022 Public comment", "Public comment"},
        {"\u2022Budget review", "Budget review"},
        {"- Roll call", "Roll call"},
        {"Parks & Recreation", "Parks & Recreation"},
        {"Amount: $184,500", "Amount: $184,500"},
        {"Motion 2027-14", "Motion 2027-14"},
        {"Budget  |  2027 ~", "Budget 2027"},
        {"=|~_ --", ""},
        {"a", ""},
        {"| \u2014 |", ""},
        {"%$#@ x", ""},  // mostly symbols: a picture's edges
        {"No: 1", "No: 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_describer::clean_line(c.raw), c.cleaned) << c.raw;
}

TEST(LocalDescriber, ArrangeSlidePutsTheTitleFirstAndTheBottomLineInTheFooter) {
    // Lines in the engine's order: a body line above the title's block, the title (tall), the
    // body, a noisy line, a footer and a slide number in the bottom band.
    const std::vector<OcrLine> lines = {
        ocr_line("Item one", 100, 250, 600, 286, 90),
        ocr_line("Quarterly Budget", 80, 60, 700, 130, 92),
        ocr_line("Item two", 100, 310, 600, 346, 90),
        ocr_line("~~ |", 100, 400, 200, 430, 30),
        ocr_line("City of Riverton | Finance", 80, 660, 500, 684, 85),
        ocr_line("7", 1170, 660, 1190, 684, 80),
    };
    // The title box is 70 pixels tall against 36 for the body, which makes it the title although
    // it comes second. Text at 660 of 720 falls in the bottom band and is taken out of the body.
    const auto slide = local_describer::arrange_slide(lines, 1280, 720);
    EXPECT_EQ(slide.title, "Quarterly Budget");
    EXPECT_EQ(slide.lines, (std::vector<std::string>{"Item one", "Item two"}));
    ASSERT_TRUE(slide.footer.has_value());
    EXPECT_EQ(*slide.footer, "City of Riverton | Finance");
    EXPECT_EQ(local_describer::slide_description(slide),
              "Slide: Quarterly Budget. Item one. Item two.");
}

TEST(LocalDescriber, FootersKeepTheirTextAndLoseTheSlideNumber) {
    struct Case {
        std::vector<const char*> pieces;  // left to right in the bottom band
        std::optional<std::string> footer;
    };
    // A number is dropped when it stands as a slide or page count, on either side of the real
    // text. "Budget 2027 Draft" keeps its number because it is part of a phrase. If nothing else
    // remains, there is no footer.
    const Case cases[] = {
        {{"City of Riverton | March 2027", "4"}, "City of Riverton | March 2027"},
        {{"Slide 7 of 9", "Finance Committee"}, "Finance Committee"},
        {{"Planning Department", "12 / 40"}, "Planning Department"},
        {{"Page 3 of 12"}, std::nullopt},
        {{"Budget 2027 Draft"}, "Budget 2027 Draft"},
        {{"~ |"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<OcrLine> lines = {ocr_line("Some body text", 100, 200, 600, 236, 90)};
        // Boxes are 300 pixels wide and start 500 apart, so two pieces span 80 to 380 and 580 to
        // 880 and stay separate on one row.
        int left = 80;
        for (const char* piece : c.pieces) {
            lines.push_back(ocr_line(piece, left, 660, left + 300, 684, 85));
            left += 500;
        }
        EXPECT_EQ(local_describer::arrange_slide(lines, 1280, 720).footer, c.footer)
            << c.pieces.front();
    }
}

TEST(LocalDescriber, ArrangeSlideWithoutAStandOutLineHasNoTitle) {
    const std::vector<OcrLine> lines = {
        ocr_line("First point", 100, 100, 600, 136, 90),
        ocr_line("Second point", 100, 160, 600, 196, 90),
        ocr_line("Page 3 of 12", 1100, 660, 1250, 684, 90),
    };
    // Both body lines are 36 pixels tall, so neither stands out. The title is then an empty
    // string, and the description goes straight from "Slide:" to the first point.
    const auto slide = local_describer::arrange_slide(lines, 1280, 720);
    EXPECT_EQ(slide.title, "");
    EXPECT_EQ(slide.lines.size(), 2u);
    EXPECT_FALSE(slide.footer.has_value()) << "a page number alone is not a footer";
    EXPECT_EQ(local_describer::slide_description(slide), "Slide: First point. Second point.");
}

TEST(LocalDescriber, ArrangeSlideJoinsATitleWrappedOverTwoLines) {
    const std::vector<OcrLine> lines = {
        ocr_line("Downtown Parking", 80, 60, 700, 130, 92),
        ocr_line("Study Results", 80, 140, 600, 210, 92),
        ocr_line("Demand rose 12%", 100, 300, 600, 336, 90),
        ocr_line("Two new garages proposed", 100, 360, 600, 396, 90),
    };
    const auto slide = local_describer::arrange_slide(lines, 1280, 720);
    EXPECT_EQ(slide.title, "Downtown Parking Study Results");
    EXPECT_EQ(slide.lines.size(), 2u);
}

TEST(LocalDescriber, ShortenToBudgetKeepsWholeSentencesThenCutsWords) {
    struct Case {
        const char* text;
        int budget;
        const char* shortened;
    };
    // Counted by spaces, "Slide: Agenda." has 2 words and "1. Call to order." has 4, which fills a
    // budget of 6; the next sentence would make 9. When even the first sentence is too long it is
    // cut inside, a trailing comma is removed and a full stop added.
    const Case cases[] = {
        {"Slide: Agenda. 1. Call to order. 2. Public comment.", 6,
         "Slide: Agenda. 1. Call to order."},
        {"Slide: Agenda. 1. Call to order. 2. Public comment.", 20,
         "Slide: Agenda. 1. Call to order. 2. Public comment."},
        {"Approve the contract for the Elm Street sidewalk repair. Moved by Chen.", 4,
         "Approve the contract for."},
        {"Approve the contract, with changes. Done.", 2, "Approve the."},
        {"Approve the contract, with changes", 3, "Approve the contract."},
        {"Anything at all.", 0, ""},
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_describer::shorten_to_budget(c.text, c.budget), c.shortened)
            << c.text << " / " << c.budget;
    }
}

// ---- The real engine on drawn frames --------------------------------------------------------

class LocalReading : public ::testing::Test {
  protected:
    // googletest runs this once before the first test of the suite, so the tests share one Reader
    // and must not depend on it being new. dir_ is a normal member and is made afresh for each
    // test.
    static void SetUpTestSuite() { reader_ = new local_describer::Reader(); }
    static void TearDownTestSuite() {
        delete reader_;
        reader_ = nullptr;
    }
    static local_describer::Reader* reader_;
    test::TempDir dir_;
};

// A static member that is not inline needs this definition outside the class, or linking fails.
local_describer::Reader* LocalReading::reader_ = nullptr;

TEST_F(LocalReading, SlidesInSeveralFontsAndThemesAreReadNearlyWordForWord) {
    using demo::Font;
    // The demo's own slides plus three built here: one in serif faces, a dark monospaced one, and
    // one in large type where neither footer nor number is set.
    std::vector<demo::Slide> slides = demo::sample_slides();
    demo::Slide serif;
    serif.title = "Library Hours Update";
    serif.lines = {"Main branch opens at 9 a.m. on weekdays",
                   "Saturday hours extended until 6 p.m.", "Eastside branch closed for repairs"};
    serif.title_font = Font::SerifBold;
    serif.body_font = Font::Serif;
    serif.body_size = 30;
    serif.footer = "Riverton Public Library";
    serif.number = 11;
    slides.push_back(serif);
    demo::Slide mono;
    mono.title = "Water Rates 2027";
    mono.lines = {"Residential base charge $18.40", "Usage charge $3.15 per 1,000 gallons",
                  "Effective July 1"};
    mono.dark = true;
    mono.title_font = Font::Mono;
    mono.body_font = Font::Mono;
    mono.title_size = 52;
    mono.body_size = 28;
    mono.footer = "Utilities Department";
    mono.number = 5;
    slides.push_back(mono);
    demo::Slide large;
    large.title = "Questions?";
    large.lines = {"Contact the City Clerk", "clerk@riverton.example.gov"};
    large.title_size = 96;
    large.body_size = 44;
    slides.push_back(large);

    for (std::size_t i = 0; i < slides.size(); ++i) {
        const auto& slide = slides[i];
        const auto path = dir_ / ("slide_" + std::to_string(i) + ".jpg");
        demo::render_slide(slide, path);
        const auto result = reader_->describe(path, 1000);
        SCOPED_TRACE(slide.title);
        ASSERT_TRUE(result.has_content);
        EXPECT_EQ(result.category, "SLIDE");
        EXPECT_FALSE(result.api_call_made);
        const std::string description = result.description.value_or("");
        // rfind with position 0 matches at the start alone. Just four letters of the title are
        // compared, so a misread later in it counts against the ratio below rather than failing
        // here.
        EXPECT_EQ(description.rfind("Slide: " + slide.title.substr(0, 4), 0), 0u)
            << "the title comes first: " << description;
        // The description begins with "Slide:", which slide_words does not add, so even a perfect
        // reading is not identical text and the bound has to allow for that.
        const double ratio = similarity::ratio(slide_words(slide), words_of(description));
        EXPECT_GE(ratio, 0.95) << description;
        if (slide.footer.empty()) {
            EXPECT_FALSE(result.footer.has_value());
        } else {
            ASSERT_TRUE(result.footer.has_value()) << description;
            // Comparing the words exactly means that a slide number read into the footer, such as
            // 11 after "Riverton Public Library", would fail.
            EXPECT_EQ(words_of(*result.footer), words_of(slide.footer))
                << "the slide number is not read";
            EXPECT_EQ(words_of(description).find(words_of(slide.footer)), std::string::npos)
                << "the footer is left to the footer rule";
        }
    }
}

TEST_F(LocalReading, ANameBannerGivesTheNameAndTitle) {
    const auto path = dir_ / "speaker.jpg";
    demo::render_speaker_shot({"Maria Delgado", "City Clerk"}, path);
    const auto result = reader_->describe(path, 45000);
    ASSERT_TRUE(result.has_content);
    EXPECT_EQ(result.category, "LOWER_THIRD");
    EXPECT_EQ(result.timestamp_ms, 45000);
    EXPECT_EQ(result.description.value_or(""), "On screen: Maria Delgado, City Clerk.");
    EXPECT_EQ(result.names, (std::vector<std::string>{"Maria Delgado, City Clerk"}));
}

TEST_F(LocalReading, FramesWithoutReadableTextHaveNoContent) {
    // A camera shot without a banner, a black frame, and a slide with only its background.
    const auto shot = dir_ / "room.jpg";
    demo::render_speaker_shot({"", ""}, shot);
    const auto black = dir_ / "black.jpg";
    demo::Slide blank;
    blank.dark = true;
    demo::render_slide(blank, black);
    for (const auto& path : {shot, black}) {
        const auto result = reader_->describe(path, 0);
        EXPECT_FALSE(result.has_content) << path << ": " << result.description.value_or("");
        // An empty frame is a skip with a reason, not an error. Reading the optional with value_or
        // makes a missing reason fail the comparison instead of throwing.
        EXPECT_EQ(result.skip_reason.value_or(""), "no-describable-content");
        EXPECT_FALSE(result.api_call_made);
    }
}

TEST_F(LocalReading, AFrameThatIsNoImageNamesTheFile) {
    const auto path = dir_ / "broken.jpg";
    test::write_file(path, "not a jpeg");
    const std::string message = test::error_message([&] { reader_->describe(path, 0); });
    EXPECT_NE(message.find("broken.jpg"), std::string::npos) << message;
}

TEST_F(LocalReading, DescribeFrameReadsOnThisComputerWithNoKeyAndNoKeyStore) {
    const auto path = dir_ / "speaker.jpg";
    demo::render_speaker_shot({"Maria Delgado", "City Clerk"}, path);
    test::EnvGuard key("GEMINI_API_KEY", std::nullopt);
    // With the key unset and the session bus address pointing to a socket that does not exist, a
    // successful run shows that the local describer needs neither.
    test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/elvora-test-bus");
    const auto result =
        test::run_elvora({"--describer", "local", "describe-frame", path.string()});
    // ASSERT stops here on a failed run; parsing its output as JSON could otherwise throw and hide
    // the error text.
    ASSERT_EQ(result.status, 0) << result.err;
    const auto printed = nlohmann::json::parse(result.out);
    EXPECT_EQ(printed["description"], "On screen: Maria Delgado, City Clerk.");
    EXPECT_EQ(printed["category"], "LOWER_THIRD");
    EXPECT_EQ(printed["api_call_made"], false);
}

}  // namespace
