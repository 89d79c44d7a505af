/*
 * Gives access by name to the settings variables the header declares, and holds the rules for
 * those a user may edit. A registry made from the ELVORA_SETTINGS list ties each name to the
 * address of its variable and to its default; reading, writing, parsing and restoring all look
 * names up there. Saved preferences pass through check_setting and then apply_setting, which tests
 * a value's type but not its range. The variables are shared by the whole process and are read and
 * written here without a lock.
 */
#include "core/config.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace elvora::config {

namespace {

using Slot = std::variant<std::int64_t*, double*, bool*, Text*, TextList*>;

// One row of the registry. The pointer type held in slot also tells the setting's kind, which
// parse_setting_text and apply_setting rely on.
struct SettingEntry {
    std::string_view name;
    Slot slot;
    SettingValue built_in;
};

// Built on the first call and kept for the rest of the process. The defaults come from the list's
// expressions and not from the variables, so they are right even if a setting changed before that
// call.
const std::vector<SettingEntry>& registry() {
// X(bool, INTRO_ENABLED, false) becomes the name "INTRO_ENABLED", the address of that variable and
// bool(false). The conversion to type picks the variant's alternative: without it the plain 3 of
// FRAME_INTERVAL_SECONDS would not be held as a double.
#define ELVORA_SETTING_ENTRY(type, name, default_value) \
    SettingEntry{#name, Slot{&name}, SettingValue{type(default_value)}},
    static const std::vector<SettingEntry> entries = {ELVORA_SETTINGS(ELVORA_SETTING_ENTRY)};
#undef ELVORA_SETTING_ENTRY
    return entries;
}

// Searches by exact, case-sensitive name. An unknown name throws, so callers need no test of their
// own, and the reference stays good because the registry is static.
const SettingEntry& entry_for(std::string_view name) {
    const auto& entries = registry();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const SettingEntry& e) { return e.name == name; });
    if (it == entries.end())
        throw ValidationError(fmt::format("Unknown setting {}", name));
    return *it;
}

// The noreturn mark lets check_setting end in a refusal without a return statement.
[[noreturn]] void refuse(std::string_view message) {
    throw ValidationError(std::string(message));
}

// Accepts a JSON number or numeric text and tests it against both bounds, which are themselves
// allowed. The result has the type of the rule's kind, because apply_setting converts nothing: the
// JSON integer -30 for SILENCE_NOISE_DB comes back as the double -30.0.
SettingValue check_numeric(const NumericSetting& rule, const nlohmann::json& raw) {
    // A boolean would convert to 0 or 1, but it is never a number the user meant.
    double value = 0;
    if (raw.is_boolean())
        refuse(rule.message);
    if (rule.kind == NumberKind::Integer) {
        std::int64_t whole = 0;
        if (raw.is_number_integer()) {
            whole = raw.get<std::int64_t>();
        } else if (raw.is_number_float()) {
            double real = raw.get<double>();
            // Casting a double beyond the range of std::int64_t is undefined, so values near its
            // limit of about 9.22e18 are refused before the cast, as are NaN and infinity.
            if (!std::isfinite(real) || std::fabs(real) >= 9.2e18)
                refuse(rule.message);
            // The fraction is cut off before the range test, so 10000.9 passes as 10000 where the
            // highest value is 10000.
            whole = static_cast<std::int64_t>(std::trunc(real));
        } else if (raw.is_string()) {
            auto parsed = parse_integer_text(raw.get<std::string>());
            if (!parsed)
                refuse(rule.message);
            whole = *parsed;
        } else {
            refuse(rule.message);
        }
        value = static_cast<double>(whole);
        if (value < rule.lowest || value > rule.highest)
            refuse(rule.message);
        return whole;
    }
    if (raw.is_number()) {
        value = raw.get<double>();
    } else if (raw.is_string()) {
        auto parsed = parse_real_text(raw.get<std::string>());
        if (!parsed)
            refuse(rule.message);
        value = *parsed;
    } else {
        refuse(rule.message);
    }
    // NaN compares false with both bounds, so the range test alone would let it through.
    if (!std::isfinite(value))
        refuse(rule.message);
    if (value < rule.lowest || value > rule.highest)
        refuse(rule.message);
    return value;
}

// Compares ASCII ranges directly, so the locale has no influence and the bytes of multi-byte UTF-8
// characters fail.
bool is_model_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '/' || c == '-';
}

SettingValue check_text(const TextSetting& rule, const nlohmann::json& raw) {
    if (!raw.is_string())
        refuse(fmt::format("{} is too long", rule.key));
    const auto& text = raw.get_ref<const std::string&>();
    // The length is measured before trimming, so blanks around the text count towards the limit.
    if (utf8_length(text) > rule.max_length)
        refuse(fmt::format("{} is too long", rule.key));
    std::string trimmed = strip(text);
    if (rule.key == "GEMINI_MODEL") {
        if (trimmed.empty() || !std::all_of(trimmed.begin(), trimmed.end(), is_model_name_char)) {
            refuse("Gemini model name cannot be empty or contain spaces");
        }
    }
    if (rule.key == "DESCRIBER" && trimmed != "gemini" && trimmed != "local")
        refuse("Describer must be gemini or local");
    if (rule.key == "TTS_VOICE" && trimmed.empty())
        refuse("Choose a voice");
    // INTRO_DESCRIPTION and OUTRO_DESCRIPTION have no rule beyond the length, so an empty text is
    // accepted for them.
    return trimmed;
}

std::vector<std::string_view> all_user_keys() {
    std::vector<std::string_view> keys;
    for (const auto& rule : NUMERIC_SETTINGS)
        keys.push_back(rule.key);
    for (const auto& key : BOOL_SETTINGS)
        keys.push_back(key);
    for (const auto& rule : TEXT_SETTINGS)
        keys.push_back(rule.key);
    return keys;
}

// Variants are equal only if they hold the same type and the same value: the integer 3 and the
// double 3.0 differ. Doubles are compared exactly.
bool same_value(const SettingValue& a, const SettingValue& b) {
    return a == b;
}

nlohmann::json to_json(const SettingValue& value) {
    return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

}  // namespace

// ---- By name ----------------------------------------------------------------------------

SettingValue get_setting(std::string_view name) {
    // Returns a copy, so a later apply_setting does not alter what the caller holds.
    return std::visit([](auto* ptr) { return SettingValue{*ptr}; }, entry_for(name).slot);
}

void apply_setting(std::string_view name, const SettingValue& value) {
    const auto& entry = entry_for(name);
    std::visit(
        [&](auto* ptr) {
            using T = std::remove_pointer_t<decltype(ptr)>;
            // T is the type of the setting's own variable, and an std::int64_t offered for a
            // double setting is refused. The test precedes the write, so a refused value leaves
            // the setting as it was.
            if (!std::holds_alternative<T>(value)) {
                throw ValidationError(fmt::format("{} cannot hold a value of that kind", name));
            }
            *ptr = std::get<T>(value);
        },
        entry.slot);
}

std::vector<std::string_view> all_setting_names() {
    std::vector<std::string_view> names;
    for (const auto& entry : registry())
        names.push_back(entry.name);
    return names;
}

// Applies no range, even for a user-editable key; those limits are enforced by check_setting.
SettingValue parse_setting_text(std::string_view name, std::string_view text) {
    const auto& entry = entry_for(name);
    auto bad = [&](std::string_view what) -> ValidationError {
        return ValidationError(fmt::format("{} must be {}", name, what));
    };
    if (std::holds_alternative<std::int64_t*>(entry.slot)) {
        auto value = parse_integer_text(text);
        if (!value)
            throw bad("a whole number");
        return *value;
    }
    if (std::holds_alternative<double*>(entry.slot)) {
        auto value = parse_real_text(text);
        if (!value || !std::isfinite(*value))
            throw bad("a number");
        return *value;
    }
    if (std::holds_alternative<bool*>(entry.slot)) {
        const std::string word = ascii_lower(strip(text));
        if (word == "on" || word == "true" || word == "yes" || word == "1")
            return true;
        if (word == "off" || word == "false" || word == "no" || word == "0")
            return false;
        throw bad("on or off");
    }
    // Plain text is kept as given, blanks included, whereas check_text trims it.
    if (std::holds_alternative<Text*>(entry.slot))
        return std::string(text);
    TextList items;
    std::string_view rest = text;
    // rest is the part still to be read. "a,,b" gives "a" and "b"; for the last item comma is
    // npos, and substr then takes all that is left.
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string item = strip(rest.substr(0, comma));
        if (!item.empty())
            items.push_back(item);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

std::string format_setting(const SettingValue& value) {
    struct Formatter {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return format_shortest(v); }
        std::string operator()(bool v) const { return v ? "on" : "off"; }
        std::string operator()(const Text& v) const { return v; }
        // The comma without a blank is the separator parse_setting_text splits at, so a list of
        // plain items can be read back.
        std::string operator()(const TextList& v) const {
            return fmt::format("{}", fmt::join(v, ","));
        }
    };
    return std::visit(Formatter{}, value);
}

// ---- User-editable settings -------------------------------------------------------------

const std::vector<NumericSetting> NUMERIC_SETTINGS = {
    {"SILENCE_NOISE_DB", NumberKind::Real, -100, 0,
     "Silence noise threshold must be between -100 and 0 dB"},
    {"STANDARD_MIN_GAP_MS", NumberKind::Integer, 500, 10000, "Standard gap must be 500–10000 ms"},
    {"EXTENDED_MIN_GAP_MS", NumberKind::Integer, 100, 5000, "Extended gap must be 100–5000 ms"},
    {"TTS_WPM_ESTIMATE", NumberKind::Integer, 50, 300, "WPM estimate must be 50–300"},
    {"GEMINI_API_DELAY_SECONDS", NumberKind::Real, 0.0, 5.0, "API delay must be 0–5 seconds"},
    {"FRAME_INTERVAL_SECONDS", NumberKind::Real, 0.5, 30, "Frame interval must be 0.5–30 seconds"},
    {"FRAME_INTERVAL_LONG_VIDEO_SECONDS", NumberKind::Real, 0.5, 30,
     "Long video frame interval must be 0.5–30 seconds"},
    {"HASH_DISTANCE_THRESHOLD", NumberKind::Integer, 1, 20, "Hash threshold must be 1–20"},
    {"HASH_DEDUP_TIME_WINDOW_SECONDS", NumberKind::Integer, 3, 60,
     "Hash dedup window must be 3–60 seconds"},
    {"TEXT_SIMILARITY_THRESHOLD", NumberKind::Real, 0.1, 1.0, "Text similarity must be 0.1–1.0"},
    {"LOWER_THIRD_MIN_GAP_MS", NumberKind::Integer, 0, 60000,
     "Lower third min gap must be 0–60000 ms"},
    {"LOWER_THIRD_SUPPRESS_SECONDS", NumberKind::Integer, 0, 7200,
     "Lower third suppress must be 0–7200 seconds"},
    {"CONSOLIDATION_WINDOW_SECONDS", NumberKind::Real, 0, 60,
     "Consolidation window must be 0–60 seconds"},
    {"SPEAKER_SUPPRESS_SECONDS", NumberKind::Integer, 10, 600,
     "Speaker suppress must be 10–600 seconds"},
    {"SPEAKER_MAX_DESCRIPTIONS", NumberKind::Integer, 1, 100,
     "Max speaker descriptions must be 1–100"},
    {"UNKNOWN_THIN_INTERVAL_SECONDS", NumberKind::Integer, 5, 300,
     "Unknown frame interval must be 5–300 seconds"},
    {"SCENE_DEDUP_MAX", NumberKind::Integer, 1, 100, "Max scene descriptions must be 1–100"},
    {"INTRO_DURATION_SECONDS", NumberKind::Real, 0, 300, "Intro duration must be 0–300 seconds"},
    {"OUTRO_DURATION_SECONDS", NumberKind::Real, 0, 300, "Outro duration must be 0–300 seconds"},
};

const std::vector<std::string_view> BOOL_SETTINGS = {"INTRO_ENABLED", "OUTRO_ENABLED",
                                                     "TRANSCRIPT_ENABLED", "KEEP_ORIGINAL_AUDIO"};

// Each key must name a Text setting in ELVORA_SETTINGS, just as each key of BOOL_SETTINGS must
// name a bool. SETTING_DEFAULTS looks them up through entry_for, which throws on an unknown name.
const std::vector<TextSetting> TEXT_SETTINGS = {
    {"TTS_VOICE", 100},
    {"GEMINI_MODEL", 80},
    {"INTRO_DESCRIPTION", 500},
    {"OUTRO_DESCRIPTION", 500},
    {"DESCRIBER", 20},
};

// Has to stay below the three tables: objects in one source file are initialized from top to
// bottom, and all_user_keys reads those vectors.
const std::vector<std::string_view> ALL_SETTINGS = all_user_keys();

// Filled on the first call from the registry's defaults, not from the current values, so it may be
// called after settings have changed.
const std::vector<std::pair<std::string_view, SettingValue>>& SETTING_DEFAULTS() {
    static const auto defaults = [] {
        std::vector<std::pair<std::string_view, SettingValue>> values;
        for (auto key : ALL_SETTINGS)
            values.emplace_back(key, entry_for(key).built_in);
        return values;
    }();
    return defaults;
}

// Also gives UPDATE_ALLOWED_HOSTS its initial value during static initialization, so it must not
// come to depend on globals that may not be initialized yet.
std::vector<std::string> split_list_text(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        // min turns npos into the text's size, which closes the last item. For "a,b" the items
        // start at 0 and 2; start then becomes 4, past the size of 3, and the loop ends.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string item = strip(text.substr(start, comma - start));
        if (!item.empty())
            items.push_back(std::move(item));
        start = comma + 1;
    }
    return items;
}

// apply_setting does not ask this itself. apply_set_options does so before it stores a value, and
// saved preferences cannot reach these names because none is in ALL_SETTINGS.
bool is_built_in_trust_anchor(std::string_view key) {
    return key == "UPDATE_PUBLIC_KEY" || key == "UPDATE_CHECK_URL" ||
           key == "UPDATE_ALLOWED_HOSTS" || key == "UPDATE_EXPECTED_TEAM_ID";
}

bool is_user_editable(std::string_view key) {
    return std::find(ALL_SETTINGS.begin(), ALL_SETTINGS.end(), key) != ALL_SETTINGS.end();
}

SettingValue check_setting(std::string_view key, const nlohmann::json& raw) {
    for (const auto& rule : NUMERIC_SETTINGS) {
        if (rule.key == key)
            return check_numeric(rule, raw);
    }
    // Only a JSON boolean passes; the string "true" and the number 1 are refused, so words must be
    // parsed beforehand.
    if (std::find(BOOL_SETTINGS.begin(), BOOL_SETTINGS.end(), key) != BOOL_SETTINGS.end()) {
        if (!raw.is_boolean())
            refuse(fmt::format("{} must be on or off", key));
        return raw.get<bool>();
    }
    for (const auto& rule : TEXT_SETTINGS) {
        if (rule.key == key)
            return check_text(rule, raw);
    }
    refuse(fmt::format("Unknown setting {}", key));
}

void apply_saved_settings(const nlohmann::json& prefs) {
    if (!prefs.is_object())
        return;
    // This flag is not a user-editable key and sits beside the settings object, so it is read
    // separately and applied even when that object is absent.
    auto sounds = prefs.find("accessibility_sounds");
    if (sounds != prefs.end() && sounds->is_boolean())
        ACCESSIBILITY_SOUNDS = sounds->get<bool>();
    auto saved = prefs.find("settings");
    if (saved == prefs.end() || !saved->is_object())
        return;
    for (const auto& [key, raw] : saved->items()) {
        // Keeps the preferences from setting anything outside the editable list, such as
        // GEMINI_BASE_URL.
        if (!is_user_editable(key))
            continue;
        try {
            apply_setting(key, check_setting(key, raw));
        } catch (const ValidationError&) {
            // A saved value that no longer passes keeps the built-in default, without a word.
        }
    }
}

// Settings equal to their defaults are left out, so a default that changes later takes effect for
// users who had not chosen another value.
nlohmann::json settings_differing_from_defaults() {
    nlohmann::json differing = nlohmann::json::object();
    for (const auto& [key, built_in] : SETTING_DEFAULTS()) {
        SettingValue current = get_setting(key);
        if (!same_value(current, built_in))
            differing[std::string(key)] = to_json(current);
    }
    return differing;
}

// The defaults skip check_setting, since the registry already holds them in the type apply_setting
// requires.
void restore_defaults() {
    for (const auto& [key, built_in] : SETTING_DEFAULTS())
        apply_setting(key, built_in);
}

}  // namespace elvora::config
