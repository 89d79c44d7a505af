// Elvora's own folder, the private run workspaces under it, and the proofs that a path stored
// in a user-editable file names one of Elvora's own frame files before it is read or deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system/unique_fd.hpp"

namespace elvora::workspace {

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

// Says "a run is using this workspace" for as long as it lives: a shared lock on the folder,
// which the kernel lets go when the process ends, however it ends. A workspace is deleted only
// when no run holds it, so two runs can share one and the first to end leaves it to the other.
class WorkspaceHold {
  public:
    // Waits while the workspace is being deleted; then holds it, or nothing when it is gone.
    explicit WorkspaceHold(const std::filesystem::path& workspace);
    bool held() const { return folder_.valid(); }

  private:
    UniqueFd folder_;
};

// The name of the marker a scratch workspace carries: nothing in it outlives its run, so once
// no run holds it, it can go at once.
inline constexpr std::string_view SCRATCH_MARKER_NAME = ".elvora-scratch";

// A new scratch workspace, held while the object lives and deleted when it goes, however the
// run ends; a killed run's is deleted by the next run (remove_stopped_scratch_workspaces).
class ScopedWorkspace {
  public:
    ScopedWorkspace();
    ~ScopedWorkspace();
    ScopedWorkspace(const ScopedWorkspace&) = delete;
    ScopedWorkspace& operator=(const ScopedWorkspace&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::optional<WorkspaceHold> hold_;
};

// True only for one of Elvora's own run workspaces (never throws).
bool is_app_workspace(const std::filesystem::path& path);

// Deletes the workspace when it is proved to be one of Elvora's own and no run holds it
// (a caller lets go of its own hold first); otherwise nothing.
void cleanup_frames_workspace(const std::filesystem::path& workspace);

// Deletes Elvora's workspaces whose own entry has not changed for max_age_days; returns how
// many. Never throws.
// A workspace a run holds is never deleted.
int purge_stale_workspaces(double max_age_days = STALE_WORKSPACE_DAYS);

// Deletes the scratch workspaces no run holds: those of runs that were killed. Returns how
// many; never throws.
int remove_stopped_scratch_workspaces();

// Deletes the speech folders ("tts/mix-…") of a run workspace that no mix holds: those of
// mixes that were killed. Returns how many; never throws.
int remove_stopped_speech(const std::filesystem::path& workspace);

// The same, and the log line that says what it deleted (nothing when it deleted nothing).
std::optional<std::string> clear_stopped_scratch_workspaces();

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

}  // namespace elvora::workspace
