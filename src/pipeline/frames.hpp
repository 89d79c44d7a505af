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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace elvora::frames
