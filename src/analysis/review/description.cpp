/*
 * Turns one raw entry of the review into typed values through readers that give empty text, 0 or
 * false when a key is absent or of another type. Fields that must tell absence from zero are
 * optionals, filled once the key has passed its own test. Saving compares against a second reading
 * made here, so changing how a value is read also changes what counts as edited.
 */
#include "analysis/review/description.hpp"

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
    // entry_integer gives 0 for a missing key; without the test, a missing end would look like a
    // pause ending at 0.
    if (entry.contains("gap_end_ms") && entry["gap_end_ms"].is_number())
        d.gap_end_ms = entry_integer(entry, "gap_end_ms");
    if (entry.contains("timestamp_ms") && entry["timestamp_ms"].is_number())
        d.timestamp_ms = entry_integer(entry, "timestamp_ms");
    d.gap_duration_ms = entry_integer(entry, "gap_duration_ms");
    d.standard_text = entry_text(entry, "standard_description");
    // The key's presence decides, so extended_text() keeps an empty extended text apart from none.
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
    return d;
}

}  // namespace elvora::orchestrator
