// Safe writing into the user's output folder, which Elvora does not control: the folder is
// checked against other accounts before a run and before every finished file, and every
// finished file is written to a fresh temporary file and renamed over its destination in one
// step.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvora::safe_output {

namespace fs = std::filesystem;

// Prefix of the temporary files that atomic_output creates beside their destination.
inline constexpr std::string_view TEMP_PREFIX = ".elvora-tmp-";

// What the safety checks of a folder see at a path, the last component not followed.
struct FolderFacts {
    int error = 0;  // errno when the path could not be read, else 0
    bool is_symlink = false;
    bool is_folder = false;
    bool owned_by_me = false;         // by the effective user
    bool writable_by_others = false;  // group or others may write
};

// The facts the folder checks of the output folder, the frames folder and the workspace root
// are made of; each check words its own refusal.
FolderFacts examine_folder(const fs::path& path);

// Refuses (InputError with the problem and the fix) an output folder that is a symbolic link,
// cannot be read, is not a folder, belongs to another account, is writable by group or
// others, has an ancestor that another account could change, or carries an access-control
// entry that lets another account add or replace entries.
void verify_output_dir(const fs::path& output_dir);

// Refuses (InputError naming the folder, the reason and the fix) an output folder that a file
// cannot be written into: read-only, full, or not ours to write. Proved by writing and removing
// a small probe file, so that a run learns it before any work rather than at its first file.
void verify_writable(const fs::path& folder);

// Refuses (InputError naming the longest name and the limit) names that the file system of
// folder cannot hold, before any work is done for files that could never be written.
void verify_names_fit(const fs::path& folder, const std::vector<std::string>& names);

// Nothing, or a regular file, may stand at path; anything else is refused (InputError).
void require_regular_or_absent(const fs::path& path);

// Writes a finished file: verifies the destination's folder, creates an empty temporary file
// there (owner-only, exclusively, unpredictable name with the destination's extension), lets
// produce write the whole file at that path, then sets the mode and renames it over the
// destination in one step. On any failure, produce's own included, the temporary file is
// removed and the destination is exactly as it was.
void atomic_output(const fs::path& destination,
                   const std::function<void(const fs::path& temporary)>& produce,
                   mode_t mode = 0644);

// A text file written by atomic_output, whole or not at all; an empty text makes an empty
// file. FileSystemError naming the file and the system's reason when it cannot be written.
void write_text_file(const fs::path& destination, std::string_view text, mode_t mode = 0644);

// Removes the temporary files that atomic_output left in folder when its process was killed:
// those whose writer no longer holds them (a writer holds a lock on its file until the
// rename). A file another run is writing is never touched. Returns how many; never throws.
int remove_unfinished_files(const fs::path& folder);

// The same, and the log line that says what it removed (nothing when it removed nothing).
std::optional<std::string> clear_unfinished_files(const fs::path& folder);

// The first folder at or above path's parent that another account could change, or nothing.
// Symbolic links on the way have their real location and its ancestry walked too; a link that
// cannot be resolved, and a level whose status cannot be read, count as hostile.
std::optional<fs::path> _hostile_ancestor(const fs::path& path);

// True when the folder's mode lets group or others write without the sticky bit, or when an
// access-control entry grants another account a planting right.
bool _dir_is_hostile(const struct stat& own_status, const fs::path& path);

// The text of the first access-control entry on path that grants another account the right
// to add, replace or delete entries, or nothing.
std::optional<std::string> acl_grant_to_others(const fs::path& path);

// The effective user's account name, or "" when it cannot be found.
std::string _current_user_name();

namespace detail {

// The standard output of a short listing command (untracked, 15 s), or nothing when it cannot
// run, fails or hangs.
std::optional<std::string> command_output(const std::vector<std::string>& command);

}  // namespace detail

}  // namespace elvora::safe_output
