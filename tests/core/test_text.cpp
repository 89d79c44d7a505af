/*
 * Checks number formatting and parsing, trimming, UTF-8 counting and repair, and line and sentence
 * splitting against literal inputs and results. The tests share no state, so they can run in any
 * order. Both parsers answer with an optional that is empty for refused text, which keeps a parsed
 * zero apart from a failure.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/text.hpp"

namespace elvora {
namespace {

TEST(FormatShortest, WritesTheShortestFormThatReadsBack) {
    struct Case {
        double value;
        const char* text;
    };
    // The neighbours 0.0001 and 0.00001 pin the switch to exponent form for small values, and 1e16
    // shows it for large ones. One third needs 16 digits to read back as the same double.
    const Case cases[] = {
        {-30.0, "-30"},
        {0.4, "0.4"},
        {3.0, "3"},
        {2.5, "2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {3723.456, "3723.456"},
        {0.0, "0"},
        {-0.5, "-0.5"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e16, "1e+16"},
        {123456.75, "123456.75"},
        {1e300, "1e+300"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_shortest(c.value), c.text) << c.value;
}

TEST(ParseIntegerText, AcceptsDigitsWithSignAndSurroundingBlanksOnly) {
    EXPECT_EQ(parse_integer_text("42"), 42);
    EXPECT_EQ(parse_integer_text("  -7\t"), -7);
    EXPECT_EQ(parse_integer_text("+3"), 3);
    // A whole value written as 3.0 is still refused, and the 20-digit number exceeds 64 bits, so
    // overflow gives no value rather than a clamped one.
    for (const char* bad :
         {"3.0", "", " ", "1e3", "0x10", "++3", "3 4", "abc", "99999999999999999999"}) {
        EXPECT_FALSE(parse_integer_text(bad).has_value()) << bad;
    }
}

TEST(ParseRealText, AcceptsDecimalsWithExponent) {
    EXPECT_DOUBLE_EQ(*parse_real_text(" 0.5 "), 0.5);
    EXPECT_DOUBLE_EQ(*parse_real_text("-30"), -30.0);
    EXPECT_DOUBLE_EQ(*parse_real_text("1e-3"), 0.001);
    EXPECT_DOUBLE_EQ(*parse_real_text(".25"), 0.25);
    EXPECT_DOUBLE_EQ(*parse_real_text("5."), 5.0);
    // NaN compares unequal even to itself, so it needs isnan instead of an equality check.
    EXPECT_TRUE(std::isnan(*parse_real_text("nan")));
    EXPECT_TRUE(std::isinf(*parse_real_text("-Infinity")));
    for (const char* bad : {"", ".", "1e", "e5", "0x1p3", "1,5", "1.2.3", "- 1", "five"}) {
        EXPECT_FALSE(parse_real_text(bad).has_value()) << bad;
    }
}

TEST(Strip, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(strip("  Samantha \n"), "Samantha");
    // The literal is split because a hex escape takes every hex digit after it: the A of Ana would
    // otherwise join \x80.
    EXPECT_EQ(strip("\xC2\xA0\xE2\x80\x83"
                    "Ana Li\xE3\x80\x80"),
              "Ana Li");  // NBSP, em space
    EXPECT_EQ(strip(" \t "), "");
    EXPECT_EQ(strip("a  b"), "a  b");
}

TEST(Utf8Length, CountsCodePoints) {
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("–"), 1u);
    EXPECT_EQ(utf8_length("\xF0\x9F\x98\x80"
                          "x"),
              2u);
    EXPECT_EQ(utf8_length("\xFF\xFE"), 2u);  // invalid bytes count one each
}

TEST(ToValidUtf8, ReplacesInvalidBytes) {
    EXPECT_EQ(to_valid_utf8("ok\xFFz"), "ok\xEF\xBF\xBDz");
    EXPECT_EQ(to_valid_utf8("é"), "é");
}

TEST(SplitLines, SplitsAtEveryLineEnd) {
    // The \r\n pair counts as one line end, giving four lines; ending a line at each of its
    // characters would give five.
    auto lines = split_lines("a\nb\r\nc\rd");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[2], "c");
    EXPECT_EQ(lines[3], "d");
    EXPECT_TRUE(split_lines("").empty());
}

TEST(SplitSentences, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // A mark ends a sentence only when white space or the end of the text follows, so 3.5 stays
    // whole. Abbreviations get no special treatment, hence "Dr." alone, and a no-break space
    // separates like a plain one.
    const std::vector<Case> cases = {
        {"Budget approved. Next item!  Any questions?",
         {"Budget approved.", "Next item!", "Any questions?"}},
        {"Dr. Smith spoke.", {"Dr.", "Smith spoke."}},
        {"The total is 3.5 million dollars.", {"The total is 3.5 million dollars."}},
        {"  One.\n\n Two \t", {"One.", "Two"}},
        {"Wait...  what", {"Wait...", "what"}},
        {"No mark at all", {"No mark at all"}},
        {"End.\u00a0Next", {"End.", "Next"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_sentences(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace elvora
