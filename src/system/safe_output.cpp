/*
 * Judges whether a folder may receive output, then puts files there through a temporary file and a
 * rename. verify_output_dir joins the facts from examine_folder, a walk over the ancestors and an
 * ACL check, and throws InputError at the first problem. atomic_output and write_text_file share
 * write_finished, which verifies and opens the folder, creates and locks a temporary file, has a
 * callback fill it and renames it. remove_unfinished_files is the other side of that protocol: it
 * looks for the same TEMP_PREFIX and tries the same lock, so a change to either must be made on
 * both sides.
 */
#include "system/safe_output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/random_name.hpp"
#include "core/text.hpp"
#include "platform/folder_acl.hpp"
#include "platform/words.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/unique_fd.hpp"

namespace elvora::safe_output {

namespace {

// Locks the file just created at name and proves it is still the one there (a sweep of
// leftovers may have taken it between its creation and the lock).
bool locked_in_place(int dir, const std::string& name, int fd) {
    // The lock comes before the comparison: once it is held, a sweep can no longer take the file,
    // so the answer stays true. LOCK_NB returns at once when a sweep holds the lock, and the
    // caller then picks a new name.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat own {};
    struct stat there {};
    return ::fstat(fd, &own) == 0 &&
           ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           own.st_ino == there.st_ino && own.st_dev == there.st_dev;
}

bool writable_by_others(mode_t mode) {
    // Either bit is enough: 0775 and 0757 count as writable by others, 0755 does not.
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The absolute form of a path with "." and ".." taken out as text and no trailing separator.
fs::path absolute_path(const fs::path& path) {
    fs::path absolute = fs::absolute(path).lexically_normal();
    // "/a/b/../c/" normalises to "/a/c/", whose parent_path would be "/a/c" again; dropping the
    // separator makes it "/a". The root stays as it is.
    if (!absolute.has_filename() && absolute != absolute.root_path()) {
        absolute = absolute.parent_path();
    }
    return absolute;
}

// Climbs from start to the root and returns the first path that fails, or nothing. At a link it
// checks the target's whole chain and then goes on from the link's own parent, because whoever can
// change that folder can point the link elsewhere. For /home/u/link leading to /data/out it judges
// /data/out, /data and /, then /home/u and /home. The shared visited set ends the climb where a
// path was already judged.
std::optional<fs::path> walk_from(const fs::path& start, std::set<std::string>& visited) {
    fs::path current = start;
    while (!current.empty() && !visited.contains(current.string())) {
        visited.insert(current.string());
        struct stat own {};
        // A path that cannot be examined is reported like a hostile one, not skipped.
        if (::lstat(current.c_str(), &own) != 0)
            return current;
        if (S_ISLNK(own.st_mode)) {
            std::error_code ec;
            fs::path resolved = fs::canonical(current, ec);
            // A cycle, or a link that leads nowhere, cannot be vouched for.
            if (ec || resolved == current)
                return current;
            if (auto hostile = walk_from(resolved, visited))
                return hostile;
        } else if (_dir_is_hostile(own, current)) {
            return current;
        }
        fs::path parent = current.parent_path();
        // The root is its own parent, which ends the climb.
        if (parent == current)
            break;
        current = parent;
    }
    return std::nullopt;
}

std::string error_text(int code) {
    return std::strerror(code);
}

// Looks name up relative to dir_fd; path serves only the messages. An absent entry is fine, but
// any other lookup error refuses the output, since what stands there is then unknown.
void require_regular_or_absent_at(int dir_fd, const std::string& name, const fs::path& path) {
    struct stat own {};
    if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throw InputError(fmt::format("Cannot write to {}: {}", path.string(), error_text(errno)));
    }
    if (!S_ISREG(own.st_mode)) {
        throw InputError(fmt::format(
            "The output file {} already exists and is {}. Elvora never creates that, so writing "
            "there would write through it to somewhere else. Move it aside and try again.",
            path.string(), S_ISLNK(own.st_mode) ? "a symlink" : "not a regular file"));
    }
}

}  // namespace

// ---- Who may change a folder ------------------------------------------------------------

std::string _current_user_name() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 and leaves found null when the account has no entry, so both are
    // tested. The name points into buffer and is copied into the returned string before buffer
    // goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "";
    }
    return found->pw_name;
}

namespace detail {

// What a short listing program prints; nothing when it cannot run, fails or hangs. Not
// tracked: it answers within its time-out and never outlives the call.
std::optional<std::string> command_output(const std::vector<std::string>& command) {
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_seconds = 15;
    options.track = false;
    try {
        auto result = subprocess_tracker::run_tracked(command, options);
        // Output of a program that ended with a non-zero status is dropped, even if it printed
        // something.
        if (result.returncode != 0)
            return std::nullopt;
        return result.stdout_text;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace detail

std::optional<std::string> acl_grant_to_others(const fs::path& path) {
    return platform::folder_acl_grant_to_others(path, _current_user_name(), detail::command_output);
}

// The mode bits come first because they are already at hand, while the ACL check may have to run a
// program. A folder with mode 0777 is hostile at once; one with 1777 passes this test and still
// has its ACL examined.
bool _dir_is_hostile(const struct stat& own_status, const fs::path& path) {
    // In a sticky folder only an entry's owner may rename or delete it.
    if (writable_by_others(own_status.st_mode) && (own_status.st_mode & S_ISVTX) == 0) {
        return true;
    }
    return acl_grant_to_others(path).has_value();
}

// Starts at the parent, so path itself is not judged here; verify_output_dir applies its own,
// stricter tests to it.
std::optional<fs::path> _hostile_ancestor(const fs::path& path) {
    std::set<std::string> visited;
    return walk_from(absolute_path(path).parent_path(), visited);
}

// ---- The output folder ------------------------------------------------------------------

FolderFacts examine_folder(const fs::path& path) {
    FolderFacts facts;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) {
        // The caller must look at error before it relies on the other facts, which keep their
        // initial values here.
        facts.error = errno;
        return facts;
    }
    facts.is_symlink = S_ISLNK(own.st_mode);
    facts.is_folder = S_ISDIR(own.st_mode);
    facts.owned_by_me = own.st_uid == ::geteuid();
    facts.writable_by_others = writable_by_others(own.st_mode);
    return facts;
}

void verify_output_dir(const fs::path& output_dir) {
    const std::string shown = output_dir.string();
    const FolderFacts facts = examine_folder(output_dir);
    // Tested before is_folder, because lstat does not see a link as a folder and the message would
    // otherwise be "not a directory".
    if (facts.is_symlink) {
        throw InputError(fmt::format(
            "The output folder is a symlink and cannot be used: {}. Choose the real folder "
            "instead.",
            shown));
    }
    // Also ahead of is_folder, so that a missing folder is reported with the system's reason.
    if (facts.error != 0) {
        throw InputError(fmt::format("The output folder cannot be used: {} ({})", shown,
                                     error_text(facts.error)));
    }
    if (!facts.is_folder) {
        throw InputError(fmt::format("The output folder is not a directory: {}", shown));
    }
    if (!facts.owned_by_me) {
        throw InputError(fmt::format(
            "The output folder belongs to another user account and cannot be used: {}. Elvora "
            "writes your finished files there, so it only uses a folder you own. Choose a "
            "different output folder, or move that one aside.",
            shown));
    }
    // No exception for the sticky bit here: a folder with mode 1777 is accepted as an ancestor but
    // refused as the output folder itself.
    if (facts.writable_by_others) {
        throw InputError(fmt::format(
            "The output folder can be written to by other accounts on {}, so files placed "
            "there could be swapped for something else while Elvora works: {}. Choose a folder of "
            "your own inside it (in the desktop program, \"Create a subfolder for each video\" "
            "does that), a different output folder, or run: chmod go-w '{}'",
            platform::THIS_COMPUTER, shown, shown));
    }
    if (auto hostile = _hostile_ancestor(output_dir)) {
        throw InputError(fmt::format(
            "The folder {} can be changed by other accounts on {}, so the output folder "
            "underneath it could be swapped while Elvora is working. Choose an output folder "
            "somewhere else, or run: chmod go-w '{}'",
            hostile->string(), platform::THIS_COMPUTER, hostile->string()));
    }
    if (auto entry = acl_grant_to_others(output_dir)) {
        throw InputError(fmt::format(
            "The output folder has {} granting another account the right to add or replace "
            "files in it: \"{}\" on {}. {} Choose a different output folder, or remove the "
            "entry with: {}",
            platform::ACL_ENTRY_NAME, *entry, shown, platform::ACL_ENTRY_HIDDEN,
            platform::acl_removal_command(*entry, shown)));
    }
}

void require_regular_or_absent(const fs::path& path) {
    // AT_FDCWD resolves a relative path against the working directory; an absolute path ignores
    // it.
    require_regular_or_absent_at(AT_FDCWD, path.string(), path);
}

// ---- Atomic output ----------------------------------------------------------------------

void verify_writable(const fs::path& folder) {
    // The probe carries TEMP_PREFIX, so one left behind by a crash is picked up by
    // remove_unfinished_files.
    const fs::path probe = folder / (std::string(TEMP_PREFIX) + random_hex() + ".probe");
    UniqueFd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    int failure = file.valid() ? 0 : errno;
    if (file.valid()) {
        // Enough to meet a full disk: an empty file can still be made on one.
        const std::string block(64 * 1024, '\0');
        // fsync is part of the test, since a file system may accept the bytes first and report
        // missing space only when they are flushed.
        if (::write(file.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
            ::fsync(file.get()) != 0) {
            failure = errno != 0 ? errno : ENOSPC;
        }
        file.reset();
        ::unlink(probe.c_str());
    }
    if (failure != 0) {
        throw InputError(fmt::format(
            "Elvora cannot write into the output folder {} ({}). Free some space there, make "
            "it writable, or choose another output folder.",
            folder.string(), error_text(failure)));
    }
}

void verify_names_fit(const fs::path& folder, const std::vector<std::string>& names) {
    const long reported = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both on an error and when there is no fixed limit; 255 is used then.
    const std::size_t limit = reported > 0 ? static_cast<std::size_t>(reported) : 255;
    // Lengths are in bytes, not characters: 130 letters "ü" in composed UTF-8 make 260 bytes and
    // exceed a limit of 255. An empty list yields end() and passes.
    const auto longest = std::max_element(
        names.begin(), names.end(),
        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    if (longest != names.end() && longest->size() > limit) {
        throw InputError(fmt::format(
            "The file name {} is {} bytes long, and the file system of {} allows {}. Give the "
            "video a shorter name and try again.",
            *longest, longest->size(), folder.string(), limit));
    }
}

int remove_unfinished_files(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return 0;
    std::error_code error;
    int removed = 0;
    // Uses the error-code forms, so a folder that cannot be read further ends the sweep quietly
    // with the count reached so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(TEMP_PREFIX))
            continue;
        // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer.
        UniqueFd file(::openat(dir.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid()) {
            continue;  // not one of ours to judge
        }
        // A writer holds its lock until the rename: a free lock means the writer is gone.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat current {};
        // The lock may have been won just after a writer renamed its file into place. Comparing
        // inode and device again ensures that the name still belongs to the locked file before it
        // is unlinked.
        if (::fstatat(dir.get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
            current.st_ino == status.st_ino && current.st_dev == status.st_dev &&
            ::unlinkat(dir.get(), name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

std::optional<std::string> clear_unfinished_files(const fs::path& folder) {
    const int removed = remove_unfinished_files(folder);
    if (removed == 0)
        return std::nullopt;
    return fmt::format("Removed {} unfinished file{} left in {} by a run that was stopped.",
                       removed, removed == 1 ? "" : "s", folder.string());
}

namespace {

// Runs produce on a temporary file and renames the result to destination. Until the rename
// succeeds, an existing destination keeps its old content; on failure the temporary name is
// unlinked and the exception passed on.
void write_finished(const fs::path& destination,
                    const std::function<void(const fs::path& temporary)>& produce, mode_t mode,
                    bool empty_allowed) {
    const fs::path absolute = absolute_path(destination);
    const fs::path folder = absolute.parent_path();
    const std::string name = absolute.filename().string();
    verify_output_dir(folder);

    // Every later step works through this descriptor, so a folder swapped for another after
    // the check cannot receive the file.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        throw FileSystemError(fmt::format("Cannot open the output folder {}: {}", folder.string(),
                                          error_text(errno)));
    }
    // Checked before produce runs, so that an unusable destination is refused before the work is
    // done.
    require_regular_or_absent_at(dir.get(), name, destination);

    // The temporary name keeps the ending, ".mp4" for "clip.mp4", so a program that picks its
    // format from the file name still can.
    std::string extension = absolute.filename().extension().string();
    std::string temp_name;
    // Held until the file is renamed or removed: while it is, no sweep of leftovers takes the
    // file (remove_unfinished_files); once this process is gone, the lock is gone with it.
    UniqueFd writing;
    // A taken name and a file lost to a sweep draw on the same counter, so the loop gives up after
    // 17 tries.
    for (int attempt = 0;; ++attempt) {
        temp_name = std::string(TEMP_PREFIX) + random_hex() + extension;
        // Created with 0600, so other accounts cannot open the file while it is being filled; the
        // requested mode is set just before the rename.
        writing = UniqueFd(::openat(dir.get(), temp_name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (writing.valid() && locked_in_place(dir.get(), temp_name, writing.get()))
            break;
        if (writing.valid()) {
            writing.reset();  // a sweep took it between creation and lock: a new name
        } else if (errno != EEXIST || attempt >= 16) {
            throw FileSystemError(fmt::format("Cannot create a temporary file in {}: {}",
                                              folder.string(), error_text(errno)));
        }
        if (attempt >= 16) {
            throw FileSystemError(
                fmt::format("Cannot create a temporary file in {}: it keeps vanishing",
                            folder.string()));
        }
    }

    try {
        produce(folder / temp_name);
        struct stat written {};
        // A callback that returns normally has not proved that it wrote anything. An empty file
        // counts as a failure unless empty_allowed is set.
        if (::fstatat(dir.get(), temp_name.c_str(), &written, 0) != 0 ||
            !S_ISREG(written.st_mode) || (written.st_size == 0 && !empty_allowed)) {
            throw InputError(fmt::format("Nothing was written for {}.", name));
        }
        ::fchmodat(dir.get(), temp_name.c_str(), mode, 0);  // a failure leaves owner-only: fine
        // Checked again because something else may have appeared under the name while produce was
        // running.
        require_regular_or_absent_at(dir.get(), name, destination);
        // Both names are relative to dir. The rename replaces an existing file in one step, so a
        // reader finds either the old file or the finished one.
        if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
            throw FileSystemError(fmt::format("Cannot move the finished file into place as {}: {}",
                                              destination.string(), error_text(errno)));
        }
    } catch (...) {
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        throw;
    }
}

}  // namespace

void atomic_output(const fs::path& destination,
                   const std::function<void(const fs::path& temporary)>& produce, mode_t mode) {
    // An empty result is refused: for a produced file it means that nothing came out.
    write_finished(destination, produce, mode, false);
}

void write_text_file(const fs::path& destination, std::string_view text, mode_t mode) {
    write_finished(
        destination,
        [&](const fs::path& temporary) {
            // There is no O_CREAT because write_finished has already made the file; if it has
            // vanished, the open fails and no unlocked replacement appears.
            UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
            std::size_t done = 0;
            while (out.valid() && done < text.size()) {
                const ssize_t wrote = ::write(out.get(), text.data() + done, text.size() - done);
                if (wrote < 0 && errno == EINTR)
                    continue;
                if (wrote <= 0)
                    break;
                done += static_cast<std::size_t>(wrote);
            }
            // Flushed before write_finished renames the file, so a write error that shows up late
            // still leaves the old destination in place.
            if (!out.valid() || done < text.size() || ::fsync(out.get()) != 0) {
                throw FileSystemError(
                    fmt::format("Cannot write {}: {}", destination.string(), error_text(errno)));
            }
        },
        mode, true);
}

}  // namespace elvora::safe_output
