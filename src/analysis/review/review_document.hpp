// The review document "{base}_elvora_review.json": the one file that joins analysis and
// mixing. It sits in the user's folder and anyone may edit it, so every reader checks its
// size, its required keys and the type and range of every field it computes with.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/media_tools.hpp"

namespace elvora::orchestrator {

using Json = nlohmann::ordered_json;

// A skipped-frame record: {"timestamp_ms", "reason"}.
Json skipped_frame_record(std::int64_t timestamp_ms, const std::string& reason);

// An entry's text field, or "" when absent or not text; its integer field, or 0 when absent or
// not a number (a fractional number is truncated).
std::string entry_text(const Json& entry, const char* key);
std::int64_t entry_integer(const Json& entry, const char* key);
// The integer field, or the fallback when the entry has no number there.
std::int64_t entry_integer_or(const Json& entry, const char* key, std::int64_t fallback);
// A true/false field; false when absent or not a boolean.
bool entry_flag(const Json& entry, const char* key);

// The keys every review document starts with: input, duration, video facts, mode and model.
Json review_header(const std::string& input_path, const media_tools::VideoInfo& info,
                   const std::string& mode, const std::string& model);

// "{base}_elvora_review.json", base being the input's file name without its last extension.
std::string review_file_name(const std::string& input_path);

// The run's start in UTC: ISO 8601 with a six-digit fraction (left out when zero) and "+00:00".
std::string processing_timestamp(std::chrono::system_clock::time_point when);

// The document's text: pure ASCII with \u escapes, two-space indentation.
std::string review_text(const Json& document);

// How deep a review document may nest. Elvora writes four levels; copies, writers and
// comparisons of a parsed document recurse once per level, so a document nested thousands deep
// would exhaust the stack long after the parser accepted it.
inline constexpr int MAX_REVIEW_NESTING = 64;

// Parses a review document's text in its key order. Text that is not JSON throws nlohmann's
// parse error (each reader words its own message); nesting deeper than MAX_REVIEW_NESTING is
// refused with a ValidationError, the same words for every reader.
Json parse_review_text(const std::string& text);

// Refuses (ValidationError) a file larger than MAX_REVIEW_FILE_SIZE_BYTES; a file that cannot
// be examined fails with the file system's error (FileSystemError).
void _check_review_file_size(const std::filesystem::path& path);

// The text of a review file, the one way every reader reads it: a path that is not a regular
// file (a folder, a pipe, a device) is refused with InputError before it is opened, an
// oversized one as above, an unreadable one with FileSystemError naming it.
std::string read_review_file_text(const std::filesystem::path& path);

// What is wrong with text that is not JSON, in words: "parse error at line 2, column 1: …"
// without the library's error code.
std::string json_problem(const std::exception& error);

// Checks types and bounds of a parsed document whose required keys are present.
void _validate_review_types(const Json& document);

// The required keys that are missing, written as ['mode', 'input_duration_ms'].
std::string missing_required_keys(const Json& document);

// The document a mix or an edit works from, in its key order: refused when oversized or not a
// JSON object (ValidationError), when a required key is missing (InputError "Review JSON is
// missing required keys: [...]"), or when a value has the wrong type or is out of bounds.
Json load_review_document(const std::filesystem::path& path);

// Loads and checks a saved review document (ValidationError with the reason otherwise).
Json read_review_document(const std::filesystem::path& path);

// The video a review was made from: its "input_file", which when relative is read from the
// review's own folder (a project folder moved with its video keeps working), never from the
// working folder of whoever mixes it.
std::filesystem::path review_input_path(const std::filesystem::path& review_path,
                                        const std::string& input_file);

// That video, refused before any work when it is missing (NotFoundError) or not a file
// (InputError); both name the path that was tried.
std::filesystem::path checked_review_input(const std::filesystem::path& review_path,
                                           const std::string& input_file);

// Where this review's frame images are: the recorded "frames_dir" only when its parent is one
// of Elvora's own workspaces, otherwise "frames" beside the review.
std::filesystem::path frames_root_for_review(
    const std::filesystem::path& review_path,
    const std::optional<std::string>& recorded_frames_dir = std::nullopt);

}  // namespace elvora::orchestrator
