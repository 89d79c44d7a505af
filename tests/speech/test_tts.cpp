// Speech synthesis: text sanitising, sentences, voice listings, the `say` command line (with a
// fake `say` that writes real WAV files) and the real Festival voice that stands in for it here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "speech/tts.hpp"
#include "support/test_support.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::tts {
namespace {

using test::FakeSay;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Double brackets matter because `say` reads [[...]] inside a text as a command, so a description
// could otherwise change the rate or insert silence.
TEST(SanitizeTtsText, Table) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Nested brackets must shrink until no pair is left: removing one layer of "[[[[rate 400]]]]"
    // would still leave a command. In the control character case the length 8 covers seven
    // characters plus the literal's own ending NUL, which must vanish too. That literal is split
    // after \x07 because the C that follows would be read as another hex digit. Runs of line
    // breaks and Unicode spaces become one space, a text of control characters alone becomes
    // empty, and an invalid UTF-8 byte becomes U+FFFD.
    const std::vector<Case> cases = {
        {"Pause [[slnc 500]] here", "Pause [slnc 500] here"},
        {"[[[[rate 400]]]]", "[rate 400]"},
        {"[[[x]]]", "[x]"},
        {std::string("A\0B\x07"
                     "C\tD",
                     8),
         "ABC D"},
        {"\x01\x08\x0b\x0c\x0e\x1f\x7f"
         "ok",
         "ok"},
        {"Line one\r\nLine two\n\n", "Line one Line two"},
        {"Use `code` here", "Use 'code' here"},
        {"no\u00a0break\u2003em\u3000ideographic \u2028sep", "no break em ideographic sep"},
        {"  Zürich — 東京, Καλημέρα!  ", "Zürich — 東京, Καλημέρα!"},
        {"-5 degrees", "-5 degrees"},
        {"\x01\x02", ""},
        {"caf\xe9"
         " bad byte",
         "caf\uFFFD bad byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_sanitize_tts_text(c.text), c.expected) << c.text;
}

// Lines as `say -v ?` prints them, with the awkward ones.
const std::string kSayListing =
    "Alex                en_US    # Most people recognize me by my voice.\n"
    "Alice               it_IT    # Salve, mi chiamo Alice e sono una voce italiana.\n"
    "Eddy (English (UK)) en_GB    # Hello! My name is Eddy.\n"
    "Bad Voice           english  # Hello, no proper code here.\n"
    "# a comment line\n"
    "\n"
    "Samantha            en_US    # Hello, my name is Samantha.\n"
    "Samantha            en_US    # Listed twice.\n";

TEST(VoiceListing, EnglishOnlyAndAll) {
    // English is decided by the locale column, so "Bad Voice", which has no proper code, is left
    // out. Names may hold spaces and nested parentheses, and a voice listed twice stays twice.
    EXPECT_THAT(_parse_voice_listing(kSayListing, true),
                ElementsAre("Alex", "Eddy (English (UK))", "Samantha", "Samantha"));
    // Without a locale to split at, everything before the # becomes the name, with its run of
    // spaces reduced to one: "Bad Voice english". Comment and blank lines give no voice.
    EXPECT_THAT(_parse_voice_listing(kSayListing, false),
                ElementsAre("Alex", "Alice", "Eddy (English (UK))", "Bad Voice english", "Samantha",
                            "Samantha"));
}

class SayTest : public ::testing::Test {
  protected:
    void SetUp() override { say.set_listing(kSayListing); }
    test::SettingsGuard settings;
    test::TempDir dir;
    FakeSay say;
};

TEST_F(SayTest, CommandLineHasTheTextLastAfterDoubleHyphen) {
    auto result = synthesize("-5 degrees  outside", dir / "clips", "c1.wav");
    EXPECT_EQ(result.wav_path, (dir / "clips" / "c1.wav").string());
    EXPECT_EQ(result.duration_ms, 900);
    EXPECT_EQ(result.description_text, "-5 degrees outside");
    EXPECT_FALSE(result.was_trimmed);
    // The rate is read at each call, so the clips after this line ask for 22050 while the first
    // asked for 48000.
    config::TTS_SAMPLE_RATE = 22050;
    synthesize("Hi.", dir.path(), "c2.wav", "Alex");
    synthesize("Hi.", dir.path(), "c3.wav", "");
    auto calls = say.calls();
    // Listing voices would also be recorded as a run of `say`, so exactly three calls shows that
    // synthesize does not look the voice up first.
    ASSERT_EQ(calls.size(), 3u);
    // The text arrives cleaned, with its double space reduced to one, and after "--", so that its
    // leading "-5" is not taken for an option.
    EXPECT_THAT(calls[0], ElementsAre("-v", "Samantha", "-o", (dir / "clips" / "c1.wav").string(),
                                      "--data-format=LEI16@48000", "--", "-5 degrees outside"));
    EXPECT_THAT(calls[1], ElementsAre("-v", "Alex", "-o", (dir / "c2.wav").string(),
                                      "--data-format=LEI16@22050", "--", "Hi."));
    EXPECT_EQ(calls[2][1], "Samantha");  // an empty voice means the setting
}

TEST_F(SayTest, DurationIsMeasuredAndRoundedHalfToEven) {
    // The two ties go to the even neighbour: 1000.5 down to 1000 and 1001.5 up to 1002. At 48
    // frames a millisecond they are whole frame counts, 48024 and 48072, so the clips can hold
    // them exactly. A clip of no length is accepted as 0.
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {1000.5, 1000}, {1001.5, 1002}, {1234.25, 1234}, {0, 0}};
    int i = 0;
    for (const auto& [ms, expected] : cases) {
        const std::string text = "clip " + std::to_string(i);
        // The duration is tied to the text, so every case needs a text of its own.
        say.set_duration(text, ms);
        EXPECT_EQ(synthesize(text, dir.path(), "d" + std::to_string(i++) + ".wav").duration_ms,
                  expected)
            << ms;
    }
}

TEST_F(SayTest, AFailingSayIsAProcessFailureWithItsOutput) {
    try {
        synthesize("fail", dir.path());
        FAIL();
    } catch (const ProcessFailure& e) {
        EXPECT_EQ(e.status(), 3);
        EXPECT_THAT(e.stderr_text(), HasSubstr("voice data unavailable"));
    }
}

TEST_F(SayTest, FittingDropsSentencesFromTheEnd) {
    // 9 words (2700 ms); without the last sentence 5 words (1500 ms).
    const std::string text = "One two three. Four five. Six seven eight nine.";
    // 200 ms of the pause are kept as a buffer, leaving exactly the 1500 ms of the first two
    // sentences: a clip that just fills the room still fits.
    auto fitted = synthesize_to_fit(text, 1500 + 200, dir.path());
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->description_text, "One two three. Four five.");
    EXPECT_EQ(fitted->duration_ms, 1500);
    EXPECT_TRUE(fitted->was_trimmed);
    EXPECT_EQ(say.calls().size(), 2u);

    auto whole = synthesize_to_fit(text, 5000, dir.path());
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->was_trimmed);
    EXPECT_EQ(whole->description_text, text);

    // Only 300 ms remain after the buffer, less than the 900 ms of the first sentence alone, so
    // dropping sentences ends with no clip.
    EXPECT_FALSE(synthesize_to_fit("One two three. Four five.", 500, dir.path()));
    EXPECT_FALSE(
        synthesize_to_fit("A single sentence that is far too long to fit.", 1000, dir.path()));
}

TEST_F(SayTest, ALongTextIsCutByTheVoicesSpeedBeforeItIsSpoken) {
    // 5 120 characters in 320 sentences of three words (900 ms each at the stand-in's 300 ms
    // a word): speaking it whole once per sentence dropped would take hundreds of syntheses.
    std::string text;
    for (int i = 0; i < 320; ++i)
        text += fmt::format("Item {:03d} approved. ", i);
    text = std::string(strip(text));
    ASSERT_GE(text.size(), 5000u);
    // After the buffer 2700 ms remain, room for exactly three sentences of 900 ms. The padded
    // numbers keep all sentences equally long, so an estimate from the voice's speed lands on the
    // same cut.
    auto fitted = synthesize_to_fit(text, 2700 + 200, dir.path());
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->description_text,
              "Item 000 approved. Item 001 approved. Item 002 approved.");
    EXPECT_TRUE(fitted->was_trimmed);
    // One sample to measure the voice, then one clip.
    EXPECT_EQ(say.calls().size(), 2u);

    // One sentence of a thousand words is skipped without being spoken at all; the voice
    // is measured once per run.
    std::string sentence;
    for (int i = 0; i < 1000; ++i)
        sentence += "word ";
    EXPECT_FALSE(synthesize_to_fit(sentence + "end.", 5000, dir.path()));
    // The count is still that of the first half of the test, so neither another sample nor a clip
    // was made.
    EXPECT_EQ(say.calls().size(), 2u);
}

TEST_F(SayTest, NoRoomMeansNoSynthesisAtAll) {
    // A pause of 200 is used up by the buffer exactly, so it counts as no room, as do shorter,
    // zero and negative ones.
    for (std::int64_t pause : {200, 150, 0, -40})
        EXPECT_FALSE(synthesize_to_fit("Hello.", pause, dir.path())) << pause;
    EXPECT_TRUE(say.calls().empty());
}

TEST_F(SayTest, VoicesComeFromTheListing) {
    EXPECT_THAT(list_voices(), ElementsAre("Alex", "Eddy (English (UK))", "Samantha", "Samantha"));
    EXPECT_THAT(list_voices(false), Contains("Alice"));
    struct Case {
        std::optional<std::string> voice;
        bool available;
        std::string message;
    };
    // No voice given means the configured one, Samantha. "Sam" is accepted though no voice has
    // that full name, because it matches part of a listed one, but case must agree: "samantha" is
    // refused. Messages repeat the name as it was asked for.
    const std::vector<Case> cases = {
        {std::nullopt, true, "Voice 'Samantha' is available."},
        {"Eddy (English (UK))", true, "Voice 'Eddy (English (UK))' is available."},
        {"Sam", true, "Voice 'Sam' is available."},
        {"samantha", false,
         "Voice 'samantha' is not installed. Available voices: run 'elvora voices'"},
        {"Zoe", false, "Voice 'Zoe' is not installed. Available voices: run 'elvora voices'"},
    };
    for (const auto& c : cases) {
        auto [available, message] = check_voice_available(c.voice);
        EXPECT_EQ(available, c.available) << message;
        EXPECT_EQ(message, c.message);
    }
    EXPECT_THAT(say.calls().back(), ElementsAre("-v", "?"));
}

// ---- The real Festival voice ----------------------------------------------------------------

struct WavFacts {
    int sample_rate = 0;
    int channels = 0;
    int format = 0;
    sf_count_t frames = 0;
};

WavFacts wav_facts(const std::string& path) {
    // libsndfile expects the format field to be zero before a file is opened for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // here and the null handle is kept from sf_close below.
    EXPECT_NE(file, nullptr) << path;
    if (file != nullptr)
        sf_close(file);
    // The braces fill WavFacts by position. Several fields are plain ints, so reordering them
    // would swap values without a compile error.
    return {info.samplerate, info.channels, info.format, info.frames};
}

class FestivalTest : public ::testing::Test {
  protected:
    test::SettingsGuard settings;
    test::TempDir dir;
};

TEST_F(FestivalTest, WritesMonoSixteenBitClipsAtTheConfiguredRate) {
    auto result = synthesize("The budget passed five to two.", dir.path(), "budget.wav");
    auto facts = wav_facts(result.wav_path);
    EXPECT_EQ(facts.sample_rate, 48000);
    EXPECT_EQ(facts.channels, 1);
    EXPECT_EQ(facts.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Adding half of 48000 before the division rounds to the nearest millisecond: 60030 frames are
    // 1250.6 ms, and 60054000 / 48000 gives 1251.
    EXPECT_EQ(result.duration_ms, (facts.frames * 1000 + 24000) / 48000);
    EXPECT_GT(result.duration_ms, 800);
    EXPECT_LT(result.duration_ms, 5000);
    EXPECT_EQ(test::listing(dir.path()), std::vector<std::string>{"budget.wav"});

    config::TTS_SAMPLE_RATE = 22050;
    auto slow_rate = synthesize("-5 degrees outside.", dir.path(), "minus.wav");
    EXPECT_EQ(wav_facts(slow_rate.wav_path).sample_rate, 22050);
    EXPECT_GT(slow_rate.duration_ms, 500);  // spoken, not taken as an option
}

TEST_F(FestivalTest, DropsTheLastSentenceOfARealText) {
    const std::string first_two = "The meeting is called to order. Roll call follows.";
    const std::string text = first_two + " All nine members of the council are present today.";
    auto two = synthesize(first_two, dir.path(), "two.wav");
    // The room is measured from the first two sentences, plus the buffer and 50 ms to spare, far
    // too little for the third. The durations can then be compared exactly, since the same text
    // gives the same clip.
    auto fitted = synthesize_to_fit(text, two.duration_ms + config::TTS_BUFFER_MS + 50, dir.path());
    ASSERT_TRUE(fitted);
    EXPECT_TRUE(fitted->was_trimmed);
    EXPECT_EQ(fitted->description_text, first_two);
    EXPECT_EQ(fitted->duration_ms, two.duration_ms);
}

TEST_F(FestivalTest, ListsItsEnglishVoices) {
    EXPECT_THAT(list_voices(), Contains("cmu_us_slt_arctic_hts"));
    EXPECT_TRUE(check_voice_available("cmu_us_slt_arctic_hts").first);
    EXPECT_FALSE(check_voice_available(std::nullopt).first);  // "Samantha" is a Mac voice
}

TEST_F(FestivalTest, KillAllStopsARunningSynthesis) {
    std::string long_text;
    for (int i = 0; i < 40; ++i)
        long_text += "This sentence is here to keep the synthesizer busy for a while. ";
    // The synthesis blocks its own thread so that this one can kill it. The future is declared
    // after long_text, so if a check below ends the test early, its destructor waits for the
    // thread while the text still exists.
    auto call = std::async(std::launch::async, [&] { return synthesize(long_text, dir.path()); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Killing before the process is registered would find nothing to stop, and the synthesis would
    // then run to its end.
    while (subprocess_tracker::active_count() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(subprocess_tracker::active_count(), 1u) << "the synthesizer never started";
    subprocess_tracker::kill_all();
    // get() rethrows on this thread what the killed synthesis threw on the other.
    EXPECT_THROW(call.get(), ProcessFailure);
    // Nothing half-written is left behind.
    for (const auto& name : test::listing(dir.path()))
        EXPECT_FALSE(name.starts_with(".elvora-tts-")) << name;
}

}  // namespace
}  // namespace elvora::tts
