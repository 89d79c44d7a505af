// The review document as the program works with it: typed values for everything Elvora reads,
// read once and saved once. The user may have edited the file and a newer version may have
// written keys this one does not know, so a review keeps the document as it was read and saves
// only what changed into it: keys unknown here, their order and the form of every untouched
// value stay as they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/review/description.hpp"
#include "analysis/review/review_document.hpp"
#include "analysis/review/video_fingerprint.hpp"

namespace elvora::orchestrator {

// A frame the analysis left out and why ("reason"; "unknown" when the record gives none).
struct SkippedFrame {
    std::optional<std::int64_t> timestamp_ms;
    std::string reason;

    bool operator==(const SkippedFrame&) const = default;
};

// One entry of "descriptions": its typed values, and the entry as it was read, which keeps the
// keys the program does not read.
struct ReviewEntry {
    Description description;
    Json as_read = Json::object();
};

class Review {
  public:
    // A document taken as it stands: the analysis's own, or one whose keys and types were
    // checked (load_review_for_run, read_review).
    static Review from_document(Json document);

    // The document to write: the one read, with every typed value that changed put in its
    // place (a new key goes at the end, a value taken away is removed).
    Json document() const;
    // Writes document() through the atomic writer (0644, in review_text's form).
    void save(const std::filesystem::path& path) const;

    // The approved descriptions as the mix speaks them, in document order. An approved entry
    // without a whole-number gap_start_ms, gap_end_ms or timestamp_ms, one whose pause ends
    // before it starts, or two with one id: ValidationError naming the id, before any work.
    std::vector<Description> approved() const;

    // The describer's model as recorded ("gemini_model"), empty when the review names none.
    std::string model() const { return gemini_model.value_or(std::string()); }

    std::string input_file;
    std::int64_t input_duration_ms = 0;
    std::string mode;
    std::optional<std::string> gemini_model;
    std::optional<VideoFingerprint> input_fingerprint;
    std::optional<std::string> frames_dir;
    std::vector<ReviewEntry> descriptions;
    std::vector<SkippedFrame> skipped_frames;
    std::int64_t api_calls_made = 0;
    std::int64_t total_frames_extracted = 0;
    std::int64_t unique_frames = 0;
    std::optional<std::vector<std::string>> names_on_screen;
    // Why the analysis stopped before the end; a value that is not text reads as its JSON.
    std::optional<std::string> stopped_early;

  private:
    Json as_read_ = Json::object();
};

// The entry as it is to be written: the one read, with the description's changed values in it.
Json entry_document(const ReviewEntry& entry);

// Numbers the entries 1, 2, ... into "id", sorts the skipped-frame records by time (stable)
// and writes the document into output_dir through the atomic writer. Returns its path.
std::filesystem::path write_review(const std::filesystem::path& output_dir,
                                   const std::string& input_path, Json document);

// Writes the cancelled form: the fixed entries, then the given descriptions, no frames counted,
// "cancelled" true, and "frames_dir" only when the run had a workspace. Returns its path.
std::filesystem::path _write_partial_review(
    const std::filesystem::path& output_dir, const std::string& input_path,
    const media_tools::VideoInfo& info, const std::string& mode, const std::string& model,
    std::chrono::system_clock::time_point started, const std::vector<Json>& descriptions,
    const std::vector<Json>& skipped_frames, std::int64_t api_calls,
    const std::vector<Json>& fixed_entries,
    const std::optional<std::filesystem::path>& frames_dir = std::nullopt);

// The document a mix or an edit works from (the refusals of load_review_document).
Review load_review_for_run(const std::filesystem::path& path);

// A saved review, checked as reopening it does (the refusals of read_review_document).
Review read_review(const std::filesystem::path& path);

}  // namespace elvora::orchestrator
