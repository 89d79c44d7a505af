/*
 * Builds the JSON account of a mix run and writes it to the log path. write_sidecar_log() gets the
 * whole object from sidecar_log_object(), which copies facts from the review and the run and
 * derives the cost estimate, the split between standard and extended clips, and the duration.
 */
#include "render/sidecar_log.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "system/safe_output.hpp"

namespace elvora::logger {

namespace {

using Json = mixer::Json;

// A missing text becomes null instead of dropping its key, so a reader of the log can rely on the
// key being there.
Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Scales up, rounds and scales back: with 4 decimals 0.00009 becomes 0.9, then 1, then 0.0001.
double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::nearbyint(value * scale) / scale;  // halves to even, as the log always did
}

// Reason text → count, in the order each reason was first met.
Json count_reasons(const orchestrator::Review& review, const std::vector<SkippedInMix>& skipped) {
    // Frames and descriptions share one table, so a reason met in two frames and one description
    // counts 3.
    Json counts = Json::object();
    auto count = [&](const std::string& reason) {
        if (counts.contains(reason))
            counts[reason] = counts[reason].get<std::int64_t>() + 1;
        else
            counts[reason] = 1;
    };
    for (const auto& frame : review.skipped_frames)
        count(frame.reason);
    for (const auto& description : skipped)
        count(description.reason);
    return counts;
}

}  // namespace

Json sidecar_log_object(const SidecarLog& log) {
    const orchestrator::Review& review = log.review;
    // At the header's prices one call costs (75 + 15) / 1,000,000 = 0.00009 USD, so 100 calls are
    // logged as 0.009.
    const double cost = static_cast<double>(review.api_calls_made) *
                        (1000.0 * LOG_INPUT_USD_PER_MILLION + 50.0 * LOG_OUTPUT_USD_PER_MILLION) /
                        1'000'000.0;
    const double seconds = std::chrono::duration<double>(log.end - log.start).count();

    Json object = Json::object();
    object["input_file"] = review.input_file;
    object["input_duration_ms"] = review.input_duration_ms;
    object["processing_mode"] = review.mode;
    object["gemini_model"] = text_or_null(review.gemini_model);
    object["total_frames_extracted"] = review.total_frames_extracted;
    object["unique_frames_analyzed"] = review.unique_frames;
    object["frames_skipped_by_reason"] = count_reasons(review, log.skipped);
    object["total_descriptions_generated"] = review.descriptions.size();
    object["descriptions_approved"] = log.clips.size();
    object["descriptions_skipped_in_mix"] = log.skipped.size();
    object["approved_descriptions"] = log.approved_descriptions;
    // The min keeps the unsigned subtraction below from wrapping round: 3 standard of 5 clips
    // gives 3 and 2, and a count of 7 with 5 clips gives 5 and 0.
    object["standard_clips_spoken"] = std::min(log.standard_clips, log.clips.size());
    object["extended_clips_spoken"] =
        log.clips.size() - std::min(log.standard_clips, log.clips.size());
    object["total_gemini_api_calls"] = review.api_calls_made;
    object["estimated_api_cost_usd"] = rounded(cost, 4);
    object["output_files"] = log.output_paths;
    if (!log.failed_outputs.empty()) {
        mixer::Json failed = mixer::Json::array();
        // Each inner pair begins with a string, so the JSON library makes an object of the list,
        // not an array.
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
    // The text is complete before the file is touched, so an exception while building it leaves an
    // earlier log alone. The last argument writes non-ASCII characters as escapes.
    const std::string text = sidecar_log_object(log).dump(2, ' ', true);
    safe_output::write_text_file(log.log_path, text);
}

}  // namespace elvora::logger
