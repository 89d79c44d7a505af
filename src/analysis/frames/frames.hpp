// Frames of the input video: extraction into a run workspace, perceptual hashes, duplicates,
// similar runs, the frame classifier and the thinning of camera scenes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/frames/image.hpp"
#include "core/progress.hpp"

namespace elvora::frames {

// ---- Frame extraction --------------------------------------------------------------------

// One extracted frame. Candidates are shared: the selection steps mark them in place, and the
// analysis run keeps the full list to delete the files of the dropped ones.
struct FrameCandidate {
    std::int64_t timestamp_ms = 0;
    // Empty once the file has been deleted.
    std::string frame_path;
    std::optional<std::uint64_t> phash;
    // When the next frame begins (for the last one, the end of the extracted range).
    std::optional<std::int64_t> next_timestamp_ms;
    bool is_duplicate = false;
    // "duplicate-hash", "grouped-earlier-version", "scene-thinned" or "tracking-thinned".
    std::optional<std::string> skip_reason;
};

using Candidates = std::vector<std::shared_ptr<FrameCandidate>>;

nlohmann::ordered_json to_json(const FrameCandidate& candidate);

// Bytes one extracted frame is assumed to take on disk, for the free-space check.
inline constexpr std::int64_t FRAME_SIZE_ESTIMATE_BYTES = 300000;

// How many frames the range is expected to give: at least one.
std::int64_t _estimated_frame_count(std::int64_t start_ms, std::int64_t end_ms,
                                    double interval_seconds);

// One FFmpeg pass that writes a JPEG every interval_seconds between start_ms and end_ms (the
// probed duration when not given) into the workspace's frames folder, after proving that
// folder is Elvora's own and the disk has room. Candidates come back in time order.
Candidates extract_frames(const std::string& video_path, const std::filesystem::path& workspace,
                          std::optional<double> interval_seconds = std::nullopt,
                          std::int64_t start_ms = 0,
                          std::optional<std::int64_t> end_ms = std::nullopt,
                          const ProgressCallback& progress = nullptr);

// ---- Frame selection ---------------------------------------------------------------------

// Fills every candidate's perceptual hash, on all cores; fails (the first failing frame in
// list order) when an image cannot be read.
Candidates& compute_hashes(Candidates& candidates);

// Marks a frame nearly identical (distance below threshold) to a kept frame at most
// window_seconds away as "duplicate-hash".
Candidates& deduplicate(Candidates& candidates, std::optional<int> threshold = std::nullopt,
                        std::optional<double> window_seconds = std::nullopt);

// The unmarked candidates, in order.
Candidates get_unique_candidates(const Candidates& candidates);

// Deletes the files of the marked candidates and clears their paths.
void cleanup_duplicate_frames(Candidates& candidates);

// Deletes one candidate's file and clears its path.
void cleanup_frame(FrameCandidate& candidate);

// Of each run of consecutive near-identical frames, keeps only the last; the others are
// "grouped-earlier-version".
Candidates& group_similar_runs(Candidates& candidates, std::optional<int> threshold = std::nullopt);

// What the frame classifier measures on a 320-pixel-wide copy of a frame.
struct FrameMeasures {
    int flat_blocks = 0;
    int blocks = 0;
    double edge_density = 0;
    // Nothing when the frame is too small for one colour block.
    std::optional<double> colour_variance;
    double saturation = 0;
};

// Measures an RGB image as it is (no scaling).
FrameMeasures _measure_frame(const image::Image& rgb);

// "likely-slide", "likely-scene" or "unknown" from the measures.
std::string _classify_measures(const FrameMeasures& measures);

// "likely-slide", "likely-scene" or "unknown" for one frame image; "unknown" on any failure.
std::string classify_frame_type(const std::filesystem::path& image_path);

// Thins camera scenes to one per SCENE_THIN_INTERVAL_SECONDS ("scene-thinned"), then chains of
// frames similar to the last kept one by their type's interval ("tracking-thinned").
Candidates& thin_scene_frames(Candidates& candidates, std::optional<int> threshold = std::nullopt);

}  // namespace elvora::frames
