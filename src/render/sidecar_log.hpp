// The JSON log written beside the deliverables at the end of a mix run: what the analysis
// found, what was spoken, what was left out and why, which files were made and how long the
// mix took, so that a publisher can account for a deliverable without the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/review/review.hpp"
#include "render/mixer.hpp"

namespace elvora::logger {

// Every recorded call is taken as 1000 input and 50 output tokens at these prices per
// million: a fixed estimate of the log, whatever the analysis's own price settings.
inline constexpr double LOG_INPUT_USD_PER_MILLION = 0.075;
inline constexpr double LOG_OUTPUT_USD_PER_MILLION = 0.3;

// A deliverable that was asked for and could not be written: its export key and why.
struct FailedOutput {
    std::string key;
    std::string error;
};

// A description the mix left out and why.
struct SkippedInMix {
    std::optional<std::int64_t> id;
    std::int64_t timestamp_ms = 0;
    std::string reason;
};

struct SidecarLog {
    std::filesystem::path log_path;
    orchestrator::Review review;      // as the mix run read it
    std::vector<mixer::Clip> clips;   // standard clips, then extended clips
    std::vector<SkippedInMix> skipped;
    std::vector<std::string> output_paths;
    std::vector<FailedOutput> failed_outputs;  // listed in the log only when there are any
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    // What the counts above blur: "descriptions_approved" counts clips and
    // "descriptions_skipped_in_mix" standard texts, as logs always have.
    std::size_t approved_descriptions = 0;
    std::size_t standard_clips = 0;  // the first of `clips`; the rest are extended
    bool cancelled = false;          // listed in the log only when true
};

// The log's JSON object, keys in their fixed order.
mixer::Json sidecar_log_object(const SidecarLog& log);

// Writes the log atomically (0644); a failure leaves an earlier log as it was.
void write_sidecar_log(const SidecarLog& log);

}  // namespace elvora::logger
