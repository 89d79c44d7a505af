// Changes to a review document after the analysis, without analysing the video again: one
// description described afresh (Redo in the review window), and standard descriptions added to
// a review made in extended mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "analysis/review/review.hpp"
#include "core/progress.hpp"

namespace elvora::orchestrator {

// Whether changing this review asks Gemini (its model is not the local describer's, and the
// user has not chosen the local describer): callers then need the key and the cloud notice.
bool sends_to_gemini(const Review& review);

// The entry's frame described again as the analysis described it: (extended text, standard
// text), the standard text empty when the entry's pause cannot hold one. Changes nothing on
// disk. Without api_key, the stored key is read (from the thread that runs the key store).
std::pair<std::string, std::string> redescribe(
    const std::filesystem::path& review_path, const Review& review, const Description& described,
    const std::optional<std::string>& api_key = std::nullopt);

// A pause and a standard text for every approved entry, the texts shortened and fitted as the
// analysis does; the document is rewritten in mode "both". Returns the path.
std::filesystem::path add_standard_descriptions(const std::filesystem::path& review_path,
                                                const ProgressCallback& progress = nullptr,
                                                const CancelCheck& cancel = nullptr,
                                                const ProgressCallback& status = nullptr,
                                                const std::optional<std::string>& api_key =
                                                    std::nullopt);

// The footer sentence already read on this slide (" Footer: …" to the end, with no brace after
// it), to keep when the text is replaced; empty when there is none.
std::string _kept_footer(const std::string& extended_text);

}  // namespace elvora::orchestrator
