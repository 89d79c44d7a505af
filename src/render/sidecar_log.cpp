#include "render/sidecar_log.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "analysis/review/review_document.hpp"
#include "core/errors.hpp"
#include "system/safe_output.hpp"

namespace elvora::logger {

namespace {

using Json = mixer::Json;

// The document's value for the key, or null.
Json value_or_null(const Json& document, const char* key) {
    auto it = document.find(key);
    return it == document.end() ? Json(nullptr) : *it;
}

Json count_or_zero(const Json& document, const char* key) {
    auto it = document.find(key);
    return it == document.end() || it->is_null() ? Json(0) : *it;
}

double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::nearbyint(value * scale) / scale;  // halves to even, as the log always did
}

// Reason text → count, in the order each reason was first met.
Json count_reasons(const Json& review, const std::vector<Json>& skipped) {
    Json counts = Json::object();
    auto count = [&](const Json& entry) {
        std::string reason = "unknown";
        if (entry.is_object() && entry.contains("reason") && entry["reason"].is_string())
            reason = entry["reason"].get<std::string>();
        if (counts.contains(reason))
            counts[reason] = counts[reason].get<std::int64_t>() + 1;
        else
            counts[reason] = 1;
    };
    auto frames = review.find("skipped_frames");
    if (frames != review.end() && frames->is_array()) {
        for (const auto& entry : *frames)
            count(entry);
    }
    for (const auto& entry : skipped)
        count(entry);
    return counts;
}

}  // namespace

Json sidecar_log_object(const SidecarLog& log) {
    const Json& review = log.review;
    const Json calls = count_or_zero(review, "api_calls_made");
    const double call_count = calls.is_number() ? calls.get<double>() : 0.0;
    const double cost = call_count *
                        (1000.0 * LOG_INPUT_USD_PER_MILLION + 50.0 * LOG_OUTPUT_USD_PER_MILLION) /
                        1'000'000.0;
    const double seconds = std::chrono::duration<double>(log.end - log.start).count();
    auto descriptions = review.find("descriptions");

    Json object = Json::object();
    object["input_file"] = value_or_null(review, "input_file");
    object["input_duration_ms"] = value_or_null(review, "input_duration_ms");
    object["processing_mode"] = value_or_null(review, "mode");
    object["gemini_model"] = value_or_null(review, "gemini_model");
    object["total_frames_extracted"] = count_or_zero(review, "total_frames_extracted");
    object["unique_frames_analyzed"] = count_or_zero(review, "unique_frames");
    object["frames_skipped_by_reason"] = count_reasons(review, log.skipped);
    object["total_descriptions_generated"] =
        descriptions != review.end() && descriptions->is_array() ? descriptions->size() : 0;
    object["descriptions_approved"] = log.clips.size();
    object["descriptions_skipped_in_mix"] = log.skipped.size();
    object["approved_descriptions"] = log.approved_descriptions;
    object["standard_clips_spoken"] = std::min(log.standard_clips, log.clips.size());
    object["extended_clips_spoken"] =
        log.clips.size() - std::min(log.standard_clips, log.clips.size());
    object["total_gemini_api_calls"] = calls;
    object["estimated_api_cost_usd"] = rounded(cost, 4);
    object["output_files"] = log.output_paths;
    if (!log.failed_outputs.empty()) {
        mixer::Json failed = mixer::Json::array();
        for (const auto& output : log.failed_outputs)
            failed.push_back({{"key", output.key}, {"error", output.error}});
        object["failed_outputs"] = failed;
    }
    if (log.cancelled)
        object["cancelled"] = true;
    object["processing_start"] = orchestrator::processing_timestamp(log.start);
    object["processing_end"] = orchestrator::processing_timestamp(log.end);
    object["processing_duration_seconds"] = rounded(seconds, 1);
    return object;
}

void write_sidecar_log(const SidecarLog& log) {
    const std::string text = sidecar_log_object(log).dump(2, ' ', true);
    safe_output::write_text_file(log.log_path, text);
}

}  // namespace elvora::logger
