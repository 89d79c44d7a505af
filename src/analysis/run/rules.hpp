// The description rules: from the model's per-frame answers to a short list of descriptions
// worth speaking. Repeats are dropped by category, a fuller version of a slide takes over its
// earlier state, each entry gets its standard text (whole, queued for shortening, or a short
// screen-change announcement), nearby shots of one category are merged, camera scenes are
// capped, and each slide footer is read once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/run/heard_names.hpp"
#include "analysis/soundtrack/silence.hpp"
#include "analysis/soundtrack/transcript.hpp"
#include "analysis/describers/vision.hpp"
#include "core/progress.hpp"

namespace elvora::orchestrator {

using Json = nlohmann::ordered_json;

extern const std::set<std::string> CONTENT_CATEGORIES;

// Ratcliff/Obershelp similarity of the lower-cased texts, 0.0 to 1.0.
double _text_similarity(const std::string& a, const std::string& b);

// Content words: lower-cased, trailing ".,;:!?" removed, stop words and words of 2 characters
// or fewer left out; with normalise, speaker synonyms replaced by their canonical word.
std::set<std::string> _extract_tokens(const std::string& text, bool normalise = false);

// What tells one speaker shot from another: the normalised content words without the generic
// person/room words.
std::set<std::string> _get_speaker_details(const std::string& text);

bool _speaker_is_redundant(const std::string& text,
                           const std::vector<std::set<std::string>>& earlier_details);
bool _is_new_speaker(const std::string& text, const std::string& last_speaker_text);
bool _is_incremental_update(const std::string& new_text, const std::string& old_text);

// (pause − TTS_BUFFER_MS) ÷ 1000 × (TTS_WPM_ESTIMATE ÷ 60), truncated.
std::int64_t word_budget(std::int64_t pause_ms);

// Whether the category is a change of screen that can be announced ("New slide." and the like).
bool is_screen_change(const std::string& category);

// "New slide." and the like, with the description's first sentence when both fit the budget.
std::string _screen_change_text(const std::string& category, const std::string& description,
                                std::int64_t budget);

// Page numbering inside footer text ("page 3", "Slide 5 of 20", a bare "3/12") replaced by a
// space; any Unicode white space counts as white space.
std::string remove_page_numbers(const std::string& text);
// "A | B • C · D" as "A, B, C, D": each separator with the white space around it (any Unicode
// white space) becomes ", ".
std::string join_footer_parts(const std::string& footer);
std::string _normalize_footer(const std::string& footer);
bool _footer_already_read(const std::string& footer, const std::vector<std::string>& read_forms);

// Adds each distinct footer to the first entry (by time) that carries it; removes every
// entry's temporary "footer". Returns the number of footers read.
int _read_footers_once(std::vector<Json>& entries);

// Deletes one frame image (the run proves it is its own before deleting).
using DeleteImage = std::function<void(const std::string& frame_path)>;

// Merges shots of one non-content category that follow within CONSOLIDATION_WINDOW_SECONDS.
std::vector<Json> _consolidate(const std::vector<Json>& entries, std::vector<Json>& skipped,
                               const DeleteImage& delete_image = nullptr);

// Keeps at most SCENE_DEDUP_MAX camera-scene descriptions, and none that repeats the details
// of an earlier one.
std::vector<Json> apply_scene_budget(const std::vector<Json>& entries, std::vector<Json>& skipped,
                                     const DeleteImage& delete_image = nullptr);

// The pause within ±window of target (at least min_length long) whose centre is nearest.
std::optional<silence::SilentGap> _find_nearest_breath_pause(
    const std::vector<silence::SilentGap>& gaps, std::int64_t target_ms,
    std::int64_t window_ms = 30000, std::int64_t min_length_ms = 200);

// A frame the model described (with content), with the pause and modes pause matching chose.
struct DescribedFrame {
    std::int64_t timestamp_ms = 0;
    std::string frame_path;
    silence::SilentGap gap;
    std::vector<std::string> modes;
    vision::VisionResult result;
};

struct RuleContext {
    std::string mode;  // the run's: "standard", "extended" or "both"
    std::set<std::int64_t> announcement_eligible;
    heard_names::Roster roster;
    std::vector<std::string> roster_words;
    std::optional<transcript::Segments> transcript;
    DeleteImage delete_image;
    CancelCheck cancel;  // asked before each frame
};

// An entry whose extended text is too long for its pause: the shortening pass rewrites it.
struct ShortenRequest {
    std::size_t entry_index = 0;
    std::string extended_text;
    std::int64_t word_budget = 0;
};

struct RulePassResult {
    std::vector<Json> entries;  // each with a temporary "footer"
    std::vector<ShortenRequest> shorten_queue;
    bool cancelled = false;
};

// The per-frame rule pass over frames in time order; dropped frames get skipped-frame records
// appended to skipped and their images deleted.
RulePassResult apply_frame_rules(const std::vector<DescribedFrame>& frames,
                                 const RuleContext& context, std::vector<Json>& skipped);

}  // namespace elvora::orchestrator
