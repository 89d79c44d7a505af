// The one client of Google's Gemini vision model: the category prompt, the parsing of its
// answers, the spacing of calls across threads, and plain words for the service's errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::vision {

// The model's answer for one frame.
struct VisionResult {
    std::int64_t timestamp_ms = 0;
    bool has_content = false;
    std::optional<std::string> description;
    std::string category;
    std::optional<std::string> skip_reason;
    bool api_call_made = true;
    std::optional<std::string> footer;
    std::vector<std::string> names;
};

nlohmann::ordered_json to_json(const VisionResult& result);

// "SLIDE", "GRAPHIC", "LOWER_THIRD", "VOTE", "WIDE_SHOT", "TITLE_CARD", "OTHER", "SPEAKER".
extern const std::vector<std::string> CATEGORIES;

// The category prompt; the transcript block is added only for a non-empty excerpt.
std::string _build_prompt(const std::string& mode, std::optional<int> max_words,
                          const std::string& transcript_excerpt);

struct ParsedResponse {
    std::string category;
    std::string description;
    std::optional<std::string> footer;
    std::vector<std::string> names;
};

// Reads an answer: a category line, the description, and FOOTER/NAMES lines anywhere. An answer
// that does not follow the format becomes an "OTHER" description of all of it.
ParsedResponse _parse_category_response(const std::string& answer);

// The generation configuration to send for this model (the thinking level, only for models
// whose name starts with "gemini-3"), or nothing.
std::optional<nlohmann::json> _generation_config(const std::string& model);

// A plain message for a service error, matched on its lower-cased text.
std::string explain_api_error(const std::string& error_text, const std::string& model_name);

// Returns when the caller may send its request: calls start at least GEMINI_API_DELAY_SECONDS
// apart across every thread of the process (the lock is held while waiting).
void _rate_limit();

}  // namespace elvora::vision
