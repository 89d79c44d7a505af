#include "analysis/review/description.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace elvora::orchestrator {

std::string Description::id_text() const {
    return id ? std::to_string(*id) : std::string("null");
}

const std::string& Description::extended_text() const {
    return extended_description ? *extended_description : description;
}

Description describe(const Json& entry) {
    Description d;
    if (auto id = entry.find("id"); id != entry.end() && id->is_number_integer())
        d.id = id->get<std::int64_t>();
    d.gap_start_ms = entry_integer(entry, "gap_start_ms");
    if (entry.contains("gap_end_ms") && entry["gap_end_ms"].is_number())
        d.gap_end_ms = entry_integer(entry, "gap_end_ms");
    if (entry.contains("timestamp_ms") && entry["timestamp_ms"].is_number())
        d.timestamp_ms = entry_integer(entry, "timestamp_ms");
    d.gap_duration_ms = entry_integer(entry, "gap_duration_ms");
    d.standard_text = entry_text(entry, "standard_description");
    if (entry.contains("extended_description"))
        d.extended_description = entry_text(entry, "extended_description");
    d.description = entry_text(entry, "description");
    d.transcript_excerpt = entry_text(entry, "transcript_excerpt");
    if (auto budget = entry.find("max_words"); budget != entry.end() && budget->is_number_integer())
        d.max_words = budget->get<std::int64_t>();
    if (auto modes = entry.find("modes"); modes != entry.end() && modes->is_array()) {
        for (const auto& mode : *modes) {
            if (mode.is_string())
                d.modes.push_back(mode.get<std::string>());
        }
    }
    d.source = entry_text(entry, "source");
    d.category = entry_text(entry, "category");
    d.frame_path = entry_text(entry, "frame_path");
    d.status = entry_text(entry, "status");
    d.duck_audio = entry_flag(entry, "duck_audio");
    d.entry = entry;
    return d;
}

std::vector<Description> approved_descriptions(const Json& document) {
    std::vector<Description> approved;
    const auto& entries = document["descriptions"];
    for (const auto& entry : entries) {
        if (!entry.is_object() || entry.value("status", Json()) != "approved")
            continue;
        for (const char* key : {"gap_start_ms", "gap_end_ms", "timestamp_ms"}) {
            auto value = entry.find(key);
            if (value == entry.end() || !value->is_number_integer()) {
                const auto id = entry.find("id");
                throw ValidationError(fmt::format(
                    "Review JSON: approved description {} has no whole-number '{}', so it cannot "
                    "be placed. Run the analysis again, or un-approve it in the review window.",
                    id != entry.end() ? id->dump() : std::string("without an id"), key));
            }
        }
        Description described = describe(entry);
        const std::int64_t gap_end = described.gap_end_ms.value_or(described.gap_start_ms);
        if (gap_end <= described.gap_start_ms) {
            throw ValidationError(fmt::format(
                "Review JSON: approved description {} has a pause that ends ({}ms) before it "
                "starts ({}ms): 'gap_end_ms' must come after 'gap_start_ms'. Correct the two "
                "times in the review, or run the analysis again.",
                described.id_text(), gap_end, described.gap_start_ms));
        }
        // Speech is fitted to the pause as placed: a written length longer than the pause
        // itself would let the voice run into the programme's speech.
        described.gap_duration_ms =
            std::min(described.gap_duration_ms, gap_end - described.gap_start_ms);
        approved.push_back(std::move(described));
    }
    // Each approved description's speech is named by its id: two with one id would both speak
    // whichever text was made last.
    std::set<std::int64_t> ids;
    for (const Description& description : approved) {
        if (description.id && !ids.insert(*description.id).second) {
            throw ValidationError(fmt::format(
                "Review JSON: more than one approved description has the id {}. Give each its "
                "own id, or un-approve all but one in the review window.",
                *description.id));
        }
    }
    return approved;
}

}  // namespace elvora::orchestrator
