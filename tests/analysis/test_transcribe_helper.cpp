// The real elvora-transcribe on real speech.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "analysis/soundtrack/transcript.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace elvora::transcript {
namespace {

using nlohmann::json;

// One finished run of the helper. The output is kept both parsed and raw, since spacing and line
// ends can be checked only in the raw text.
struct HelperRun {
    int status;
    std::vector<json> lines;
    std::string raw_out;
    std::string err;
};

// Throws when the helper is absent, because GoogleTest's ASSERT macros cannot be used in a
// function that returns a value. json::parse throws as well, so each test that calls this also
// checks that every line on stdout is valid JSON.
HelperRun run_helper(const std::vector<std::string>& args) {
    auto helper = helper_path();
    if (!helper)
        throw std::runtime_error("the transcription helper was not built");
    std::vector<std::string> command = {helper->string()};
    command.insert(command.end(), args.begin(), args.end());
    auto result = test::run_program(command);
    HelperRun run{result.status, {}, result.out, result.err};
    for (const auto& line : split_lines(run.raw_out))
        run.lines.push_back(json::parse(line));
    return run;
}

std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise never be stored. Anything but a
    // letter splits words, so "don't" gives "don" and "t".
    for (char c : text + " ") {
        // The cast matters because isalpha is undefined for negative char values, such as bytes of
        // UTF-8 text.
        if (std::isalpha(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

TEST(TranscribeHelper, IsBuiltAndFound) {
    ASSERT_TRUE(helper_path().has_value());
    EXPECT_TRUE(is_supported());
    EXPECT_EQ(macos_major(), 0);
}

TEST(TranscribeHelper, RecognizesEachSentenceAsOnePhraseAtItsTime) {
    const auto& speech = test::festival_speech();
    auto run = run_helper({speech.wav.string()});
    ASSERT_EQ(run.status, 0) << run.raw_out;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), (json{{"status", "done"}}));
    // Leaves out the closing status line. The check for an empty list above keeps end() - 1 valid.
    std::vector<json> phrases(run.lines.begin(), run.lines.end() - 1);
    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(phrases.size(), speech.sentences.size()) << run.raw_out;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const auto& phrase = phrases[i];
        const auto& spoken = speech.sentences[i];
        ASSERT_TRUE(phrase["start"].is_number_float()) << phrase;  // seconds as reals
        EXPECT_NEAR(phrase["start"].get<double>(), spoken.start_s, 0.3) << phrase;
        EXPECT_NEAR(phrase["end"].get<double>(), spoken.end_s, 0.3) << phrase;
        auto heard = words_of(phrase["text"].get<std::string>());
        auto said = words_of(spoken.text);
        std::size_t common = 0;
        for (const auto& w : heard)
            common += said.count(w);
        // At least half of the distinct spoken words must be heard. Doubling the count avoids
        // integer division, which would round down: 7 words need 4 matches, not 3.
        EXPECT_GE(common * 2, said.size()) << phrase["text"] << " vs " << spoken.text;
        EXPECT_EQ(phrase["text"].get<std::string>(), strip(phrase["text"].get<std::string>()));
    }
    // Each line is one compact object.
    EXPECT_EQ(run.raw_out.find(": "), std::string::npos);
}

TEST(TranscribeHelper, SilenceGivesOnlyDone) {
    test::TempDir dir;
    // Makes three seconds of pure silence at 16000 Hz in mono, so the helper accepts the file and
    // has nothing to recognize.
    auto made = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "anullsrc=r=16000:cl=mono:d=3", "-c:a", "pcm_s16le",
                                   (dir / "silent.wav").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto run = run_helper({(dir / "silent.wav").string()});
    EXPECT_EQ(run.status, 0);
    // Comparing the raw text also fixes the compact spacing and the single newline at the end.
    EXPECT_EQ(run.raw_out, "{\"status\":\"done\"}\n");
}

TEST(TranscribeHelper, UnreadableAudioIsOneErrorLine) {
    test::TempDir dir;
    test::write_file(dir / "notes.wav", "these are words, not sound");
    for (const auto& path : {(dir / "notes.wav").string(), (dir / "missing.wav").string()}) {
        auto run = run_helper({path});
        EXPECT_EQ(run.status, 1) << path;
        // Stops the test before lines[0] is read from an empty list.
        ASSERT_EQ(run.lines.size(), 1u) << run.raw_out;
        EXPECT_EQ(run.lines[0]["status"], "error");
        EXPECT_THAT(run.lines[0]["reason"].get<std::string>(), ::testing::HasSubstr(path));
    }
    // Audio at another rate than 16000 Hz is refused rather than misheard.
    auto wrong_rate = run_helper({test::media("tone.wav").string()});
    EXPECT_EQ(wrong_rate.status, 1);
    // at() throws on an empty list, which fails the test cleanly without a size check first.
    EXPECT_EQ(wrong_rate.lines.at(0)["status"], "error");
}

TEST(TranscribeHelper, WrongArgumentCountsGiveTheUsageLine) {
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        auto run = run_helper(args);
        // Wrong usage has its own status, 2, apart from the 1 for unreadable audio. Its message
        // goes to stderr, so a reader of JSON lines on stdout gets nothing.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "usage: elvora-transcribe <audio-file>\n");
        EXPECT_EQ(run.raw_out, "");
    }
}

}  // namespace
}  // namespace elvora::transcript
