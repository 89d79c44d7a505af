// The analysis run: one input video to its review document. Checks the output folder, the
// input and the Gemini key before any expensive work, extracts frames while the soundtrack is
// transcribed, drops duplicate and redundant frames, matches frames to pauses, has them
// described, applies the description rules and the fit check, and writes the document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/progress.hpp"

namespace elvora::orchestrator {

struct AnalyzeCallbacks {
    ProgressCallback message;              // the log
    CancelCheck cancel;                    // asked at the run's cancel points
    ProgressCallback status;               // a short phase text
    std::function<void(double)> fraction;  // 0.0 to 1.0, while frames are described
};

// Returns the path of the review document written: the full one, or the partial one after a
// cancel. api_key absent: the stored key; model absent: GEMINI_MODEL.
std::filesystem::path analyze(const std::string& input_path, const std::string& mode,
                              const std::filesystem::path& output_dir,
                              const std::optional<std::string>& api_key = std::nullopt,
                              const std::optional<std::string>& model = std::nullopt,
                              bool verbose = false, const AnalyzeCallbacks& callbacks = {});

// "H:MM:SS" from an hour up, else "M:SS" (whole seconds, truncated).
std::string _format_duration(std::int64_t ms);

void _noop_callback(const std::string& message);
bool _never_cancel();

}  // namespace elvora::orchestrator
