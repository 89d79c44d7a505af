// Frames and the media tools they come from.
//
// Media-tool basics shared by analysis and rendering: where ffmpeg and ffprobe are, how long
// one FFmpeg job may take, the input-format guard, and the probe of the input video.
//
// The private run workspaces under Elvora's own folder, and the proofs that a path stored in a
// user-editable file names one of Elvora's own frame files before it is read or deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/image.hpp"
#include "pipeline/progress.hpp"

namespace elvora::frames {

// FFmpeg demuxers allowed to open a file the user chose (or one derived from it).
inline constexpr std::string_view USER_INPUT_FORMATS =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf,flv,mpegts,mpeg,mpegvideo,wav,mp3,image2,"
    "image2pipe";

// Goes directly after the program path of every ffmpeg or ffprobe command on such a file.
inline const std::vector<std::string> GUARD_USER_INPUT = {"-format_whitelist",
                                                          std::string(USER_INPUT_FORMATS)};

// The probed facts of an input video.
struct VideoInfo {
    std::string path;
    std::int64_t duration_ms = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string codec;
    std::string container;
    double fps = 0;
};

nlohmann::ordered_json to_json(const VideoInfo& info);

// Looks for a program: <bundle_tools>/<name>, then <development_root>/bin/<name> (each only
// when it is a regular file, a link to one counts), then the first executable on PATH.
// Throws NotFoundError when none is found.
std::filesystem::path find_program(const std::string& name,
                                   const std::optional<std::filesystem::path>& bundle_tools,
                                   const std::optional<std::filesystem::path>& development_root);

// The first executable regular file called name in PATH's folders (empty entries skipped).
std::optional<std::filesystem::path> search_path(const std::string& name);

// The lookup above from where this program runs; repeated on every call.
std::filesystem::path get_ffmpeg();
std::filesystem::path get_ffprobe();

// Wall-clock time-out in seconds for one FFmpeg job over this much media.
double media_timeout(double duration_ms);

// Probes the input video against the input ceilings before any expensive work.
VideoInfo probe_video(const std::string& path);

// ---- Private workspaces and frame files ---------------------------------------------------

// The ownership marker inside every frames folder Elvora creates.
inline constexpr std::string_view FRAMES_MARKER_NAME = ".elvora_frames";
inline constexpr std::string_view FRAMES_MARKER_TEXT =
    "Created by Elvora. Files in this folder are deleted automatically.\n";
inline constexpr std::string_view RUN_WORKSPACE_PREFIX = "run-";
inline constexpr int STALE_WORKSPACE_DAYS = 7;

// "frame_" + one or more digits + ".jpg", nothing before or after.
bool is_frame_file_name(std::string_view name);

std::filesystem::path frames_dir_for(const std::filesystem::path& base);
std::filesystem::path workspace_frames_dir(const std::filesystem::path& workspace);
std::filesystem::path workspace_tts_dir(const std::filesystem::path& workspace);

// Elvora's own folder, created (mode 0700) when missing and tightened to 0700 when we own it.
std::filesystem::path app_support_dir();

// The verified workspace root inside it; InputError when it is a link, belongs to another
// account, or lies below a folder that other accounts can change.
std::filesystem::path app_workspace_root();

// A new, empty run workspace (mode 0700) with an unpredictable name.
std::filesystem::path create_frames_workspace();

// True only for one of Elvora's own run workspaces (never throws).
bool is_app_workspace(const std::filesystem::path& path);

// Deletes the workspace when it is proved to be one of Elvora's own; otherwise nothing.
void cleanup_frames_workspace(const std::filesystem::path& workspace);

// Deletes Elvora's workspaces whose own entry has not changed for max_age_days; returns how
// many. Never throws.
int purge_stale_workspaces(double max_age_days = STALE_WORKSPACE_DAYS);

// Deletes a frame file once it is proved to be Elvora's own in the marked frames_root; true
// when one was deleted. Never throws.
bool safe_remove_frame(const std::filesystem::path& frame_path,
                       const std::filesystem::path& frames_root);

// The same proof, answering the frame's resolved path instead of deleting it.
std::optional<std::filesystem::path> resolve_app_frame(const std::filesystem::path& frame_path,
                                                       const std::filesystem::path& frames_root);

// Deletes Elvora's own files (marker and frame files) from <output_dir>/frames, and the folder
// when that leaves it empty. Never throws; leaves everything else in place.
void cleanup_frames_dir(const std::filesystem::path& output_dir);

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
