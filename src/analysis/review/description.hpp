// A description of the review document as the mix speaks it: read once from its entry into
// typed values, so that no later step reads the raw entry or guesses at a missing time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/review/review_document.hpp"

namespace elvora::orchestrator {

struct Description {
    std::optional<std::int64_t> id;
    // The pause it is spoken in and the frame it describes. Every approved description of a
    // document has all three; a step given one without an end or a frame time says what it
    // takes instead.
    std::int64_t gap_start_ms = 0;
    std::optional<std::int64_t> gap_end_ms;
    std::optional<std::int64_t> timestamp_ms;
    std::int64_t gap_duration_ms = 0;
    std::string standard_text;                        // standard_description
    std::optional<std::string> extended_description;  // when written
    std::string description;                          // the describer's own text
    std::string transcript_excerpt;                   // what was said around the frame
    std::optional<std::int64_t> max_words;            // the standard text's budget, when set
    std::vector<std::string> modes;                   // the mixes it was written for
    std::string source;  // who wrote it: "gemini", or the rule that made it
    std::string category;
    std::string frame_path;
    std::string status;
    bool duck_audio = false;  // spoken over the lowered original (intro, outro)

    // The id as the log writes it: the number, or "null" without one.
    std::string id_text() const;
    // The text the extended mix speaks: extended_description when written, else description.
    const std::string& extended_text() const;
};

// The entry's values, a missing one empty. For entries of a document whose types were checked.
Description describe(const Json& entry);
}  // namespace elvora::orchestrator
