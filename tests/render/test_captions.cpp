// Caption files: reading WebVTT and SubRip as untrusted input, and re-timing cues onto the
// extended video's timeline against hand-computed tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "render/captions.hpp"
#include "support/browser_track.hpp"
#include "support/test_support.hpp"

namespace {

using namespace elvora;
using captions::Cue;
using captions::Hold;
using ::testing::HasSubstr;

// Exercises the caption reader, the re-timer and the two writers with small inputs whose results
// were worked out by hand. Cues come either from literal file text through parse_captions or from
// this helper, which fills in all but the settings. They then pass through retime with the shared
// kHolds table, and the pieces are compared in milliseconds on the longer timeline. The last two
// tests close the loop: rendered WebVTT goes to a validator and a browser, and rendered SubRip
// goes back through parse_captions.
Cue cue(const std::string& id, std::int64_t start, std::int64_t end, const std::string& text) {
    Cue c;
    c.id = id;
    c.start_ms = start;
    c.end_ms = end;
    c.text = text;
    return c;
}

// Mixes CRLF with bare CR, so both have to count as line ends. The byte order mark, the header
// lines and the NOTE and STYLE blocks must yield no cue, which leaves two.
TEST(Captions, ReadsWebVttWithHeaderNotesSettingsAndLineEndings) {
    const std::string text =
        "\xEF\xBB\xBFWEBVTT - council captions\r\nKind: captions\r\n\r\n"
        "NOTE written by the clerk\r\nover two lines\r\n\r\n"
        "STYLE\r\n::cue { color: yellow }\r\n\r\n"
        "intro\r\n00:01.000 --> 00:04.250 line:90% align:start\r\n<v Mayor>Good evening.\r\n"
        "Welcome.\r\n\r\n"
        "01:02:03.004 --> 01:02:05.000\rSecond cue\r\r";
    const auto file = captions::parse_captions(text, "council.vtt");
    EXPECT_EQ(file.format, captions::Format::WebVtt);
    ASSERT_EQ(file.cues.size(), 2u);
    EXPECT_EQ(file.cues[0].id, "intro");
    EXPECT_EQ(file.cues[0].start_ms, 1000);
    EXPECT_EQ(file.cues[0].end_ms, 4250);
    EXPECT_EQ(file.cues[0].settings, "line:90% align:start");
    EXPECT_EQ(file.cues[0].text, "<v Mayor>Good evening.\nWelcome.");
    // The second block opens directly with its timing line, so its id is empty instead of being
    // carried over from the cue before.
    EXPECT_EQ(file.cues[1].id, "");
    // 01:02:03.004 is 3,600,000 + 120,000 + 3,000 + 4 ms. The first cue leaves the hours out, so
    // both time forms are covered.
    EXPECT_EQ(file.cues[1].start_ms, 3723004);
    EXPECT_EQ(file.cues[1].text, "Second cue");
}

TEST(Captions, ReadsSubRip) {
    const std::string text =
        "1\n00:00:01,500 --> 00:00:03,000\nFirst line\nsecond line\n\n"
        "2\n00:00:04,000 --> 00:00:06,000\n<i>Applause</i>\n";
    const auto file = captions::parse_captions(text, "council.srt");
    EXPECT_EQ(file.format, captions::Format::SubRip);
    ASSERT_EQ(file.cues.size(), 2u);
    EXPECT_EQ(file.cues[0].id, "1");
    EXPECT_EQ(file.cues[0].start_ms, 1500);
    EXPECT_EQ(file.cues[0].text, "First line\nsecond line");
    EXPECT_EQ(file.cues[1].end_ms, 6000);
}

TEST(Captions, MalformedFilesAreReportedByLine) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"WEBVTT\n\n00:01.000 -> 00:02.000\nHi\n", "c.vtt, line 3: expected a cue timing"},
        {"WEBVTT\n\nid only\n", "c.vtt, line 3: expected a cue timing"},
        {"WEBVTT\n\n00:05.000 --> 00:02.000\nBackwards\n", "line 3: the cue ends before it starts"},
        {"WEBVTT\n\n00:01.000 --> 00:01.000\nEmpty\n", "line 3: the cue ends before it starts"},
        {"WEBVTT\n\n00:61.000 --> 00:62.000\nBad\n", "line 3: '00:61.000' is not a time"},
        {"WEBVTT\n\n00:01,000 --> 00:02.000\nComma\n", "line 3: '00:01,000' is not a time"},
        {"WEBVTT\n\n00:01.000 -->\nNo end\n", "line 3: the cue timing has no end time"},
        {"1\n00:00:01,000 --> 00:00:02,000\nok\n\n2\nno timing here\n",
         "c.vtt, line 6: expected a cue timing"},
        {"WEBVTT\n\n00:01.000 --> 00:02.000\nCaf\xE9\n", "line 4: the file is not UTF-8 text"},
        {"WEBVTT\n\n00:01.000 --> 00:02.000\n\xC0\xAF\n", "line 4: the file is not UTF-8 text"},
        {std::string("WEBVTT\n\n00:01.000 --> 00:02.000\nA\0B\n", 37),
         "line 4: the file holds a NUL"},
    };
    for (const auto& c : cases) {
        const std::string message =
            test::error_message([&] { captions::parse_captions(c.text, "c.vtt"); });
        EXPECT_THAT(message, HasSubstr(c.message)) << c.text;
    }
}

// The grown file is one byte over the limit, 10 × 1024 × 1024 + 1 = 10485761. What resize_file
// adds is zero bytes, so getting the size message and not the one about a NUL shows that the size
// is checked before the content.
TEST(Captions, ReadingRefusesLargeAndMissingFiles) {
    test::TempDir dir;
    const auto large = dir / "huge.vtt";
    test::write_file(large, "WEBVTT\n\n");
    std::filesystem::resize_file(large, captions::MAX_CAPTION_BYTES + 1);
    EXPECT_THAT(test::error_message([&] { captions::read_captions(large); }),
                HasSubstr("huge.vtt is 10485761 bytes, over the 10 MB"));
    EXPECT_THAT(test::error_message([&] { captions::read_captions(dir / "none.srt"); }),
                HasSubstr("Caption file not found or not a file"));
    const auto empty = dir / "empty.vtt";
    test::write_file(empty, "");
    // Compared whole, not by substring: the path and the advice on what to do next are both part
    // of what this test pins down.
    EXPECT_EQ(test::error_message<InputError>([&] { captions::read_captions(empty); }),
              "Caption file " + empty.string() +
                  " is empty. Give the video's captions (a WebVTT or SubRip file), or mix without "
                  "--captions.");
    const auto fine = dir / "fine.srt";
    test::write_file(fine, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    EXPECT_EQ(captions::read_captions(fine).cues.size(), 1u);
}

// Holds of 2 s at 5 s and of 3 s at 12 s, and one of 1.5 s at the very end (20 s).
const std::vector<Hold> kHolds = {{5000, 2000}, {12000, 3000}, {20000, 1500}};

// A time at or after a hold's start moves by that hold's length, while a cue ending exactly there
// stays put. Cue "f" from 4000 to 13000 is cut at 5000 and 12000; its parts move by 0, 2000 and
// 5000 ms, giving 4000-5000, 7000-14000 and 17000-18000.
TEST(Captions, RetimeMovesSplitsAndHoldsBackCues) {
    struct Case {
        const char* what;
        Cue in;
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
    };
    // Piece numbers count only the pieces that are kept: "i" loses its 100 ms before the hold, so
    // the rest is still "i" and not "i-2". For "k" both parts are slivers, 100 ms and 150 ms;
    // dropping both would lose the words, so the longer one survives and moves from 5000-5150 to
    // 7000-7150.
    const Case cases[] = {
        {"before every hold", cue("a", 1000, 4000, "x"), {{"a", 1000, 4000}}},
        {"ends where a hold starts", cue("b", 3000, 5000, "x"), {{"b", 3000, 5000}}},
        {"starts where a hold starts", cue("c", 5000, 6000, "x"), {{"c", 7000, 8000}}},
        {"across one hold", cue("d", 4000, 7000, "x"), {{"d", 4000, 5000}, {"d-2", 7000, 9000}}},
        {"between the holds", cue("e", 8000, 11000, "x"), {{"e", 10000, 13000}}},
        {"two holds inside",
         cue("f", 4000, 13000, "x"),
         {{"f", 4000, 5000}, {"f-2", 7000, 14000}, {"f-3", 17000, 18000}}},
        {"after both", cue("g", 13000, 14000, "x"), {{"g", 18000, 19000}}},
        {"at the very end", cue("h", 19000, 20000, "x"), {{"h", 24000, 25000}}},
        {"a sliver before the hold is held back", cue("i", 4900, 6000, "x"), {{"i", 7000, 8000}}},
        {"a sliver after the hold is held back", cue("j", 4000, 5100, "x"), {{"j", 4000, 5000}}},
        {"only slivers: the longest stays", cue("k", 4900, 5150, "x"), {{"k", 7000, 7150}}},
        {"no id: pieces have none", cue("", 4000, 7000, "x"), {{"", 4000, 5000}, {"", 7000, 9000}}},
    };
    for (const auto& c : cases) {
        const auto out = captions::retime({c.in}, kHolds);
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> got;
        for (const auto& piece : out) {
            got.emplace_back(piece.id, piece.start_ms, piece.end_ms);
            // A split does not divide the words: each piece repeats the full text of its cue.
            EXPECT_EQ(piece.text, c.in.text) << c.what;
        }
        EXPECT_EQ(got, c.out) << c.what;
    }
}

// Cues start every 700 ms and last 1300 ms, so neighbours overlap by 600 ms and the holds are met
// at many offsets, including by the last cue, 19600 to 20900, which runs across the hold at 20000.
TEST(Captions, NothingIsShownOverAHeldPicture) {
    std::vector<Cue> cues;
    for (std::int64_t t = 0; t < 20000; t += 700)
        cues.push_back(cue("c" + std::to_string(t), t, t + 1300, "words"));
    const auto out = captions::retime(cues, kHolds);
    // Hold positions are given on the original timeline, so the lengths of the earlier holds are
    // added to find them in the output: 5000-7000, then 14000-17000, then 25000-26500.
    std::int64_t shift = 0;
    for (const auto& hold : kHolds) {
        const std::int64_t from = hold.at_ms + shift;
        const std::int64_t to = from + hold.length_ms;
        for (const auto& piece : out) {
            // Touching is allowed on both sides: a cue may end as the picture freezes or start as
            // it moves again.
            EXPECT_TRUE(piece.end_ms <= from || piece.start_ms >= to)
                << piece.id << " " << piece.start_ms << "-" << piece.end_ms << " over the hold "
                << from << "-" << to;
        }
        // Added after the check, since a hold delays what follows it and not its own start.
        shift += hold.length_ms;
    }
}

// The second cue crosses the hold at 5000 and is split, so three cues become four pieces. The
// third starts exactly at the hold at 12000 and moves to 17000.
TEST(Captions, WrittenFilesAreReadBackByTheValidatorAndChromium) {
    test::TempDir dir;
    std::vector<Cue> cues = {cue("1", 1000, 4000, "Good evening.\nWelcome."),
                             cue("", 4000, 7000, "The vote: 5 --> 2 & carried"),
                             cue("3", 12000, 13000, "<i>Applause</i>")};
    cues[0].settings = "align:start";
    const auto retimed = captions::retime(cues, kHolds);
    const auto vtt = dir / "extended.vtt";
    test::write_file(vtt, captions::render_vtt(retimed));
    const auto checked = test::validate_vtt(vtt);
    EXPECT_EQ(checked["errors"].size(), 0u) << checked["errors"].dump();
    const auto browser = test::browser_track_cues(vtt);
    // The counts must stop the test when they differ, because the loop below indexes both lists by
    // the same position.
    ASSERT_EQ(checked["cues"].size(), retimed.size());
    ASSERT_EQ(browser.size(), retimed.size());
    for (std::size_t i = 0; i < retimed.size(); ++i) {
        EXPECT_DOUBLE_EQ(browser[i]["start"].get<double>(), retimed[i].start_ms / 1000.0);
        EXPECT_DOUBLE_EQ(browser[i]["end"].get<double>(), retimed[i].end_ms / 1000.0);
    }
    // WebVTT does not allow "-->" inside cue text, so its ">" has to be written as an entity. The
    // lone "&" comes back as it was.
    EXPECT_EQ(browser[1]["text"], "The vote: 5 --&gt; 2 & carried");

    const std::string srt = captions::render_srt(retimed);
    const auto again = captions::parse_captions(srt, "again.srt");
    ASSERT_EQ(again.cues.size(), retimed.size());
    EXPECT_EQ(again.cues[0].text, "Good evening.\nWelcome.");
    // The last start, 17000 ms, has to survive the change to SubRip's comma notation and back.
    EXPECT_EQ(again.cues.back().start_ms, retimed.back().start_ms);
    EXPECT_THAT(srt, HasSubstr("1\n00:00:01,000 --> 00:00:04,000\nGood evening.\nWelcome.\n\n"));
}

// SubRip text is plain: written as WebVTT its "<", ">" and "&" are text, its <i> stays a tag;
// written back as SubRip a line that looks like a timing stays text; control characters from
// the file reach neither.
TEST(Captions, SubRipTextKeepsWhatItSaysInEitherFormat) {
    test::TempDir dir;
    const auto file = captions::parse_captions(
        "1\n00:00:01,000 --> 00:00:03,000\nThe clerk reads:\n00:00:09,000 --> 00:00:10,000\n\n"
        "2\n00:00:04,000 --> 00:00:06,000\na < b and c > d & e\n\n"
        "3\n00:00:07,000 --> 00:00:08,000\n<i>Applause</i>\x01\x07\x1b[31m\x7f\n",
        "council.srt");
    ASSERT_EQ(file.cues.size(), 3u);

    const auto vtt = dir / "council.vtt";
    // The second argument names the format the cues came from, so that their text is treated as
    // SubRip text and not as WebVTT markup.
    test::write_file(vtt, captions::render_vtt(file.cues, captions::Format::SubRip));
    const auto checked = test::validate_vtt(vtt);
    EXPECT_EQ(checked["errors"].size(), 0u) << checked["errors"].dump();
    const auto browser = test::browser_track_cues(vtt);
    ASSERT_EQ(browser.size(), 3u);
    EXPECT_EQ(browser[0]["shown"], "The clerk reads:\n00:00:09,000 --> 00:00:10,000");
    EXPECT_EQ(browser[1]["shown"], "a < b and c > d & e");
    // Only the control characters go. The escape byte is removed, but the printable "[31m" after
    // it is ordinary text and stays.
    EXPECT_EQ(browser[2]["shown"], "Applause[31m");
    EXPECT_EQ(browser[2]["text"], "<i>Applause</i>[31m");

    const std::string srt = captions::render_srt(file.cues);
    const auto again = captions::parse_captions(srt, "again.srt");
    ASSERT_EQ(again.cues.size(), 3u) << srt;
    // A zero-width non-joiner between "--" and ">" breaks the arrow, so a reader no longer takes
    // the line for a timing while it looks the same on screen. The text read back therefore
    // differs from the original by that one character.
    EXPECT_EQ(again.cues[0].text, "The clerk reads:\n00:00:09,000 --\u200C> 00:00:10,000");
    EXPECT_EQ(again.cues[1].text, "a < b and c > d & e");
    EXPECT_EQ(again.cues[2].text, "<i>Applause</i>[31m");
}

}  // namespace
