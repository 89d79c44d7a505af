/*
 * Puts a finished file in place in one step, after checking that other accounts cannot change the
 * folder it goes to. verify_output_dir judges the folder itself, then its ancestors through
 * walk_from, then its access control entries, and throws with advice at the first problem.
 * atomic_output runs that check, opens the folder, lets the caller fill a temporary file beside
 * the destination and renames it over the destination. If a step after the temporary file's
 * creation throws, that file is removed and the error passed on.
 */
#include "pipeline/safe_output.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "errors.hpp"
#include "pipeline/subprocess_tracker.hpp"
#include "platform/folder_acl.hpp"
#include "random_name.hpp"
#include "text.hpp"

namespace elvora::safe_output {

namespace {

// Rights that let their holder add, replace or remove entries, or gain the power to do so by
// changing owner or permissions. An entry granting only other rights, such as read, does not
// count.
const std::set<std::string, std::less<>> kPlantingRights = {
    "chown",        "write",        "append",        "delete",
    "add_file",     "writeattr",    "write_data",    "append_data",
    "delete_child", "writeextattr", "writesecurity", "add_subdirectory"};

// Covers the space and the codes from tab to carriage return, whatever the locale.
bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Mode 0775 counts because of the group bit; 0755 does not.
bool writable_by_others(mode_t mode) {
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The absolute form of a path with "." and ".." taken out as text and no trailing separator.
fs::path absolute_path(const fs::path& path) {
    fs::path absolute = fs::absolute(path).lexically_normal();
    // A path such as "/a/b/" still ends in a separator after normalising and has no file name; its
    // parent is "/a/b". Without this step, a caller taking parent_path would get the folder
    // itself. The root has no file name either and is kept.
    if (!absolute.has_filename() && absolute != absolute.root_path()) {
        absolute = absolute.parent_path();
    }
    return absolute;
}

// Climbs from start to the root and returns the first place others could change, or nothing. For
// "/a/link" pointing to "/c/d" it judges "/c/d", "/c" and "/", then goes on with "/a", since
// whoever can change "/a" can point the link elsewhere. The visited set is shared with the nested
// walks, so "/" is not judged twice and the recursion ends.
std::optional<fs::path> walk_from(const fs::path& start, std::set<std::string>& visited) {
    fs::path current = start;
    while (!current.empty() && !visited.contains(current.string())) {
        visited.insert(current.string());
        struct stat own {};
        // A place that cannot be examined is reported as hostile, not skipped.
        if (::lstat(current.c_str(), &own) != 0)
            return current;
        // A link's own mode says nothing about who can change its target, so the target and its
        // ancestors are walked instead.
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

// Closes a descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Accepts a regular file or no entry at all, and throws otherwise. The entry itself is examined,
// not what it points to, so even a link to a missing file is refused. The name is looked up
// relative to dir_fd; path serves the messages only.
void require_regular_or_absent_at(int dir_fd, const std::string& name, const fs::path& path) {
    struct stat own {};
    if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        // Absence is the one failure that is fine; after another error nothing is known about the
        // entry, so writing is refused.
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
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "";
    }
    // The name found points into the local buffer, so it is returned as a string copy.
    return found->pw_name;
}

// Finds the first numbered "allow" entry that gives a planting right to someone other than
// current_user and returns its text without the number. From " 0: group:staff allow read,add_file"
// the principal is "group:staff"; "read" is passed over, "add_file" matches, and "group:staff
// allow read,add_file" is returned.
std::optional<std::string> _acl_entry_from_ls_output(std::string_view output,
                                                     const std::string& current_user) {
    for (const auto& line : split_lines(output)) {
        // "^\s*\d+:\s*(?P<body>\S.*)$"
        std::size_t i = 0;
        while (i < line.size() && is_ascii_space(line[i]))
            ++i;
        std::size_t digits = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        // Lines without a number and a colon, such as the mode line that ls prints first, are not
        // entries.
        if (i == digits || i >= line.size() || line[i] != ':')
            continue;
        ++i;
        while (i < line.size() && is_ascii_space(line[i]))
            ++i;
        if (i >= line.size())
            continue;
        std::string body = line.substr(i);

        std::vector<std::string> words;
        std::size_t pos = 0;
        while (pos < body.size()) {
            while (pos < body.size() && is_ascii_space(body[pos])) {
                ++pos;
            }
            std::size_t start = pos;
            while (pos < body.size() && !is_ascii_space(body[pos])) {
                ++pos;
            }
            if (pos > start)
                words.push_back(body.substr(start, pos - start));
        }
        // The last word must be the rights and the one before it "allow", so deny entries drop out
        // here.
        if (words.size() < 3 || words[words.size() - 2] != "allow")
            continue;
        // What precedes "allow" is the principal, which may hold spaces. In "user:bob inherited
        // allow write" there are four words: 4 - 2 leaves two, and "inherited" takes one off,
        // giving "user:bob".
        std::size_t principal_words = words.size() - 2;
        if (words.size() >= 4 && words[words.size() - 3] == "inherited")
            principal_words -= 1;
        std::string principal;
        for (std::size_t w = 0; w < principal_words; ++w) {
            if (w > 0)
                principal += ' ';
            principal += words[w];
        }
        // Only the user's own entry is exempt. A group entry still counts, as a group can have
        // other members.
        if (principal == "user:" + current_user)
            continue;

        std::string_view rights = words.back();
        while (!rights.empty()) {
            auto comma = rights.find(',');
            if (kPlantingRights.contains(strip(rights.substr(0, comma))))
                return strip(body);
            if (comma == std::string_view::npos)
                break;
            rights.remove_prefix(comma + 1);
        }
    }
    return std::nullopt;
}

// Asks ls for the entry of the folder itself rather than its contents, with its access control
// list. Nothing comes back both when no entry matches and when ls gives no usable answer.
std::optional<std::string> _acl_grant_from_ls(const fs::path& path,
                                              const std::string& current_user) {
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.text = true;
    options.timeout_seconds = 15;
    options.track = false;
    try {
        auto result = subprocess_tracker::run_tracked({"/bin/ls", "-lde", path.string()}, options);
        if (result.returncode != 0)
            return std::nullopt;
        return _acl_entry_from_ls_output(*result.stdout_text, current_user);
    } catch (const Error&) {
        return std::nullopt;  // ls that cannot run or hangs tells nothing
    }
}

std::optional<std::string> acl_grant_to_others(const fs::path& path) {
    return platform::folder_acl_grant_to_others(path, _current_user_name());
}

// Mode 0777 is hostile, but 1777, as on a shared temporary folder, is not by its mode alone. The
// access control list is asked as well, because the mode bits do not show its grants.
bool _dir_is_hostile(const struct stat& own_status, const fs::path& path) {
    // In a sticky folder only an entry's owner may rename or delete it.
    if (writable_by_others(own_status.st_mode) && (own_status.st_mode & S_ISVTX) == 0) {
        return true;
    }
    return acl_grant_to_others(path).has_value();
}

// Starts at the parent, so the path itself is not judged here; verify_output_dir does that by a
// stricter rule.
std::optional<fs::path> _hostile_ancestor(const fs::path& path) {
    std::set<std::string> visited;
    return walk_from(absolute_path(path).parent_path(), visited);
}

// ---- The output folder ------------------------------------------------------------------

void verify_output_dir(const fs::path& output_dir) {
    const std::string shown = output_dir.string();
    struct stat own {};
    // Does not follow a link in the last place, so a linked folder is recognised as such rather
    // than judged by its target.
    int rc = ::lstat(output_dir.c_str(), &own);
    if (rc == 0 && S_ISLNK(own.st_mode)) {
        throw InputError(fmt::format(
            "The output folder is a symlink and cannot be used: {}. Choose the real folder "
            "instead.",
            shown));
    }
    if (rc != 0) {
        throw InputError(
            fmt::format("The output folder cannot be used: {} ({})", shown, error_text(errno)));
    }
    if (!S_ISDIR(own.st_mode)) {
        throw InputError(fmt::format("The output folder is not a directory: {}", shown));
    }
    // An owner can change the mode at will, so the mode test below would mean little for a folder
    // of another account.
    if (own.st_uid != ::geteuid()) {
        throw InputError(fmt::format(
            "The output folder belongs to another user account and cannot be used: {}. Elvora "
            "writes your finished files there, so it only uses a folder you own. Choose a "
            "different output folder, or move that one aside.",
            shown));
    }
    // No exception for the sticky bit here: a folder with mode 1777 passes as an ancestor but is
    // refused as the output folder, since others could still add files to it.
    if (writable_by_others(own.st_mode)) {
        throw InputError(fmt::format(
            "The output folder can be written to by other accounts on this Mac, so files placed "
            "there could be swapped for something else while Elvora works: {}. Turn on \"Create "
            "a subfolder for each video\" to write into a folder of your own instead, choose a "
            "different output folder, or run: chmod go-w '{}'",
            shown, shown));
    }
    if (auto hostile = _hostile_ancestor(output_dir)) {
        throw InputError(fmt::format(
            "The folder {} can be changed by other accounts on this Mac, so the output folder "
            "underneath it could be swapped while Elvora is working. Choose an output folder "
            "somewhere else, or run: chmod go-w '{}'",
            hostile->string(), hostile->string()));
    }
    if (auto entry = acl_grant_to_others(output_dir)) {
        throw InputError(fmt::format(
            "The output folder has a macOS permission entry granting another account the right "
            "to add or replace files in it: \"{}\" on {}. This does not show up in Finder or in "
            "`ls -l`; see it with `ls -lde`. Choose a different output folder, or remove the "
            "entry with: chmod -a '{}' '{}'",
            *entry, shown, *entry, shown));
    }
}

// For callers with a plain path: AT_FDCWD makes a relative one count from the current folder, and
// an absolute one ignores it.
void require_regular_or_absent(const fs::path& path) {
    require_regular_or_absent_at(AT_FDCWD, path.string(), path);
}

// ---- Atomic output ----------------------------------------------------------------------

void atomic_output(const fs::path& destination,
                   const std::function<void(const fs::path& temporary)>& produce, mode_t mode) {
    // Made absolute once, so the folder and the name stay the same even if the working folder
    // changes during produce.
    const fs::path absolute = absolute_path(destination);
    const fs::path folder = absolute.parent_path();
    const std::string name = absolute.filename().string();
    verify_output_dir(folder);

    // Every later step works through this descriptor, so a folder swapped for another after
    // the check cannot receive the file.
    Descriptor dir;
    // Refuses a link put in the folder's place since the check, and keeps the descriptor from
    // being inherited by programs started meanwhile.
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) {
        throw FileSystemError(fmt::format("Cannot open the output folder {}: {}", folder.string(),
                                          error_text(errno)));
    }
    // Checked before produce runs, so an unusable destination is reported before long work is
    // spent on it.
    require_regular_or_absent_at(dir.fd, name, destination);

    // The temporary file keeps the destination's extension, such as ".mp4", for producers that
    // choose the format by it.
    std::string extension = absolute.filename().extension().string();
    std::string temp_name;
    for (int attempt = 0;; ++attempt) {
        temp_name = std::string(TEMP_PREFIX) + random_hex() + extension;
        // Exclusive creation fails if the name is taken, so an existing file is never reused. The
        // contents stay readable by the owner alone until the final mode is set.
        int fd = ::openat(dir.fd, temp_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        // Only a taken name is worth another try; with attempts counted from 0 to 16, the
        // seventeenth clash gives up.
        if (errno != EEXIST || attempt >= 16) {
            throw FileSystemError(fmt::format("Cannot create a temporary file in {}: {}",
                                              folder.string(), error_text(errno)));
        }
    }

    try {
        produce(folder / temp_name);
        struct stat written {};
        // The file was created empty, so a producer that returns without writing is caught by the
        // zero size instead of replacing a good earlier output with nothing.
        if (::fstatat(dir.fd, temp_name.c_str(), &written, 0) != 0 || !S_ISREG(written.st_mode) ||
            written.st_size == 0) {
            throw InputError(fmt::format("Nothing was written for {}.", name));
        }
        ::fchmodat(dir.fd, temp_name.c_str(), mode, 0);  // a failure leaves owner-only: fine
        // Repeated because something else may have taken the name while produce was running.
        require_regular_or_absent_at(dir.fd, name, destination);
        // Both names are in the same folder, so the rename replaces an earlier output in one step:
        // a reader finds the old file or the complete new one, not a partial one.
        if (::renameat(dir.fd, temp_name.c_str(), dir.fd, name.c_str()) != 0) {
            throw FileSystemError(fmt::format("Cannot move the finished file into place as {}: {}",
                                              destination.string(), error_text(errno)));
        }
    } catch (...) {
        ::unlinkat(dir.fd, temp_name.c_str(), 0);
        // Passes on the original error, including one thrown by produce, once the temporary file
        // has been removed.
        throw;
    }
}

}  // namespace elvora::safe_output
