/*
 * Carries a review from raw JSON to typed values and back. Reading fills the typed fields and
 * keeps the raw document beside them; document() reads that raw copy a second time and writes a
 * key where the two readings differ, so the read helpers and the put helpers must cover the same
 * keys. approved() prepares the entries for the mix and refuses the whole review at the first one
 * that cannot be placed. Both writers end in write_review, which numbers the entries, sorts the
 * skipped frames and saves.
 */
#include "analysis/review/review.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "system/safe_output.hpp"

namespace elvora::orchestrator {

namespace fs = std::filesystem;

namespace {

// An empty string counts as present; a value that is not text reads as absent.
std::optional<std::string> optional_text(const Json& document, const char* key) {
    auto it = document.find(key);
    if (it == document.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// All or nothing: unless the size is an integer and the hash is text, the review counts as having
// no fingerprint.
std::optional<VideoFingerprint> read_fingerprint(const Json& document) {
    auto it = document.find("input_fingerprint");
    if (it == document.end() || !it->is_object())
        return std::nullopt;
    auto size = it->find("size_bytes");
    auto hash = it->find("head_tail_sha256");
    if (size == it->end() || !size->is_number_integer() || hash == it->end() || !hash->is_string())
        return std::nullopt;
    return VideoFingerprint{size->get<std::uintmax_t>(), hash->get<std::string>()};
}

// Each element of the list yields one record, even one that is not an object, which becomes
// "unknown" without a time. The number of skipped frames is therefore kept.
std::vector<SkippedFrame> read_skipped(const Json& document) {
    std::vector<SkippedFrame> skipped;
    auto frames = document.find("skipped_frames");
    if (frames == document.end() || !frames->is_array())
        return skipped;
    for (const Json& record : *frames) {
        SkippedFrame frame{std::nullopt, "unknown"};
        if (record.is_object()) {
            if (auto time = record.find("timestamp_ms"); time != record.end() && time->is_number())
                frame.timestamp_ms = entry_integer(record, "timestamp_ms");
            if (auto reason = optional_text(record, "reason"))
                frame.reason = *reason;
        }
        skipped.push_back(std::move(frame));
    }
    return skipped;
}

// A missing list gives nullopt and an empty one an empty vector, so saving can tell them apart.
// Elements that are not text are dropped.
std::optional<std::vector<std::string>> read_names(const Json& document) {
    auto names = document.find("names_on_screen");
    if (names == document.end() || !names->is_array())
        return std::nullopt;
    std::vector<std::string> read;
    for (const Json& name : *names) {
        if (name.is_string())
            read.push_back(name.get<std::string>());
    }
    return read;
}

// JSON null means the analysis was not stopped. Other values that are not text are kept in their
// JSON form, so true reads as "true".
std::optional<std::string> read_stopped(const Json& document) {
    auto stopped = document.find("stopped_early");
    if (stopped == document.end() || stopped->is_null())
        return std::nullopt;
    return stopped->is_string() ? stopped->get<std::string>() : stopped->dump();
}

// Puts the value at key when it differs from what was read there.
template <typename Value>
void put_changed(Json& out, const char* key, const Value& now, const Value& before) {
    // Equal readings leave the key alone, which also avoids adding defaults: an entry without
    // "duck_audio" reads false, and false now adds no key.
    if (now != before)
        out[key] = now;
}

// The same for a value that may be absent: taking it away removes the key.
template <typename Value>
void put_changed(Json& out, const char* key, const std::optional<Value>& now,
                 const std::optional<Value>& before) {
    // A stored value of the wrong type reads as absent too; while the typed value is also absent
    // the two are equal, and the stored value is not erased.
    if (now == before)
        return;
    if (now)
        out[key] = *now;
    else
        out.erase(key);
}

// The first reading must be taken before any key is put, because out is changed in place. A stored
// gap_start_ms of 1500.7 reads as 1500 both times and stays 1500.7 in the file; set to 1600, it is
// replaced. A field that describe() reads but that has no line here would lose its edits on
// saving.
void put_description(Json& out, const Description& now) {
    const Description before = describe(out);
    put_changed(out, "id", now.id, before.id);
    put_changed(out, "timestamp_ms", now.timestamp_ms, before.timestamp_ms);
    put_changed(out, "gap_start_ms", now.gap_start_ms, before.gap_start_ms);
    put_changed(out, "gap_end_ms", now.gap_end_ms, before.gap_end_ms);
    put_changed(out, "gap_duration_ms", now.gap_duration_ms, before.gap_duration_ms);
    put_changed(out, "description", now.description, before.description);
    put_changed(out, "standard_description", now.standard_text, before.standard_text);
    put_changed(out, "extended_description", now.extended_description, before.extended_description);
    put_changed(out, "transcript_excerpt", now.transcript_excerpt, before.transcript_excerpt);
    put_changed(out, "max_words", now.max_words, before.max_words);
    put_changed(out, "modes", now.modes, before.modes);
    put_changed(out, "source", now.source, before.source);
    put_changed(out, "category", now.category, before.category);
    put_changed(out, "frame_path", now.frame_path, before.frame_path);
    put_changed(out, "status", now.status, before.status);
    put_changed(out, "duck_audio", now.duck_audio, before.duck_audio);
}

// Leaves the time out when there is none, so that reading the record again gives an absent time
// and not 0.
Json skipped_records(const std::vector<SkippedFrame>& skipped) {
    Json records = Json::array();
    for (const SkippedFrame& frame : skipped) {
        Json record = Json::object();
        if (frame.timestamp_ms)
            record["timestamp_ms"] = *frame.timestamp_ms;
        record["reason"] = frame.reason;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

Review Review::from_document(Json document) {
    Review review;
    review.input_file = entry_text(document, "input_file");
    review.input_duration_ms = entry_integer(document, "input_duration_ms");
    review.mode = entry_text(document, "mode");
    review.gemini_model = optional_text(document, "gemini_model");
    review.input_fingerprint = read_fingerprint(document);
    review.frames_dir = optional_text(document, "frames_dir");
    if (auto entries = document.find("descriptions");
        entries != document.end() && entries->is_array()) {
        for (const Json& entry : *entries) {
            // An entry that is not an object becomes an empty one, so the list keeps its length
            // and the other entries their places.
            const Json object = entry.is_object() ? entry : Json::object();
            review.descriptions.push_back({describe(object), object});
        }
    }
    review.skipped_frames = read_skipped(document);
    review.api_calls_made = entry_integer(document, "api_calls_made");
    review.total_frames_extracted = entry_integer(document, "total_frames_extracted");
    review.unique_frames = entry_integer(document, "unique_frames");
    review.names_on_screen = read_names(document);
    review.stopped_early = read_stopped(document);
    // This comes last because the move empties the document the lines above read from. A document
    // that is not an object is replaced by an empty one, so document() can still put keys into it.
    review.as_read_ = document.is_object() ? std::move(document) : Json::object();
    return review;
}

// For an entry made in memory, as_read is an empty object, and what gets written is whatever
// differs from the defaults: status "approved" appears, a gap_duration_ms of 0 does not.
Json entry_document(const ReviewEntry& entry) {
    Json out = entry.as_read.is_object() ? entry.as_read : Json::object();
    put_description(out, entry.description);
    return out;
}

Json Review::document() const {
    Json out = as_read_;
    // Derives the earlier values from the raw copy instead of storing them twice. as_read_ itself
    // is not updated, so a second save compares with the document as first read, not with the last
    // one saved.
    const Review before = from_document(as_read_);
    put_changed(out, "input_file", input_file, before.input_file);
    put_changed(out, "input_duration_ms", input_duration_ms, before.input_duration_ms);
    put_changed(out, "mode", mode, before.mode);
    put_changed(out, "gemini_model", gemini_model, before.gemini_model);
    if (input_fingerprint != before.input_fingerprint) {
        if (input_fingerprint)
            out["input_fingerprint"] = fingerprint_record(*input_fingerprint);
        else
            out.erase("input_fingerprint");
    }
    put_changed(out, "frames_dir", frames_dir, before.frames_dir);
    // Entries are written back one by one: an untouched one stays exactly as it was read.
    Json entries = Json::array();
    for (const ReviewEntry& entry : descriptions)
        entries.push_back(entry_document(entry));
    // The rebuilt list is compared as a whole, so removed, added or reordered entries are noticed
    // as well as edited ones. A document without the key gets a list, even an empty one.
    const auto read_entries = as_read_.find("descriptions");
    if (read_entries == as_read_.end() || *read_entries != entries)
        out["descriptions"] = std::move(entries);
    if (skipped_frames != before.skipped_frames)
        out["skipped_frames"] = skipped_records(skipped_frames);
    put_changed(out, "api_calls_made", api_calls_made, before.api_calls_made);
    put_changed(out, "total_frames_extracted", total_frames_extracted,
                before.total_frames_extracted);
    put_changed(out, "unique_frames", unique_frames, before.unique_frames);
    put_changed(out, "names_on_screen", names_on_screen, before.names_on_screen);
    put_changed(out, "stopped_early", stopped_early, before.stopped_early);
    return out;
}

void Review::save(const fs::path& path) const {
    safe_output::write_text_file(path, review_text(document()));
}

// Works on copies, so the shortened durations do not reach the saved review. Checks run in
// document order and the first failure throws; the caller gets the complete list or nothing.
std::vector<Description> Review::approved() const {
    std::vector<Description> approved;
    for (const ReviewEntry& entry : descriptions) {
        if (entry.description.status != "approved")
            continue;
        // Only a time written as a whole number places a description; the typed value alone
        // cannot tell a missing or fractional one from zero.
        const Json written = entry_document(entry);
        // Checks the form saving would produce, so a time corrected in memory counts, while an
        // untouched 1500.7 is still refused.
        for (const char* key : {"gap_start_ms", "gap_end_ms", "timestamp_ms"}) {
            auto value = written.find(key);
            if (value == written.end() || !value->is_number_integer()) {
                throw ValidationError(fmt::format(
                    "Review JSON: approved description {} has no whole-number '{}', so it cannot "
                    "be placed. Run the analysis again, or un-approve it in the review window.",
                    entry.description.id ? std::to_string(*entry.description.id)
                                         : std::string("without an id"),
                    key));
            }
        }
        Description described = entry.description;
        // The loop above has established that an end exists. The difference of the two times then
        // caps the duration: with a pause from 10000 to 13000, a written 5000 becomes 3000 and a
        // written 2500 stays. An end equal to the start is refused too, as it leaves no room for
        // speech.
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
    // Runs over the approved entries alone, so an id shared with an unapproved entry does no harm.
    // Entries without an id are passed over.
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

fs::path write_review(const fs::path& output_dir, const std::string& input_path, Json document) {
    Review review = Review::from_document(std::move(document));
    std::int64_t id = 1;
    // Replaces whatever ids the entries came with by their position, which also makes them unique.
    for (ReviewEntry& entry : review.descriptions)
        entry.description.id = id++;
    std::stable_sort(review.skipped_frames.begin(), review.skipped_frames.end(),
                     [](const SkippedFrame& a, const SkippedFrame& b) {
                         // A record without a time sorts as 0, ahead of the later ones; records
                         // with equal times keep their order.
                         return a.timestamp_ms.value_or(0) < b.timestamp_ms.value_or(0);
                     });
    fs::path path = output_dir / review_file_name(input_path);
    review.save(path);
    return path;
}

fs::path _write_partial_review(const fs::path& output_dir, const std::string& input_path,
                               const media_tools::VideoInfo& info, const std::string& mode,
                               const std::string& model,
                               std::chrono::system_clock::time_point started,
                               const std::vector<Json>& descriptions,
                               const std::vector<Json>& skipped_frames, std::int64_t api_calls,
                               const std::vector<Json>& fixed_entries,
                               const std::optional<fs::path>& frames_dir) {
    // Order matters here because write_review numbers by position: two fixed entries take ids 1
    // and 2, and the first given description becomes 3.
    Json entries = Json::array();
    for (const auto& entry : fixed_entries)
        entries.push_back(entry);
    for (const auto& entry : descriptions)
        entries.push_back(entry);
    Json document = review_header(input_path, info, mode, model);
    document["descriptions"] = entries;
    document["skipped_frames"] = Json(skipped_frames);
    document["api_calls_made"] = api_calls;
    document["total_frames_extracted"] = 0;
    document["unique_frames"] = 0;
    // Review has no typed field for this key or for "cancelled". Both reach the file because
    // write_review keeps the raw document and changes it in place.
    document["processing_timestamp"] = processing_timestamp(started);
    document["cancelled"] = true;
    if (frames_dir)
        document["frames_dir"] = frames_dir->string();
    return write_review(output_dir, input_path, document);
}

// Applies the same checks as read_review; the loaders differ in their messages and in the error
// type for missing keys.
Review load_review_for_run(const fs::path& path) {
    return Review::from_document(load_review_document(path));
}

Review read_review(const fs::path& path) {
    return Review::from_document(read_review_document(path));
}

}  // namespace elvora::orchestrator
