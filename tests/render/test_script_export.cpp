// The WebVTT track and the text script: time formats, escaping, cue timing from the standard
// placements or the extended halting points, and which text of a description the script lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "core/config.hpp"
#include "core/text.hpp"
#include "render/captions.hpp"
#include "render/cue_text.hpp"
#include "render/script_export.hpp"
#include "render/text_alternative.hpp"
#include "support/browser_track.hpp"
#include "support/test_support.hpp"

namespace elvora::script_export {
namespace {

using Json = mixer::Json;

mixer::Clip clip(std::int64_t id, std::int64_t gap_start, std::int64_t gap_end,
                 std::int64_t frame_time, std::int64_t duration_ms, const std::string& text) {
    Json entry{{"id", id},
               {"gap_start_ms", gap_start},
               {"gap_end_ms", gap_end},
               {"timestamp_ms", frame_time},
               {"standard_description", text}};
    return {orchestrator::describe(entry), tts::TTSResult{"", duration_ms, text, false}};
}

TEST(ScriptExport, TimesAndTextEscaping) {
    const std::vector<std::pair<std::int64_t, std::string>> vtt_times = {
        {3723456, "01:02:03.456"}, {-5, "00:00:00.000"}, {0, "00:00:00.000"},
        {999, "00:00:00.999"},     {360000000, "100:00:00.000"}};
    for (const auto& [ms, text] : vtt_times)
        EXPECT_EQ(cue_text::timestamp(ms), text) << ms;
    const std::vector<std::pair<std::int64_t, std::string>> clocks = {
        {59999, "0:59"}, {61000, "1:01"}, {3600000, "1:00:00"}, {-1, "0:00"}, {754000, "12:34"}};
    for (const auto& [ms, text] : clocks)
        EXPECT_EQ(cue_text::clock(ms), text) << ms;
    EXPECT_EQ(_vtt_text("  Fish & <chips>\n -->\tnow "), "Fish &amp; &lt;chips&gt; --&gt; now");
}

TEST(ScriptExport, TheVttFileNumbersEveryCueAndEndsWithOneLineFeed) {
    EXPECT_EQ(render_vtt({{1000, 2500, "A <b> slide"}, {3000, 3000, "Zero length"}}),
              "WEBVTT\nKind: descriptions\nLanguage: en\n\n"
              "1\n00:00:01.000 --> 00:00:02.500\nA &lt;b&gt; slide\n\n"
              "2\n00:00:03.000 --> 00:00:03.001\nZero length\n");
    EXPECT_EQ(render_vtt({}), "WEBVTT\nKind: descriptions\nLanguage: en\n");

    // The W3C validator's parser reads every cue back with its times and text; its only
    // complaints are the two header lines after the signature.
    test::TempDir dir;
    test::write_file(dir / "talk.vtt", render_vtt({{-20, 10, "Early."},
                                                   {0, 1500, "Fish & <chips> --> now"},
                                                   {3723456, 3723456, "An hour in."}}));
    const auto checked = test::validate_vtt(dir / "talk.vtt");
    EXPECT_EQ(checked["errors"].size(), 2u) << checked["errors"].dump();
    for (const auto& error : checked["errors"])
        EXPECT_EQ(error["message"], "No blank line after the signature.");
    // Both parsers list cues by time, so they are compared by id; ids, times and raw text as
    // the file has them.
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "1": {"id": "1", "start": 0.0, "end": 0.01, "text": "Early."},
        "2": {"id": "2", "start": 0.0, "end": 1.5, "text": "Fish &amp; &lt;chips&gt; --&gt; now"},
        "3": {"id": "3", "start": 3723.456, "end": 3723.457, "text": "An hour in."}})");
    const auto by_id = [](const nlohmann::json& cues) {
        nlohmann::json map = nlohmann::json::object();
        for (const auto& cue : cues)
            map[cue["id"].get<std::string>()] = cue;
        return map;
    };
    EXPECT_EQ(by_id(checked["cues"]), expected);
    // A real browser's own track parser, on a page with <video> and <track kind="descriptions">,
    // which also shows the text as a viewer reads it.
    auto shown = expected;
    shown["1"]["shown"] = "Early.";
    shown["2"]["shown"] = "Fish & <chips> --> now";
    shown["3"]["shown"] = "An hour in.";
    EXPECT_EQ(by_id(test::browser_track_cues(dir / "talk.vtt")), shown);
}

TEST(ScriptExport, CuesFollowTheStandardPlacementsElseTheExtendedHalts) {
    // With standard clips: the placements, a clip skipped for overlap has no cue.
    const std::vector<mixer::Clip> standard = {clip(1, 1000, 5000, 1000, 2000, "First."),
                                               clip(2, 2000, 9000, 2000, 1000, "Overlaps.")};
    const std::vector<mixer::Clip> extended = {clip(1, 1000, 5000, 1000, 4000, "First, longer."),
                                               clip(2, 2000, 9000, 2000, 3000, "Second, longer.")};
    const auto halts = extended_timeline::make_timeline(extended, 60000);
    EXPECT_EQ(cues(standard, halts), (std::vector<Cue>{{1000, 3000, "First."}}));
    // Extended only: each at its halting point, or after the one before it has been heard:
    // the track never overlaps itself.
    EXPECT_EQ(cues({}, halts),
              (std::vector<Cue>{{1000, 5000, "First, longer."}, {5000, 8000, "Second, longer."}}));
    const std::vector<mixer::Clip> with_late = {extended[1], clip(3, 500, 700, 600, 1000, "Late.")};
    EXPECT_EQ(cues({}, extended_timeline::make_timeline(with_late, 60000)),
              (std::vector<Cue>{{500, 1500, "Late."}, {2000, 5000, "Second, longer."}}));
    // After a ducked description the next one waits for the original to go on at the end of
    // the ducked pause, as the extended outputs do.
    std::vector<mixer::Clip> after_duck = {clip(1, 1000, 6000, 1000, 2000, "Intro."),
                                           clip(2, 2000, 9000, 2000, 1000, "Slide.")};
    after_duck[0].first.duck_audio = true;
    EXPECT_EQ(cues({}, extended_timeline::make_timeline(after_duck, 60000)),
              (std::vector<Cue>{{1000, 3000, "Intro."}, {6000, 7000, "Slide."}}));
    // Within the video: a cue across its end is cut there, one that would start at or after
    // it is not made (nor heard).
    EXPECT_EQ(cues({}, halts, 6000),
              (std::vector<Cue>{{1000, 5000, "First, longer."}, {5000, 6000, "Second, longer."}}));
    EXPECT_EQ(cues({}, halts, 5000), (std::vector<Cue>{{1000, 5000, "First, longer."}}));
    EXPECT_EQ(heard({}, halts, 5000).size(), 1u);
    EXPECT_EQ(cues(standard, halts, 2500), (std::vector<Cue>{{1000, 2500, "First."}}));
}

TEST(ScriptExport, TheScriptListsEachDescriptionOnceAtItsFrameTime) {
    test::SettingsGuard settings;
    const std::vector<mixer::Clip> standard = {clip(1, 1000, 5000, 61000, 2000, "Chart."),
                                               clip(2, 2000, 9000, 3000, 1000, "Banner.")};
    const std::vector<mixer::Clip> extended = {
        clip(1, 1000, 5000, 61000, 4000, "Chart of   parks & <streets>."),
        clip(3, 9000, 9500, 3000, 3000, "Applause.")};
    const std::string script = render_script("council.mp4", standard, extended);
    const auto lines = split_lines(script);
    ASSERT_EQ(lines.size(), 6u) << script;
    EXPECT_EQ(lines[0], "Audio descriptions for council.mp4");
    EXPECT_THAT(lines[1], ::testing::StartsWith("Generated by Elvora " +
                                                std::string(config::APP_VERSION) + " on "));
    char year[8];
    const std::time_t now = std::time(nullptr);
    std::strftime(year, sizeof year, "%Y", std::localtime(&now));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(".* on [A-Z][a-z]+ [1-9][0-9]?, " +
                                                  std::string(year)));
    EXPECT_EQ(lines[2], "");
    // Same frame time: ordered by text. Description 1 has its extended text, unescaped.
    EXPECT_EQ(lines[3], "[0:03] Applause.");
    EXPECT_EQ(lines[4], "[0:03] Banner.");
    EXPECT_EQ(lines[5], "[1:01] Chart of parks & <streets>.");
    EXPECT_TRUE(script.ends_with(">.\n"));
}

// Review texts, captions and names come from outside; a terminal or a player would act on the
// control characters among them, so no text output carries any but tab and line feed.
TEST(ScriptExport, NoTextOutputCarriesControlCharacters) {
    test::SettingsGuard settings;
    const std::string hostile = "Vote\x01 carried\x07\x1b[2J\x7f.";
    const std::vector<mixer::Clip> clips = {clip(1, 1000, 5000, 1000, 2000, hostile)};
    captions::Cue cue;
    cue.id = "x\x02";
    cue.start_ms = 0;
    cue.end_ms = 1000;
    cue.text = hostile;
    const std::map<std::string, std::string> outputs = {
        {"descriptions vtt", render_vtt(cues(clips, {}))},
        {"script", render_script("council\x1b.mp4", clips, {})},
        {"captions vtt", captions::render_vtt({cue})},
        {"captions srt", captions::render_srt({cue})},
        {"text alternative",
         text_alternative::render_html("council\x1b.mp4", {{0, hostile}},
                                       text_alternative::SpeechSource::Captions, {{0, hostile}})},
    };
    for (const auto& [name, text] : outputs) {
        EXPECT_THAT(text, ::testing::HasSubstr("Vote carried[2J.")) << name;
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE((byte >= 0x20 && byte != 0x7F) || c == '\n' || c == '\t')
                << name << " carries byte " << int(byte);
        }
    }
}

}  // namespace
}  // namespace elvora::script_export
