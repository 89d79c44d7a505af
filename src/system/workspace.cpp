/*
 * Creates run folders under one verified root and deletes them again only after a proof of
 * ownership and a lock check. Users of a workspace share a flock on its folder through
 * WorkspaceHold; remove_unheld needs the same lock exclusively, so deletion and use exclude each
 * other across processes. The clean-up functions for whole workspaces pass through
 * is_app_workspace, which verifies the root anew on each call, before they reach remove_unheld.
 * Single frame files take another path: prove_frame opens their folder, and later steps work
 * relative to that descriptor instead of looking the path up again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/random_name.hpp"
#include "platform/app_paths.hpp"
#include "platform/words.hpp"
#include "system/safe_output.hpp"
#include "system/unique_fd.hpp"
#include "system/workspace.hpp"

namespace elvora::workspace {

namespace fs = std::filesystem;

namespace {

// Describes the entry itself and not the target of a link; own is filled only when this returns
// true.
bool lstat_ok(const fs::path& path, struct stat& own) {
    return ::lstat(path.c_str(), &own) == 0;
}

// The absolute path with every link resolved, as far as the path exists; nothing on error.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return std::nullopt;
    fs::path real = fs::weakly_canonical(absolute, ec);
    if (ec)
        return std::nullopt;
    return real;
}

// An entry that already exists is accepted as it is, whatever its type or mode, so
// app_workspace_root examines the root after calling this.
void make_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileSystemError(
            fmt::format("Cannot create the folder {}: {}", path.string(), std::strerror(errno)));
    }
}

bool is_app_entry_name(std::string_view name) {
    return name == FRAMES_MARKER_NAME || is_frame_file_name(name);
}

// The proof shared by safe_remove_frame and resolve_app_frame: the frame's folder, opened
// without following a link, and the frame's file name in it.
struct ProvedFrame {
    // Keeps the checked directory open, so safe_remove_frame deletes from that very directory even
    // if its path has since come to name another one.
    UniqueFd folder;
    fs::path resolved_folder;
    std::string name;
};

// Returns null as soon as one check fails. The cheap checks by name and path run first, then the
// marker and the frame are looked up through the opened folder.
std::unique_ptr<ProvedFrame> prove_frame(const fs::path& frame_path, const fs::path& frames_root) {
    if (frame_path.empty() || frames_root.empty())
        return nullptr;
    std::string name = frame_path.filename().string();
    if (!is_frame_file_name(name))
        return nullptr;
    // The root must not be a link itself: resolved() below would follow it, and the comparison
    // would then be made with the link's target.
    struct stat own {};
    if (!lstat_ok(frames_root, own) || S_ISLNK(own.st_mode))
        return nullptr;
    if (!lstat_ok(frame_path, own) || !S_ISREG(own.st_mode))
        return nullptr;
    std::error_code ec;
    // Only the parent is resolved, so the last part keeps the name checked above. With root
    // /w/frames, the frame /w/frames/../frames/frame_3.jpg has the parent /w/frames and passes,
    // while /w/frames/old/frame_3.jpg has the parent /w/frames/old and fails.
    auto parent = resolved(fs::absolute(frame_path, ec).parent_path());
    auto root = resolved(frames_root);
    if (ec || !parent || !root || *parent != *root)
        return nullptr;

    auto proof = std::make_unique<ProvedFrame>();
    proof->folder.reset(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!proof->folder.valid())
        return nullptr;
    // Checked again through the opened folder, so a folder or file swapped in between the
    // checks above and the use below is still caught.
    struct stat marker {};
    // Without the marker the folder does not count as Elvora's, even when the frame's name fits.
    // The name goes through std::string because a string_view does not promise the terminating
    // zero that fstatat needs.
    if (::fstatat(proof->folder.get(), std::string(FRAMES_MARKER_NAME).c_str(), &marker,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(marker.st_mode)) {
        return nullptr;
    }
    struct stat frame {};
    if (::fstatat(proof->folder.get(), name.c_str(), &frame, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(frame.st_mode)) {
        return nullptr;
    }
    proof->resolved_folder = *parent;
    proof->name = name;
    return proof;
}

}  // namespace

bool is_frame_file_name(std::string_view name) {
    constexpr std::string_view prefix = "frame_";
    constexpr std::string_view suffix = ".jpg";
    // Prefix and suffix take 10 characters together, so "frame_.jpg" stops here for want of a
    // digit and "frame_7.jpg" with 11 goes on.
    if (name.size() <= prefix.size() + suffix.size())
        return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    // For "frame_0012.jpg", 14 characters long, this takes 14 - 6 - 4 = 4 characters from position
    // 6: "0012".
    auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

fs::path frames_dir_for(const fs::path& base) {
    return base / "frames";
}
fs::path workspace_frames_dir(const fs::path& workspace) {
    return workspace / "frames";
}
fs::path workspace_tts_dir(const fs::path& workspace) {
    return workspace / "tts";
}

fs::path app_support_dir() {
    fs::path folder = platform::application_folder();
    std::error_code ec;
    // mkdir in make_private_dir creates one level only, so the parents have to exist first. They
    // get the default mode; the private mode is for the last folder.
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
        throw FileSystemError(fmt::format("Cannot create the folder {}: {}",
                                          folder.parent_path().string(), ec.message()));
    }
    make_private_dir(folder);
    // The mask 07777 drops the file type and keeps the permission and special bits: a folder of
    // ours with mode 0755 differs from 0700 and is tightened, one with 0700 is left alone.
    struct stat own {};
    if (::stat(folder.c_str(), &own) == 0 && own.st_uid == ::geteuid() &&
        (own.st_mode & 07777) != 0700) {
        ::chmod(folder.c_str(), 0700);  // best effort: the checks of the root still apply
    }
    return folder;
}

// Creates the root when it is missing, so even a caller that only asks a question, such as
// is_app_workspace, can bring it into being.
fs::path app_workspace_root() {
    fs::path root = app_support_dir() / "workspaces";
    make_private_dir(root);
    const safe_output::FolderFacts facts = safe_output::examine_folder(root);
    if (facts.error != 0) {
        throw FileSystemError(fmt::format("Cannot read the folder {}: {}", root.string(),
                                          std::strerror(facts.error)));
    }
    if (facts.is_symlink) {
        throw InputError(fmt::format(
            "Elvora's workspace folder is a symlink and cannot be used: {}. Remove it and try "
            "again.",
            root.string()));
    }
    if (!facts.owned_by_me) {
        throw InputError(fmt::format(
            "Elvora's workspace folder belongs to another user account: {}. Remove it and try "
            "again.",
            root.string()));
    }
    // Comes after the link and owner checks because chmod follows links and works only on what the
    // account owns.
    if (facts.writable_by_others)
        ::chmod(root.c_str(), 0700);
    // A private root is not enough: whoever can change a folder above it could rename the root and
    // put another in its place.
    if (auto hostile = safe_output::_hostile_ancestor(root)) {
        throw InputError(
            fmt::format("The folder {} can be changed by other accounts on {}, so Elvora's private "
                        "workspace underneath it cannot be trusted. Run: chmod go-w '{}'",
                        hostile->string(), platform::THIS_COMPUTER, hostile->string()));
    }
    return root;
}

fs::path create_frames_workspace() {
    fs::path root = app_workspace_root();
    // mkdir tests and creates in one step, so a folder returned here is new and not one that
    // another run just took. A name already in use leads to a fresh random one, for at most 17
    // tries (attempt 0 to 16); any other error throws at once.
    for (int attempt = 0;; ++attempt) {
        fs::path workspace = root / (std::string(RUN_WORKSPACE_PREFIX) + random_hex());
        if (::mkdir(workspace.c_str(), 0700) == 0)
            return workspace;
        if (errno != EEXIST || attempt >= 16) {
            throw FileSystemError(fmt::format("Cannot create a workspace in {}: {}", root.string(),
                                              std::strerror(errno)));
        }
    }
}

// The lock lives as long as the opened folder does, so closing folder_ gives it up. Shared locks
// go together; LOCK_SH waits only while someone holds the exclusive one.
WorkspaceHold::WorkspaceHold(const fs::path& workspace)
    : folder_(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    struct stat own {};
    // A deletion holds the lock exclusively until the folder is gone: after it, nothing is left.
    if (folder_.valid() &&
        (::flock(folder_.get(), LOCK_SH) != 0 || ::fstat(folder_.get(), &own) != 0 ||
         own.st_nlink == 0)) {
        // Once the wait is over, the descriptor may refer to a folder that is already deleted,
        // which shows as a link count of 0. Closing it makes held() false.
        folder_.reset();
    }
}

namespace {
// Declared ahead for the destructor below; both unnamed namespaces in this source are the same
// one, so the definition further down matches.
bool remove_unheld(const fs::path& workspace);
}  // namespace

ScopedWorkspace::ScopedWorkspace() : path_(create_frames_workspace()) {
    // The hold comes before the marker: remove_stopped_scratch_workspaces deletes a marked folder
    // that nobody holds, and in the other order it could take this one at birth.
    hold_.emplace(path_);
    // Only the presence of this empty file counts. If it cannot be made, the workspace still
    // works, but after a kill it waits for purge_stale_workspaces instead of going with the next
    // scratch clean-up.
    const int marker = ::open((path_ / std::string(SCRATCH_MARKER_NAME)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (marker >= 0)
        ::close(marker);
}

ScopedWorkspace::~ScopedWorkspace() {
    // remove_unheld opens the folder anew and asks for an exclusive lock, which our own shared
    // lock would block. The retries below sleep 10 ms each, so they add about one second at most.
    hold_.reset();
    if (!is_app_workspace(path_))
        return;
    // Only this object holds its folder, but a program that another thread is starting holds a
    // copy of the lock between its fork and its exec: wait that out rather than leave the
    // folder behind.
    for (int attempt = 0; attempt < 100 && !remove_unheld(path_) && fs::exists(path_); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool is_app_workspace(const fs::path& path) {
    if (path.empty())
        return false;
    fs::path root;
    // When the root itself cannot be verified, nothing under it can be proved, so the answer is
    // no.
    try {
        root = app_workspace_root();
    } catch (const Error&) {
        return false;
    }
    auto real = resolved(path);
    auto real_root = resolved(root);
    // Only a direct child of the root counts: root/run-ab12 passes, while root/run-ab12/frames has
    // the run folder as its parent and fails.
    if (!real || !real_root || real->parent_path() != *real_root)
        return false;
    if (!real->filename().string().starts_with(RUN_WORKSPACE_PREFIX))
        return false;
    struct stat own {};
    // Looks at the path as it was given, not the resolved one, so a link that leads to a real
    // workspace is not a directory here and is refused.
    if (!lstat_ok(path, own))
        return false;
    return S_ISDIR(own.st_mode) && own.st_uid == ::geteuid();
}

namespace {

// Deletes a proved workspace unless a run holds it; true when it went.
bool remove_unheld(const fs::path& workspace) {
    // The exclusive lock stays until this descriptor closes on return, after the deletion. A
    // WorkspaceHold waiting meanwhile then wakes to a link count of 0. LOCK_NB makes a folder in
    // use fail at once instead of waiting for its run to end.
    UniqueFd folder(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
        return false;  // a run still uses it, and deletes it when it ends
    std::error_code ec;
    fs::remove_all(workspace, ec);  // what cannot be deleted stays for the purge
    return !ec;
}

}  // namespace

void cleanup_frames_workspace(const fs::path& workspace) {
    // remove_unheld checks the lock and not whose folder it is, so the proof has to come first.
    if (!is_app_workspace(workspace))
        return;
    remove_unheld(workspace);
}

int remove_stopped_scratch_workspaces() {
    fs::path root;
    try {
        root = app_workspace_root();
    } catch (const std::exception&) {
        return 0;
    }
    std::error_code ec;
    int removed = 0;
    // An error while listing ends the loop through ec, and the count reached so far is returned.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code marker_ec;
        // The name and marker tests are cheap and come first; is_app_workspace verifies the root
        // again for each entry that gets that far.
        if (!it->path().filename().string().starts_with(RUN_WORKSPACE_PREFIX) ||
            !fs::is_regular_file(it->path() / std::string(SCRATCH_MARKER_NAME), marker_ec) ||
            !is_app_workspace(it->path())) {
            continue;
        }
        if (remove_unheld(it->path()))
            ++removed;
    }
    return removed;
}

int remove_stopped_speech(const fs::path& workspace) {
    if (!is_app_workspace(workspace))
        return 0;
    std::error_code ec;
    int removed = 0;
    // A workspace without a tts folder sets ec here, so the loop does not run and the result is 0.
    for (fs::directory_iterator it(workspace_tts_dir(workspace), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code kind_ec;
        // is_directory follows links, so is_symlink is asked as well. The lock tested is the one
        // on the mix folder itself, not on the workspace around it.
        if (it->path().filename().string().starts_with("mix-") && it->is_directory(kind_ec) &&
            !it->is_symlink(kind_ec) && remove_unheld(it->path()))
            ++removed;
    }
    return removed;
}

std::optional<std::string> clear_stopped_scratch_workspaces() {
    const int stopped = remove_stopped_scratch_workspaces();
    if (stopped == 0)
        return std::nullopt;
    // One run gives "1 run that was stopped", three give "3 runs that were stopped".
    return fmt::format("Deleted the working files of {} run{} that {} stopped.", stopped,
                       stopped == 1 ? "" : "s", stopped == 1 ? "was" : "were");
}

int purge_stale_workspaces(double max_age_days) {
    fs::path root;
    try {
        root = app_workspace_root();
    } catch (const std::exception&) {
        return 0;
    }
    auto now = std::chrono::system_clock::now();
    // With 7 days this is now minus 7 * 86400 = 604800 seconds; the value passes through double,
    // so parts of a day work too.
    auto cutoff = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(max_age_days * 86400.0));
    std::error_code ec;
    fs::directory_iterator entries(root, ec);
    if (ec)
        return 0;
    int purged = 0;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(RUN_WORKSPACE_PREFIX))
            continue;
        struct stat own {};
        if (!lstat_ok(entry.path(), own))
            continue;
        // A folder's own time moves when entries directly in it are added, removed or renamed, not
        // when files deeper down are written. A long run can therefore look old, and the lock in
        // remove_unheld is what keeps it.
        auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(own.st_mtim.tv_sec) +
                std::chrono::nanoseconds(own.st_mtim.tv_nsec)));
        // Only strictly older folders go; one changed exactly at the cutoff stays.
        if (changed >= cutoff)
            continue;
        if (!is_app_workspace(entry.path()))
            continue;
        if (remove_unheld(entry.path()))
            ++purged;
    }
    return purged;
}

bool safe_remove_frame(const fs::path& frame_path, const fs::path& frames_root) {
    try {
        auto proof = prove_frame(frame_path, frames_root);
        if (!proof)
            return false;
        // Deletes by name relative to the proved folder. The flag 0 means files only, so a
        // directory under that name would make the call fail.
        return ::unlinkat(proof->folder.get(), proof->name.c_str(), 0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<fs::path> resolve_app_frame(const fs::path& frame_path, const fs::path& frames_root) {
    try {
        auto proof = prove_frame(frame_path, frames_root);
        if (!proof)
            return std::nullopt;
        // Built from the resolved folder and the checked name, so links and ".." parts in the
        // caller's path are gone from the answer.
        return proof->resolved_folder / proof->name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void cleanup_frames_dir(const fs::path& output_dir) {
    try {
        fs::path frames = frames_dir_for(output_dir);
        UniqueFd folder(::open(frames.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid())
            return;  // missing, a link, or not a folder
        struct stat marker {};
        if (::fstatat(folder.get(), std::string(FRAMES_MARKER_NAME).c_str(), &marker,
                      AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(marker.st_mode)) {
            return;
        }
        // closedir closes the descriptor it was given, while folder is still needed for the checks
        // and deletions after the listing, so the listing gets a duplicate.
        int listing_fd = ::dup(folder.get());
        if (listing_fd < 0)
            return;
        DIR* listing = ::fdopendir(listing_fd);
        // fdopendir takes the descriptor over only when it succeeds; on failure it is still ours
        // to close.
        if (listing == nullptr) {
            ::close(listing_fd);
            return;
        }
        // Names are collected first and deleted afterwards, so the folder does not change while it
        // is being read.
        std::vector<std::string> ours;
        while (dirent* entry = ::readdir(listing)) {
            if (is_app_entry_name(entry->d_name))
                ours.emplace_back(entry->d_name);
        }
        ::closedir(listing);
        for (const auto& name : ours) {
            struct stat own {};
            // The name alone is not enough: a directory or link called "frame_1.jpg" is not a
            // regular file and stays, which also keeps the folder from being removed.
            if (::fstatat(folder.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(own.st_mode)) {
                ::unlinkat(folder.get(), name.c_str(), 0);
            }
        }
        ::rmdir(frames.c_str());  // only an empty folder goes; rmdir never follows a link
    } catch (const std::exception&) {
        // Clean-up is best effort: whatever stays is left in place.
    }
}

}  // namespace elvora::workspace
