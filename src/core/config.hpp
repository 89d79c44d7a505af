// Every tunable value of Elvora, with its built-in default. Code reads a setting by name at
// the moment it needs it, so a value applied before a run starts governs that whole run.
//
// Settings are written only on the interface thread (or at start-up), never while a run is
// going, and are read by run threads without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::config {

using Text = std::string;
using TextList = std::vector<std::string>;

// The publisher's trust anchors for updates are built in (CMake options ELVORA_UPDATE_…) and
// cannot be changed while the program runs. Until the publisher sets them, the update host is a
// ".invalid" domain (nothing is ever fetched from it), the team is a placeholder and the key is
// 32 zero bytes, which no signature verifies against.
#ifndef ELVORA_UPDATE_CHECK_URL
#define ELVORA_UPDATE_CHECK_URL \
    "https://updates.not-configured.invalid/elvora/updates/latest.json"
#endif
#ifndef ELVORA_UPDATE_ALLOWED_HOSTS  // comma-separated
#define ELVORA_UPDATE_ALLOWED_HOSTS \
    "updates.not-configured.invalid,downloads.updates.not-configured.invalid"
#endif
#ifndef ELVORA_UPDATE_EXPECTED_TEAM_ID
#define ELVORA_UPDATE_EXPECTED_TEAM_ID "NOTCONFIGD"
#endif
#ifndef ELVORA_UPDATE_PUBLIC_KEY
#define ELVORA_UPDATE_PUBLIC_KEY "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
#endif

// The items of a comma-separated list, blanks around them removed, empty ones dropped.
std::vector<std::string> split_list_text(std::string_view text);

// X(type, NAME, default): the one list of all 77 settings.
#define ELVORA_SETTINGS(X)                                                                       \
    /* Application and updates */                                                                \
    X(Text, APP_VERSION, "0.3.20")                                                               \
    X(bool, ACCESSIBILITY_SOUNDS, true)                                                          \
    X(Text, UPDATE_CHECK_URL, ELVORA_UPDATE_CHECK_URL)                                           \
    X(bool, UPDATE_CHECK_ENABLED, true)                                                          \
    X(TextList, UPDATE_ALLOWED_HOSTS, split_list_text(ELVORA_UPDATE_ALLOWED_HOSTS))              \
    X(std::int64_t, UPDATE_MAX_SIZE_BYTES, 2147483648LL)                                         \
    X(Text, UPDATE_EXPECTED_TEAM_ID, ELVORA_UPDATE_EXPECTED_TEAM_ID)                             \
    X(Text, UPDATE_PUBLIC_KEY, ELVORA_UPDATE_PUBLIC_KEY)                                         \
    /* Input ceilings and process time-outs */                                                   \
    X(std::int64_t, MAX_INPUT_SIZE_GB, 50)                                                       \
    X(std::int64_t, MAX_INPUT_DURATION_HOURS, 12)                                                \
    X(std::int64_t, MAX_VIDEO_DIMENSION, 16384)                                                  \
    X(std::int64_t, FFPROBE_TIMEOUT_SECONDS, 120)                                                \
    X(std::int64_t, FFMPEG_TIMEOUT_BASE_SECONDS, 600)                                            \
    X(double, FFMPEG_TIMEOUT_FACTOR, 2.0)                                                        \
    /* Review document ceilings */                                                               \
    X(std::int64_t, MAX_REVIEW_FILE_SIZE_BYTES, 104857600)                                       \
    X(std::int64_t, MAX_REVIEW_DESCRIPTIONS, 10000)                                              \
    X(std::int64_t, MAX_REVIEW_TEXT_LENGTH, 20000)                                               \
    X(std::int64_t, REVIEW_DURATION_TOLERANCE_MS, 5000)                                          \
    /* Frames, deduplication and thinning */                                                     \
    X(double, FRAME_INTERVAL_SECONDS, 3)                                                         \
    X(double, FRAME_INTERVAL_LONG_VIDEO_SECONDS, 5)                                              \
    X(std::int64_t, LONG_VIDEO_THRESHOLD_MS, 3600000)                                            \
    X(std::int64_t, FRAME_MAX_WIDTH, 1280)                                                       \
    X(std::int64_t, HASH_DISTANCE_THRESHOLD, 4)                                                  \
    X(std::int64_t, HASH_DEDUP_TIME_WINDOW_SECONDS, 10)                                          \
    X(std::int64_t, SCENE_THIN_INTERVAL_SECONDS, 15)                                             \
    X(std::int64_t, TRACKING_THIN_INTERVAL_SECONDS, 300)                                         \
    X(std::int64_t, UNKNOWN_THIN_INTERVAL_SECONDS, 15)                                           \
    X(std::int64_t, TRACKING_HASH_THRESHOLD, 20)                                                 \
    /* Description rules */                                                                      \
    X(double, TEXT_SIMILARITY_THRESHOLD, 0.8)                                                    \
    X(double, CONSOLIDATION_WINDOW_SECONDS, 4)                                                   \
    X(std::int64_t, LOWER_THIRD_MIN_GAP_MS, 5000)                                                \
    X(std::int64_t, LOWER_THIRD_SUPPRESS_SECONDS, 600)                                           \
    X(std::int64_t, SPEAKER_SUPPRESS_SECONDS, 90)                                                \
    X(std::int64_t, SPEAKER_MAX_DESCRIPTIONS, 8)                                                 \
    X(std::int64_t, SCENE_DEDUP_MAX, 20)                                                         \
    /* Pauses and placement */                                                                   \
    X(std::int64_t, STANDARD_MIN_GAP_MS, 2000)                                                   \
    X(std::int64_t, EXTENDED_MIN_GAP_MS, 400)                                                    \
    X(std::int64_t, NEW_SLIDE_MIN_GAP_MS, 1100)                                                  \
    X(std::int64_t, SHORT_WINDOW_BEFORE_MS, 3000)                                                \
    X(std::int64_t, SHORT_WINDOW_AFTER_MS, 3000)                                                 \
    X(std::int64_t, MEDIUM_WINDOW_BEFORE_MS, 3000)                                               \
    X(std::int64_t, MEDIUM_WINDOW_AFTER_MS, 10000)                                               \
    X(std::int64_t, LONG_WINDOW_BEFORE_MS, 3000)                                                 \
    X(std::int64_t, LONG_WINDOW_AFTER_MS, 20000)                                                 \
    X(std::int64_t, PLACEMENT_BUFFER_MS, 300)                                                    \
    X(double, SILENCE_NOISE_DB, -30)                                                             \
    X(double, SILENCE_MIN_DURATION_S, 0.4)                                                       \
    /* Speech */                                                                                 \
    X(Text, TTS_VOICE, "Samantha")                                                               \
    X(std::int64_t, TTS_SAMPLE_RATE, 48000)                                                      \
    X(std::int64_t, TTS_BUFFER_MS, 200)                                                          \
    X(std::int64_t, TTS_WPM_ESTIMATE, 140)                                                       \
    /* Who describes the frames: "gemini" (the vision service) or "local" (this computer) */     \
    X(Text, DESCRIBER, "gemini")                                                                 \
    /* Vision service and cost estimate */                                                       \
    X(Text, GEMINI_MODEL, "gemini-3.6-flash")                                                    \
    /* Where the Gemini REST API is reached: https, or http to this machine only. */             \
    X(Text, GEMINI_BASE_URL, "https://generativelanguage.googleapis.com")                        \
    X(double, GEMINI_PRICE_INPUT_PER_M, 0.75)                                                    \
    X(double, GEMINI_PRICE_OUTPUT_PER_M, 3.75)                                                   \
    X(Text, GEMINI_THINKING_LEVEL, "low")                                                        \
    X(double, GEMINI_API_DELAY_SECONDS, 0.5)                                                     \
    X(std::int64_t, GEMINI_MAX_RETRIES, 3)                                                       \
    X(std::int64_t, GEMINI_CONCURRENCY, 4)                                                       \
    X(std::int64_t, GEMINI_MAX_IMAGE_WIDTH, 1024)                                                \
    X(std::int64_t, GEMINI_TIMEOUT_SECONDS, 60)                                                  \
    X(std::int64_t, GEMINI_MAX_CONSECUTIVE_FAILURES, 10)                                         \
    X(std::int64_t, EST_INPUT_TOKENS_PER_FRAME, 2250)                                            \
    X(std::int64_t, EST_OUTPUT_TOKENS_PER_FRAME, 190)                                            \
    X(double, COST_ESTIMATE_SAFETY_FACTOR, 2.0)                                                  \
    /* Transcript, opening and closing, output */                                                \
    X(bool, TRANSCRIPT_ENABLED, true)                                                            \
    X(std::int64_t, TRANSCRIPT_BEFORE_SECONDS, 20)                                               \
    X(std::int64_t, TRANSCRIPT_AFTER_SECONDS, 10)                                                \
    X(double, INTRO_DURATION_SECONDS, 0)                                                         \
    X(bool, INTRO_ENABLED, false)                                                                \
    X(Text, INTRO_DESCRIPTION, "Video Open")                                                     \
    X(double, OUTRO_DURATION_SECONDS, 0)                                                         \
    X(bool, OUTRO_ENABLED, false)                                                                \
    X(Text, OUTRO_DESCRIPTION, "Video Credits")                                                  \
    X(double, DESCRIPTION_VOLUME_RATIO, 0.9)                                                     \
    /* The standard video keeps the original soundtrack as its first audio track */              \
    X(bool, KEEP_ORIGINAL_AUDIO, false)                                                          \
    /* The extended video copies the input's coded picture where it runs on (off: encode all) */ \
    X(bool, EXTENDED_VIDEO_COPY_PICTURE, true)                                                   \
    X(std::int64_t, OUTPUT_DURATION_TOLERANCE_MS, 100)

#define ELVORA_DECLARE_SETTING(type, name, default_value) inline type name = default_value;
ELVORA_SETTINGS(ELVORA_DECLARE_SETTING)
#undef ELVORA_DECLARE_SETTING

// A setting's value of any of the five kinds.
using SettingValue = std::variant<std::int64_t, double, bool, Text, TextList>;

// The current value of a setting by name; a ValidationError "Unknown setting {name}" when
// there is no such setting.
SettingValue get_setting(std::string_view name);

// Replaces a setting's value for the rest of the process. The value must be of the setting's
// own kind (a ValidationError otherwise).
void apply_setting(std::string_view name, const SettingValue& value);

// Names of all settings, in the order of the list above.
std::vector<std::string_view> all_setting_names();

// Reads a setting from text by its kind: digits for integers, a decimal for reals,
// on/off/true/false/yes/no/1/0 for flags, comma-separated items for lists. Used for settings
// that are not user-editable and have no rules of their own.
SettingValue parse_setting_text(std::string_view name, std::string_view text);

std::string format_setting(const SettingValue& value);

// ---- User-editable settings -------------------------------------------------------------

enum class NumberKind { Integer, Real };

struct NumericSetting {
    std::string_view key;
    NumberKind kind;
    double lowest;
    double highest;
    std::string_view message;
};

struct TextSetting {
    std::string_view key;
    std::size_t max_length;
};

extern const std::vector<NumericSetting> NUMERIC_SETTINGS;
extern const std::vector<std::string_view> BOOL_SETTINGS;
extern const std::vector<TextSetting> TEXT_SETTINGS;
// Numeric, then flags, then texts: the 26 keys.
extern const std::vector<std::string_view> ALL_SETTINGS;

// The built-in value of each of the 26 keys, taken before any saved value is applied.
const std::vector<std::pair<std::string_view, SettingValue>>& SETTING_DEFAULTS();

bool is_user_editable(std::string_view key);

// The update trust anchors: built in, never changed by --set, the preferences or the panel.
bool is_built_in_trust_anchor(std::string_view key);

// Validates a raw value for a user-editable key and converts it to the setting's type. The raw
// value is what the settings panel or the preferences file gives: a JSON string, number or
// boolean. Throws ValidationError with the key's message; changes nothing.
SettingValue check_setting(std::string_view key, const nlohmann::json& raw);

// Applies the saved values of a parsed preferences object: `accessibility_sounds` when it is a
// boolean, and each member of `settings` that names a user-editable key and passes
// check_setting. Refused and unknown members are skipped silently, each judged alone.
void apply_saved_settings(const nlohmann::json& prefs);

// The accepted user-editable values that differ from their defaults, as the `settings` object
// of the preferences file (empty when none differ).
nlohmann::json settings_differing_from_defaults();

// Puts every user-editable setting back to its default; ACCESSIBILITY_SOUNDS is not touched.
void restore_defaults();

}  // namespace elvora::config
