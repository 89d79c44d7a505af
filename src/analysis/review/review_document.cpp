/*
 * Reads review files from disk, checks them, and supplies the small readers and record builders
 * the rest of the review code uses. A file passes through stages that depend on each other: kind
 * and size, then parsing under a nesting limit, then the required keys, then types and ranges.
 * Each stage throws at its first finding, and later ones rely on what earlier ones established.
 * The path helpers resolve the video and the frames folder relative to where the review lies.
 */
#include "analysis/review/review_document.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "analysis/describers/local_describer.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "system/media_tools.hpp"
#include "system/safe_output.hpp"
#include "system/workspace.hpp"

namespace elvora::orchestrator {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The parser itself keeps its own stack, so the limit is checked as it goes, before anything
// recursive sees the document.
template <typename Document>
Document parse_with_nesting_limit(const std::string& text) {
    // The parser calls this at each event with the current depth, so the throw ends parsing as
    // soon as the limit is passed. Returning true keeps the value; the callback filters nothing
    // out.
    return Document::parse(text, [](int depth, typename Document::parse_event_t, Document&) {
        if (depth > MAX_REVIEW_NESTING) {
            throw ValidationError(fmt::format(
                "This review file nests more than {} levels deep, which Elvora never writes. "
                "Run the analysis again to get a new review file.",
                MAX_REVIEW_NESTING));
        }
        return true;
    });
}

// _validate_review_types looks these up with the const operator[], which in nlohmann's library
// requires the key to exist. The check against this list must therefore run before it.
const char* const kRequiredKeys[] = {"input_file", "descriptions", "mode", "input_duration_ms"};

[[noreturn]] void invalid(const std::string& message) {
    throw ValidationError(message);
}

// True for signed and unsigned integers, false for a number written with a fraction, even 5.0.
bool is_integer(const Json& value) {
    return value.is_number_integer();
}

// The integer value of a JSON integer, as a signed 64-bit number where it fits.
bool integer_within(const Json& value, std::int64_t lowest, std::int64_t highest) {
    // The parser stores non-negative integers as unsigned. Comparing them unsigned keeps
    // 18446744073709551615 from turning into -1 on conversion. This branch accepts values only
    // when lowest is 0 or less and needs a highest that is not negative; the calls in this file
    // pass 0 as lowest.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        return lowest <= 0 && v <= static_cast<std::uint64_t>(highest);
    }
    if (!value.is_number_integer())
        return false;
    auto v = value.get<std::int64_t>();
    return v >= lowest && v <= highest;
}

}  // namespace

std::string review_file_name(const std::string& input_path) {
    fs::path name = fs::path(input_path).filename();
    // Drops the last extension only: "film.final.mkv" gives "film.final_elvora_review.json".
    std::string base = name.has_extension() ? name.stem().string() : name.string();
    return base + "_elvora_review.json";
}

std::string processing_timestamp(std::chrono::system_clock::time_point when) {
    // Rounds down rather than towards zero, so the remainder is 0 to 999999 microseconds even for
    // times before 1970. A quarter second past gives ".250000"; an exact second gets no fraction.
    // The fixed "+00:00" is right because gmtime yields UTC.
    auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
    std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}",
                                   fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
    if (micros != 0)
        text += fmt::format(".{:06d}", micros);
    return text + "+00:00";
}

// Uses the two keys read_skipped looks for, so the record reads back with the same values.
Json skipped_frame_record(std::int64_t timestamp_ms, const std::string& reason) {
    Json record;
    record["timestamp_ms"] = timestamp_ms;
    record["reason"] = reason;
    return record;
}

std::string entry_text(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A fractional number is cut towards zero, so 1500.7 reads as 1500. Zero can thus mean a missing
// key, a value that is not a number, or a real 0; callers that must know test the key themselves.
std::int64_t entry_integer(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number())
        return 0;
    return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                                 : it->get<std::int64_t>();
}

// Unlike entry_integer, tells a stored 0 from no number at all: 0 is returned as 0, and the
// fallback applies when the key is missing or not numeric.
std::int64_t entry_integer_or(const Json& entry, const char* key, std::int64_t fallback) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number())
        return fallback;
    return entry_integer(entry, key);
}

// Only JSON true counts; 1 and "true" read as false.
bool entry_flag(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Fills three of the four required keys. The caller must add "descriptions" before the document
// can pass the checks on reading, as _write_partial_review does.
Json review_header(const std::string& input_path, const media_tools::VideoInfo& info,
                   const std::string& mode, const std::string& model) {
    Json document;
    document["input_file"] = input_path;
    document["input_duration_ms"] = info.duration_ms;
    document["video_info"] = Json{{"width", info.width},
                                  {"height", info.height},
                                  {"codec", info.codec},
                                  {"container", info.container},
                                  {"fps", info.fps}};
    document["mode"] = mode;
    document["gemini_model"] = model;
    // Derived from the model name, which stands under "gemini_model" for a local model as well.
    document["describer"] = local_describer::is_local_model(model) ? "local" : "gemini";
    return document;
}

std::string review_text(const Json& document) {
    return document.dump(2, ' ', true);
}

// Runs before the file is read, so an oversized one is refused without being loaded into memory. A
// missing file ends here as well, with the system's own message.
void _check_review_file_size(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        throw FileSystemError(fmt::format("Cannot read {}: {}", path.string(), ec.message()));
    }
    if (size > static_cast<std::uintmax_t>(config::MAX_REVIEW_FILE_SIZE_BYTES)) {
        invalid(
            fmt::format("Review JSON file is {} bytes, exceeding the {}-byte ceiling "
                        "(MAX_REVIEW_FILE_SIZE_BYTES in config).",
                        size, config::MAX_REVIEW_FILE_SIZE_BYTES));
    }
}

// Expects an object that has the required keys. Optional keys are checked when present, and a null
// counts as present and is refused. Keys such as "modes", "source" and "duck_audio" are not looked
// at; describe() reads a wrong type there as empty or false.
void _validate_review_types(const Json& document) {
    const std::int64_t max_duration = config::MAX_INPUT_DURATION_HOURS * 3600 * 1000;
    if (!document["input_file"].is_string())
        invalid("Review JSON: 'input_file' must be a string");
    const Json& mode = document["mode"];
    if (!mode.is_string() || (mode != "standard" && mode != "extended" && mode != "both")) {
        invalid("Review JSON: 'mode' must be standard, extended, or both");
    }
    const Json& duration = document["input_duration_ms"];
    if (!integer_within(duration, 0, max_duration)) {
        invalid(
            fmt::format("Review JSON: 'input_duration_ms' must be a non-negative integer no "
                        "greater than {} ({}h)",
                        max_duration, config::MAX_INPUT_DURATION_HOURS));
    }
    if (auto fingerprint = document.find("input_fingerprint"); fingerprint != document.end()) {
        const auto hash =
            fingerprint->is_object() ? fingerprint->find("head_tail_sha256") : fingerprint->end();
        // The object test must come first, since value() throws on anything else. A missing size
        // becomes null, which integer_within refuses.
        const bool ok = fingerprint->is_object() &&
                        integer_within(fingerprint->value("size_bytes", Json()), 0,
                                       std::numeric_limits<std::int64_t>::max()) &&
                        hash != fingerprint->end() && hash->is_string() &&
                        hash->get_ref<const std::string&>().size() == 64;
        if (!ok) {
            invalid(
                "Review JSON: 'input_fingerprint' must be an object with a non-negative integer "
                "'size_bytes' and a 64-digit 'head_tail_sha256'");
        }
    }
    const Json& descriptions = document["descriptions"];
    if (!descriptions.is_array())
        invalid("Review JSON: 'descriptions' must be a list");
    if (auto names = document.find("names_on_screen"); names != document.end()) {
        bool ok = names->is_array() && names->size() <= 2000;
        // Having ok in the condition stops the loop at the first bad name, and skips it altogether
        // when the value is not a list or is too long.
        for (std::size_t i = 0; ok && i < names->size(); ++i) {
            const Json& name = (*names)[i];
            ok = name.is_string() && utf8_length(name.get_ref<const std::string&>()) <= 200;
        }
        if (!ok)
            invalid("Review JSON: 'names_on_screen' must be a list of at most 2000 short strings");
    }
    if (descriptions.size() > static_cast<std::size_t>(config::MAX_REVIEW_DESCRIPTIONS)) {
        invalid(fmt::format("Review JSON: 'descriptions' has more than {} entries",
                            config::MAX_REVIEW_DESCRIPTIONS));
    }
    // Relies on the duration having passed its integer check above. For a video of 60000 ms the
    // limit is 62000: a pause ending at 61500 passes, 62001 does not.
    const std::int64_t slack_limit = duration.get<std::int64_t>() + 2000;
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const Json& entry = descriptions[i];
        // Named by its id, as the review window and the log name it; by its place in the list
        // (counted from 1) only when it has none.
        std::string name = fmt::format("#{} in the list (it has no id)", i + 1);
        if (!entry.is_object())
            invalid(fmt::format("Review JSON: description {} must be an object", name));
        if (auto id = entry.find("id"); id != entry.end() && !is_integer(*id)) {
            invalid(fmt::format("Review JSON: description {} 'id' must be an integer", name));
        } else if (id != entry.end()) {
            // From here on messages name the entry by its id, which the branch above has shown to
            // be an integer.
            name = id->dump();
        }
        // A missing time is accepted at this stage; Review::approved() demands the ones it needs,
        // and only of approved entries.
        for (const char* key : {"timestamp_ms", "gap_start_ms", "gap_end_ms", "gap_duration_ms"}) {
            auto value = entry.find(key);
            if (value != entry.end() && !integer_within(*value, 0, slack_limit)) {
                invalid(fmt::format(
                    "Review JSON: description {} '{}' must be a non-negative integer no greater "
                    "than the review's input_duration_ms (plus two seconds of codec slack)",
                    name, key));
            }
        }
        // Because null is refused here, an "extended_description" present in a checked document is
        // real text.
        for (const char* key : {"standard_description", "extended_description", "description",
                                "status", "frame_path", "category", "transcript_excerpt"}) {
            auto value = entry.find(key);
            if (value == entry.end())
                continue;
            if (!value->is_string()) {
                invalid(
                    fmt::format("Review JSON: description {} '{}' must be a string", name, key));
            }
            if (utf8_length(value->get_ref<const std::string&>()) >
                static_cast<std::size_t>(config::MAX_REVIEW_TEXT_LENGTH)) {
                invalid(fmt::format("Review JSON: description {} '{}' exceeds {} characters", name,
                                    key, config::MAX_REVIEW_TEXT_LENGTH));
            }
        }
    }
}

// Gives the missing keys in the order of kRequiredKeys, for example "['descriptions', 'mode']".
// The empty string means nothing is missing, and callers test for that.
std::string missing_required_keys(const Json& document) {
    std::vector<std::string> missing;
    for (const char* key : kRequiredKeys) {
        if (!document.contains(key))
            missing.push_back(fmt::format("'{}'", key));
    }
    if (missing.empty())
        return "";
    return "[" + fmt::format("{}", fmt::join(missing, ", ")) + "]";
}

// A relative path counts from the review's folder, not the current directory: "../a.mkv" in
// /films/out/r.json gives /films/a.mkv. The ".." is resolved in the text alone, without following
// links. An empty name is returned as it is, since joining it would name the folder.
fs::path review_input_path(const fs::path& review_path, const std::string& input_file) {
    const fs::path given(input_file);
    if (given.is_absolute() || input_file.empty())
        return given;
    return (fs::absolute(review_path).parent_path() / given).lexically_normal();
}

fs::path checked_review_input(const fs::path& review_path, const std::string& input_file) {
    const fs::path input = review_input_path(review_path, input_file);
    // When resolving changed the path, the message shows both forms, so the user can find the text
    // to correct in the review.
    const std::string tried = input.string() == input_file
                                  ? input_file
                                  : fmt::format(
                                        "{} (the review's \"{}\", read from the review's "
                                        "folder)",
                                        input.string(), input_file);
    std::error_code error;
    // From the most specific test to the least: a regular file is accepted, anything else that
    // exists gets its own message, and what remains is reported as not found.
    if (fs::is_regular_file(input, error))
        return input;
    if (fs::exists(input, error)) {
        throw InputError(fmt::format(
            "Input video is not a file but a folder, device or pipe: {}. The review must "
            "name the video itself; run the analysis again on the video.",
            tried));
    }
    throw NotFoundError(fmt::format(
        "Input video not found: {}. Put the video back there, or set \"input_file\" in the "
        "review to where it is now.",
        tried));
}

std::string read_review_file_text(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    // Must precede the opening below, because opening a pipe can wait for a writer without end. A
    // path that does not exist passes this test and is reported by the size check.
    if (!error && fs::exists(status) && !fs::is_regular_file(status)) {
        throw InputError(fmt::format(
            "The review {} is not a file but a folder, pipe or device. Give the review file "
            "that the analysis wrote (its name ends in \"_review.json\").",
            path.string()));
    }
    _check_review_file_size(path);
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    // A file that could not be opened has its fail state set without end of file, and is refused
    // here. An empty file passes as empty text, which the parser then rejects.
    if (!file && !file.eof())
        throw FileSystemError(fmt::format("Cannot read the review {}", path.string()));
    return content.str();
}

std::string json_problem(const std::exception& error) {
    const std::string text = error.what();
    // nlohmann's messages start with their code: "[json.exception.parse_error.101] ".
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string::npos)
            return text.substr(end + 2);
    }
    return text;
}

Json read_review_document(const fs::path& path) {
    const std::string content = read_review_file_text(path);
    Json document;
    try {
        document = parse_with_nesting_limit<Json>(content);
    } catch (const Json::exception& e) {
        invalid(fmt::format("This is not a readable Elvora review file ({}).", json_problem(e)));
    }
    // Comes before the key check, which would otherwise report all four keys as missing for a
    // document that is a list or a plain number.
    if (!document.is_object())
        invalid("This is not an Elvora review file.");
    std::string missing = missing_required_keys(document);
    if (!missing.empty())
        invalid(fmt::format("This is not an Elvora review file (missing {}).", missing));
    _validate_review_types(document);
    return document;
}

// Takes the same steps in the same order as read_review_document, but the messages name the file
// and say how to repair it, and missing keys raise InputError instead of ValidationError. A change
// to the checks belongs in both.
Json load_review_document(const fs::path& path) {
    const std::string content = read_review_file_text(path);
    Json document;
    try {
        document = parse_with_nesting_limit<Json>(content);
    } catch (const Json::exception& e) {
        throw ValidationError(fmt::format(
            "The review document {} is not valid JSON ({}); correct it there, or run the "
            "analysis again.",
            path.string(), json_problem(e)));
    }
    if (!document.is_object()) {
        throw ValidationError(fmt::format(
            "The review document {} is JSON but not a review: a review is one object with "
            "\"input_file\", \"mode\" and \"descriptions\". Give the review file that the "
            "analysis wrote, or run the analysis again.",
            path.string()));
    }
    const std::string missing = missing_required_keys(document);
    if (!missing.empty())
        throw InputError(fmt::format("Review JSON is missing required keys: {}", missing));
    _validate_review_types(document);
    return document;
}

// Applies the nesting limit and nothing else: size, keys and types are the caller's concern, and a
// syntax error leaves as the library's own exception.
Json parse_review_text(const std::string& text) {
    return parse_with_nesting_limit<Json>(text);
}

fs::path frames_root_for_review(const fs::path& review_path,
                                const std::optional<std::string>& recorded_frames_dir) {
    std::error_code ec;
    fs::path review_dir = fs::absolute(review_path, ec).parent_path();
    if (recorded_frames_dir && !recorded_frames_dir->empty()) {
        fs::path path = *recorded_frames_dir;
        // Normalising first means the real parent is tested: "/work/run/x/../../other/frames" is
        // judged by /work/other. The recorded folder is used only when that parent is one of the
        // application's workspaces; otherwise the folder is derived from the review's own
        // location.
        fs::path parent = fs::absolute(path, ec).lexically_normal().parent_path();
        if (!ec && workspace::is_app_workspace(parent))
            return path;
    }
    return workspace::frames_dir_for(review_dir);
}

}  // namespace elvora::orchestrator
