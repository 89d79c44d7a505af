// The one client of Google's Gemini vision model: the category prompt, the parsing of its
// answers, the spacing of calls across threads, and plain words for the service's errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace elvora::gemini {
class Client;
}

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

// Creates the shared client from the key given, else the stored key (see keychain::key_for_run),
// against GEMINI_BASE_URL with a request time-out of GEMINI_TIMEOUT_SECONDS. A client made with
// the same key and address is kept. InputError when there is no key or the address is refused.
void configure_api(const std::optional<std::string>& key = std::nullopt);

// The shared client; InputError when configure_api has not run.
std::shared_ptr<const gemini::Client> get_client();

// Asks the service for the model (default GEMINI_MODEL) and returns its name; InputError with
// explain_api_error's message when the lookup fails.
std::string validate_model(const std::optional<std::string>& model = std::nullopt);

// Describes one frame: one rate-limited call, then up to GEMINI_MAX_RETRIES attempts with waits
// of 2 s, 4 s, ... between them, each abandoned after GEMINI_TIMEOUT_SECONDS + 15 s. Throws
// RuntimeFailure after the last failed attempt.
VisionResult analyze_frame(const std::filesystem::path& frame_path, std::int64_t timestamp_ms,
                           const std::string& mode = "standard",
                           std::optional<int> max_words = std::nullopt,
                           const std::optional<std::string>& model = std::nullopt,
                           const std::string& transcript_excerpt = "");

// How analyze_frame waits between attempts and how long past the request time-out it waits
// for an attempt. Tests shorten both so that they do not sleep for real seconds.
struct RetryTiming {
    std::function<void(double seconds)> sleep;
    double deadline_margin_seconds = 15.0;
};
RetryTiming default_retry_timing();
void set_retry_timing(RetryTiming timing);

}  // namespace elvora::vision
