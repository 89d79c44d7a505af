/*
 * Tests how settings are looked up by name, checked, stored, compared with their defaults and
 * reset. A value passes through two steps: check_setting (JSON, user-editable keys) or
 * parse_setting_text (plain text, other keys too) turns it into a typed SettingValue or throws
 * ValidationError, and apply_setting then writes it to the variable of that name.
 * apply_saved_settings takes a whole saved object and skips what it can't use. The variables are
 * shared by all tests in the program, so a test that writes them holds a test::SettingsGuard from
 * its first line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"

namespace elvora::config {
namespace {

using nlohmann::json;

TEST(Settings, NamesAreDistinct) {
    auto names = all_setting_names();
    // A set drops duplicates, so one repeated name makes it smaller than the list.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
}

// The settings panel and the saved file list the user-editable keys in one order: numbers,
// then flags, then texts.
TEST(Settings, UserEditableKeysAreNumericThenFlagsThenTexts) {
    // Integers and reals share rank 0 and may be mixed freely; flags rank 1 and texts 2. Ranks
    // such as 0, 0, 1, 2 are in order, while a number after a flag gives 1, 0 and fails.
    auto kind = [](const SettingValue& value) {
        if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<double>(value))
            return 0;
        return std::holds_alternative<bool>(value) ? 1 : 2;
    };
    std::vector<int> kinds;
    for (const auto& [key, value] : SETTING_DEFAULTS())
        kinds.push_back(kind(value));
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
    // An empty list or one with a single kind would also count as sorted, so the presence of all
    // three ranks is checked separately.
    for (int k : {0, 1, 2})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << "a kind is missing";
    // Every user-editable key has a default, and that default passes its own key's check
    // unchanged (same type, same value).
    ASSERT_EQ(SETTING_DEFAULTS().size(), ALL_SETTINGS.size());
    // The sizes were asserted equal just above, so one index is valid in both lists.
    for (std::size_t i = 0; i < ALL_SETTINGS.size(); ++i) {
        const auto& [key, value] = SETTING_DEFAULTS()[i];
        EXPECT_EQ(key, ALL_SETTINGS[i]);
        // visit hands over the value in its own type, so an integer becomes a JSON integer and a
        // flag a JSON boolean. Two SettingValues are equal only if they hold the same type, so the
        // next line would also catch 30 coming back as 30.0.
        const json raw = std::visit([](const auto& v) { return json(v); }, value);
        EXPECT_EQ(check_setting(key, raw), value) << key;
    }
}

TEST(Settings, DefaultsAreTheBuiltInValuesNotTheCurrentOnes) {
    test::SettingsGuard guard;
    // Any value other than the default 20 will do: if the table read the live variable, 7 would be
    // found below.
    SCENE_DEDUP_MAX = 7;
    const auto& defaults = SETTING_DEFAULTS();
    auto found = std::find_if(defaults.begin(), defaults.end(),
                              [](const auto& entry) { return entry.first == "SCENE_DEDUP_MAX"; });
    ASSERT_NE(found, defaults.end());
    EXPECT_EQ(std::get<std::int64_t>(found->second), 20);
}

TEST(Settings, DeploymentPlaceholdersHaveTheShapeOfRealValues) {
    // rfind with start 0 can match at the very beginning only, which makes it a prefix test.
    EXPECT_EQ(UPDATE_CHECK_URL.rfind("https://", 0), 0u);
    EXPECT_TRUE(UPDATE_CHECK_URL.ends_with("/elvora/updates/latest.json"));
    EXPECT_NE(UPDATE_CHECK_URL.find("not-configured"), std::string::npos);
    EXPECT_EQ(UPDATE_ALLOWED_HOSTS.size(), 2u);
    ASSERT_EQ(UPDATE_EXPECTED_TEAM_ID.size(), 10u);
    for (char c : UPDATE_EXPECTED_TEAM_ID)
        EXPECT_TRUE(std::isupper(c) || std::isdigit(c));
    // ASSERT ends the test on a wrong length, before back() and index 42 could reach outside a
    // shorter text.
    ASSERT_EQ(UPDATE_PUBLIC_KEY.size(), 44u);
    EXPECT_EQ(UPDATE_PUBLIC_KEY.back(), '=');
    EXPECT_NE(UPDATE_PUBLIC_KEY[42], '=');
}

// One row of the table: a key, a raw value as it would stand in JSON, and the outcome. The JSON
// type matters, since "3", 3.9 and true are judged differently for the same key.
struct CheckCase {
    const char* key;
    json raw;
    SettingValue expected;  // used when message is empty
    // Empty means the value must be accepted; otherwise it is the exact text of the refusal.
    const char* message;
};

// googletest finds this function through the namespace of CheckCase, so the two must stay
// together. It makes a failing row print as key and value instead of raw bytes.
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.key << " = " << c.raw.dump();
}

class CheckSetting : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckSetting, AcceptsOrRefusesWithTheKeysMessage) {
    const auto& c = GetParam();
    if (std::string(c.message).empty()) {
        EXPECT_EQ(check_setting(c.key, c.raw), c.expected) << c.key << " " << c.raw.dump();
        return;
    }
    // EXPECT_THROW would check the type but not the text, hence the try block. FAIL returns from
    // the test without throwing, so the handler can't swallow it.
    try {
        check_setting(c.key, c.raw);
        FAIL() << c.key << " accepted " << c.raw.dump();
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// Fills the expected field in rows that end in a refusal, where it isn't compared. A row that
// really expects zero writes std::int64_t{0} itself, as LOWER_THIRD_MIN_GAP_MS does.
const SettingValue none = std::int64_t{0};
const char* const kHash = "Hash threshold must be 1–20";
const char* const kInterval = "Frame interval must be 0.5–30 seconds";

// Rows sit on both sides of a limit where they can. For the range 1–20, 3.9 is cut to 3 and
// passes, while 0.5 is cut to 0 and fails. The twenty nines don't fit in 64 bits and get the
// ordinary range message. For GEMINI_MODEL 80 characters pass, but 78 letters and 3 spaces make 81
// and are refused, though trimming would leave 78.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckSetting,
    ::testing::Values(
        // integer keys: text must spell an integer; a JSON real is truncated
        CheckCase{"HASH_DISTANCE_THRESHOLD", "3", std::int64_t{3}, ""},
        CheckCase{"HASH_DISTANCE_THRESHOLD", " 3 ", std::int64_t{3}, ""},
        CheckCase{"HASH_DISTANCE_THRESHOLD", "3.0", none, kHash},
        CheckCase{"HASH_DISTANCE_THRESHOLD", 3.9, std::int64_t{3}, ""},
        CheckCase{"HASH_DISTANCE_THRESHOLD", 20, std::int64_t{20}, ""},
        CheckCase{"HASH_DISTANCE_THRESHOLD", 21, none, kHash},
        CheckCase{"HASH_DISTANCE_THRESHOLD", 0.5, none, kHash},
        CheckCase{"HASH_DISTANCE_THRESHOLD", true, none, kHash},
        CheckCase{"HASH_DISTANCE_THRESHOLD", "", none, kHash},
        CheckCase{"HASH_DISTANCE_THRESHOLD", json::array(), none, kHash},
        CheckCase{"STANDARD_MIN_GAP_MS", "-1", none, "Standard gap must be 500–10000 ms"},
        CheckCase{"LOWER_THIRD_MIN_GAP_MS", "0", std::int64_t{0}, ""},
        CheckCase{"SCENE_DEDUP_MAX", "99999999999999999999", none,
                  "Max scene descriptions must be 1–100"},
        // real keys: bounds included, non-finite refused
        CheckCase{"FRAME_INTERVAL_SECONDS", "0.5", 0.5, ""},
        CheckCase{"FRAME_INTERVAL_SECONDS", "30", 30.0, ""},
        CheckCase{"FRAME_INTERVAL_SECONDS", 30, 30.0, ""},
        CheckCase{"FRAME_INTERVAL_SECONDS", "0.49", none, kInterval},
        CheckCase{"FRAME_INTERVAL_SECONDS", "nan", none, kInterval},
        CheckCase{"FRAME_INTERVAL_SECONDS", "inf", none, kInterval},
        CheckCase{"FRAME_INTERVAL_SECONDS", "3e0", 3.0, ""},
        CheckCase{"FRAME_INTERVAL_SECONDS", false, none, kInterval},
        CheckCase{"SILENCE_NOISE_DB", "-100", -100.0, ""},
        CheckCase{"SILENCE_NOISE_DB", "0.1", none,
                  "Silence noise threshold must be between -100 and 0 dB"},
        CheckCase{"GEMINI_API_DELAY_SECONDS", "5.01", none, "API delay must be 0–5 seconds"},
        // flags: only a true boolean
        CheckCase{"INTRO_ENABLED", true, true, ""},
        CheckCase{"TRANSCRIPT_ENABLED", false, false, ""},
        CheckCase{"OUTRO_ENABLED", 1, none, "OUTRO_ENABLED must be on or off"},
        CheckCase{"OUTRO_ENABLED", "true", none, "OUTRO_ENABLED must be on or off"},
        // texts: length before trimming, then trimmed, then the key's own rule
        CheckCase{"TTS_VOICE", "  Daniel  ", std::string("Daniel"), ""},
        CheckCase{"TTS_VOICE", "   ", none, "Choose a voice"},
        CheckCase{"TTS_VOICE", 5, none, "TTS_VOICE is too long"},
        CheckCase{"GEMINI_MODEL", "models/gemini-3.6-flash", std::string("models/gemini-3.6-flash"),
                  ""},
        CheckCase{"GEMINI_MODEL", "gemini 3", none,
                  "Gemini model name cannot be empty or contain spaces"},
        CheckCase{"GEMINI_MODEL", "gémini", none,
                  "Gemini model name cannot be empty or contain spaces"},
        CheckCase{"GEMINI_MODEL", std::string(78, 'g') + "   ", none, "GEMINI_MODEL is too long"},
        CheckCase{"GEMINI_MODEL", std::string(80, 'g'), std::string(80, 'g'), ""},
        CheckCase{"DESCRIBER", " local ", std::string("local"), ""},
        CheckCase{"DESCRIBER", "gemini", std::string("gemini"), ""},
        CheckCase{"DESCRIBER", "Local", none, "Describer must be gemini or local"},
        CheckCase{"DESCRIBER", "", none, "Describer must be gemini or local"},
        CheckCase{"INTRO_DESCRIPTION", "", std::string(""), ""},
        CheckCase{"INTRO_DESCRIPTION", std::string(500, 'x'), std::string(500, 'x'), ""},
        // a 500-character text in a script with multi-byte letters is still 500 characters
        CheckCase{"OUTRO_DESCRIPTION",
                  [] {
                      // Each "é" takes two bytes in UTF-8, so this text has 500 characters in 1000
                      // bytes. A limit counted in bytes would refuse it.
                      std::string s;
                      for (int i = 0; i < 500; ++i)
                          s += "é";
                      return json(s);
                  }(),
                  [] {
                      std::string s;
                      for (int i = 0; i < 500; ++i)
                          s += "é";
                      return SettingValue(s);
                  }(),
                  ""},
        CheckCase{"OUTRO_DESCRIPTION", std::string(501, 'x'), none,
                  "OUTRO_DESCRIPTION is too long"},
        // anything else
        CheckCase{"MAX_VIDEO_DIMENSION", "10", none, "Unknown setting MAX_VIDEO_DIMENSION"},
        CheckCase{"NOPE", "1", none, "Unknown setting NOPE"}),
    // Names like "HASH_DISTANCE_THRESHOLD_2": the key and the case's place in the table.
    [](const ::testing::TestParamInfo<CheckCase>& param_info) {
        // Keys repeat in the table and googletest wants distinct names, so the index is needed.
        // Keys hold letters, digits and underscores, which are allowed in test names.
        return std::string(param_info.param.key) + "_" + std::to_string(param_info.index);
    });

TEST(CheckSetting, ChangesNothing) {
    test::SettingsGuard guard;
    // The value 7 is valid, so the variable stays at 4 because checking doesn't store, not because
    // of a refusal.
    check_setting("HASH_DISTANCE_THRESHOLD", "7");
    EXPECT_EQ(HASH_DISTANCE_THRESHOLD, 4);
}

TEST(ApplySavedSettings, JudgesEachMemberAlone) {
    test::SettingsGuard guard;
    // Set to true first, so that the false in the saved object is a visible change.
    ACCESSIBILITY_SOUNDS = true;
    // Good and bad members are mixed on purpose: a wrong type, unreadable text, a key the user may
    // not edit and an unknown key must not keep the good ones from being applied.
    json prefs = {{"accessibility_sounds", false},
                  {"settings",
                   {{"SCENE_DEDUP_MAX", true},
                    {"STANDARD_MIN_GAP_MS", 2500},
                    {"TTS_VOICE", "  Daniel "},
                    {"HASH_DISTANCE_THRESHOLD", "oops"},
                    {"MAX_INPUT_SIZE_GB", 1},
                    {"NOT_A_SETTING", 3},
                    {"FRAME_INTERVAL_SECONDS", 2.5}}}};
    apply_saved_settings(prefs);
    EXPECT_FALSE(ACCESSIBILITY_SOUNDS);
    EXPECT_EQ(SCENE_DEDUP_MAX, 20);  // a boolean is no number: default stays
    EXPECT_EQ(STANDARD_MIN_GAP_MS, 2500);
    EXPECT_EQ(TTS_VOICE, "Daniel");
    EXPECT_EQ(HASH_DISTANCE_THRESHOLD, 4);
    EXPECT_EQ(MAX_INPUT_SIZE_GB, 50);  // not user-editable: ignored
    EXPECT_DOUBLE_EQ(FRAME_INTERVAL_SECONDS, 2.5);
}

TEST(ApplySavedSettings, IgnoresWhatIsNotAnObject) {
    test::SettingsGuard guard;
    // The third case is an object, but both its members have the wrong type. Nothing is reset
    // between the rounds, so the checks after the loop cover all three.
    for (const json& prefs : {json::array({1, 2}), json("x"),
                              json{{"settings", json::array()}, {"accessibility_sounds", "no"}}}) {
        apply_saved_settings(prefs);
    }
    EXPECT_TRUE(ACCESSIBILITY_SOUNDS);
    EXPECT_TRUE(settings_differing_from_defaults().empty());
}

TEST(DifferingSettings, CompareByValueAndRestoreLeavesSoundsAlone) {
    test::SettingsGuard guard;
    // The text "-30" becomes the number -30.0 and "Samantha " loses its space, so both equal their
    // defaults and don't count as changed.
    apply_setting("SILENCE_NOISE_DB", check_setting("SILENCE_NOISE_DB", "-30"));
    apply_setting("TTS_VOICE", check_setting("TTS_VOICE", "Samantha "));
    EXPECT_TRUE(settings_differing_from_defaults().empty());

    apply_setting("SPEAKER_MAX_DESCRIPTIONS", check_setting("SPEAKER_MAX_DESCRIPTIONS", "9"));
    apply_setting("OUTRO_ENABLED", check_setting("OUTRO_ENABLED", true));
    // The sound switch is kept apart from the named settings: it is missing from the list of
    // differences below, and restore_defaults leaves it false.
    ACCESSIBILITY_SOUNDS = false;
    EXPECT_EQ(settings_differing_from_defaults(),
              (json{{"SPEAKER_MAX_DESCRIPTIONS", 9}, {"OUTRO_ENABLED", true}}));

    restore_defaults();
    EXPECT_TRUE(settings_differing_from_defaults().empty());
    EXPECT_EQ(SPEAKER_MAX_DESCRIPTIONS, 8);
    EXPECT_FALSE(ACCESSIBILITY_SOUNDS);
}

TEST(SettingsByName, ReadAndWriteByKind) {
    test::SettingsGuard guard;
    // check_setting refuses this key as unknown, as the table above shows; parse_setting_text
    // accepts it, because it isn't limited to the user-editable keys.
    apply_setting("MAX_VIDEO_DIMENSION", parse_setting_text("MAX_VIDEO_DIMENSION", "64"));
    EXPECT_EQ(MAX_VIDEO_DIMENSION, 64);
    apply_setting("FFMPEG_TIMEOUT_FACTOR", parse_setting_text("FFMPEG_TIMEOUT_FACTOR", "0.5"));
    EXPECT_DOUBLE_EQ(FFMPEG_TIMEOUT_FACTOR, 0.5);
    apply_setting("UPDATE_CHECK_ENABLED", parse_setting_text("UPDATE_CHECK_ENABLED", "off"));
    EXPECT_FALSE(UPDATE_CHECK_ENABLED);
    apply_setting("UPDATE_ALLOWED_HOSTS",
                  parse_setting_text("UPDATE_ALLOWED_HOSTS", "a.example, b.example"));
    EXPECT_EQ(UPDATE_ALLOWED_HOSTS, (TextList{"a.example", "b.example"}));

    EXPECT_THROW(parse_setting_text("MAX_VIDEO_DIMENSION", "6.5"), ValidationError);
    EXPECT_THROW(parse_setting_text("UPDATE_CHECK_ENABLED", "maybe"), ValidationError);
    // apply_setting checks the type again: a real value for an integer setting is refused, not
    // rounded. The last line of the test shows that the earlier 64 survived.
    EXPECT_THROW(apply_setting("MAX_VIDEO_DIMENSION", SettingValue{2.5}), ValidationError);
    EXPECT_THROW(get_setting("NOPE"), ValidationError);
    EXPECT_EQ(MAX_VIDEO_DIMENSION, 64);
}

// Take care when adding rows with escapes: a \x escape swallows all hex digits that follow it. The
// rows here go on with N, n or o, which are not hex digits.
TEST(SettingsByName, FlagsAreReadInAnyAsciiCaseAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<bool> expected;  // nothing: refused
    };
    // Bytes above 127 are negative chars: they must be refused, never case-folded.
    const std::vector<Case> cases = {
        {"on", true},      {" YES ", true}, {"True", true},         {"1", true},
        {"Off", false},    {"NO", false},   {"false", false},       {"0", false},
        {"\xC3\x96N", {}}, {"o\xFFn", {}},  {"\xE2\x80\x8Bon", {}}, {"", {}},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(parse_setting_text("UPDATE_CHECK_ENABLED", c.text), SettingValue{*c.expected})
                << c.text;
        } else {
            // The message is compared as well, so a refusal for some other reason doesn't pass.
            EXPECT_EQ(test::error_message<ValidationError>(
                          [&] { parse_setting_text("UPDATE_CHECK_ENABLED", c.text); }),
                      "UPDATE_CHECK_ENABLED must be on or off")
                << c.text;
        }
    }
}

}  // namespace
}  // namespace elvora::config
