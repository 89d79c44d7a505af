/*
 * Cuts a video into still JPEG frames, one per interval, and returns them as a list of candidates
 * with their times. extract_frames checks the interval, probes the video, prepares the frames
 * folder, checks the disk space and only then runs ffmpeg once over the whole span. The times are
 * not read from ffmpeg: they are worked out from the numbers in the file names, so the filter, the
 * file name pattern and the loop that collects the files must agree. Hashes and duplicate marks
 * are not filled in here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "analysis/frames/frames.hpp"
#include "analysis/frames/phash.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "platform/words.hpp"
#include "system/media_tools.hpp"
#include "system/safe_output.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::frames {

namespace fs = std::filesystem;

// Keys keep this order, and a value that is not set is written as null rather than left out, so
// readers find the same keys for each frame. The hash goes out as hex text, not as a number.
nlohmann::ordered_json to_json(const FrameCandidate& candidate) {
    nlohmann::ordered_json out;
    out["timestamp_ms"] = candidate.timestamp_ms;
    out["next_timestamp_ms"] = candidate.next_timestamp_ms
                                   ? nlohmann::ordered_json(*candidate.next_timestamp_ms)
                                   : nlohmann::ordered_json(nullptr);
    out["phash"] = candidate.phash ? nlohmann::ordered_json(phash::to_hex(*candidate.phash))
                                   : nlohmann::ordered_json(nullptr);
    out["is_duplicate"] = candidate.is_duplicate;
    out["skip_reason"] = candidate.skip_reason ? nlohmann::ordered_json(*candidate.skip_reason)
                                               : nlohmann::ordered_json(nullptr);
    out["frame_path"] = candidate.frame_path;
    return out;
}

std::int64_t _estimated_frame_count(std::int64_t start_ms, std::int64_t end_ms,
                                    double interval_seconds) {
    // Rounds down but not below 1: 10,500 ms at 2 seconds is 5.25 and gives 5, and an empty or
    // reversed span still gives 1. extract_frames uses the figure for the disk space check, not to
    // decide how many files to collect.
    double frames = std::trunc(static_cast<double>(end_ms - start_ms) / 1000.0 / interval_seconds);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(frames));
}

namespace {

// Must give the same names as the frame_%08d.jpg pattern handed to ffmpeg, whose numbering starts
// at 1: number 12 is frame_00000012.jpg.
std::string frame_file_name(std::int64_t number) {
    return fmt::format("frame_{:08d}.jpg", number);
}

// Proves the frames folder is Elvora's own before anything is written into it, and marks it.
void prepare_frames_folder(const fs::path& frames_dir) {
    const std::string shown = frames_dir.string();
    // Looked at before create_directories, which would accept a link that leads to a folder as
    // already there.
    if (safe_output::examine_folder(frames_dir).is_symlink) {
        throw InputError(fmt::format(
            "The frames folder is a symlink and cannot be used: {}. Remove it or choose a "
            "different output folder.",
            shown));
    }
    std::error_code ec;
    fs::create_directories(frames_dir, ec);
    if (ec) {
        throw FileSystemError(
            fmt::format("Cannot create the frames folder {}: {}", shown, ec.message()));
    }
    // The folder's own permissions are not enough: an account that can write to a folder above may
    // be able to rename this one and put another in its place.
    if (auto hostile = safe_output::_hostile_ancestor(frames_dir)) {
        throw InputError(fmt::format(
            "The folder {} can be changed by other accounts on {}, so anything written "
            "below it can be swapped while Elvora is working. Choose an output folder somewhere "
            "else, or run: chmod go-w '{}'",
            hostile->string(), platform::THIS_COMPUTER, hostile->string()));
    }
    const safe_output::FolderFacts facts = safe_output::examine_folder(frames_dir);
    if (facts.error != 0) {
        throw FileSystemError(
            fmt::format("Cannot read the frames folder {}: {}", shown, std::strerror(facts.error)));
    }
    if (!facts.owned_by_me) {
        throw InputError(fmt::format(
            "The frames folder belongs to another user account and cannot be used: {}. Elvora "
            "writes and deletes files in there, so it only ever uses a folder it owns. Choose a "
            "different output folder, or move that one aside.",
            shown));
    }
    if (facts.writable_by_others) {
        throw InputError(fmt::format(
            "The frames folder can be written to by other accounts on {}, so what lands in "
            "it cannot be trusted: {}. Choose a different output folder, or run: chmod go-w '{}'",
            platform::THIS_COMPUTER, shown, shown));
    }

    // The names are collected before the marker is written, so an empty list means the folder was
    // empty on arrival. The same list serves the check of existing frame files below.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(frames_dir)) {
        entries.push_back(entry.path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    const std::string marker_name(workspace::FRAMES_MARKER_NAME);
    const fs::path marker = frames_dir / marker_name;
    bool has_marker = std::find(entries.begin(), entries.end(), marker_name) != entries.end();
    if (!entries.empty() && !has_marker) {
        throw InputError(fmt::format(
            "The output location already contains a non-empty 'frames' folder not created by "
            "Elvora: {}. Choose a different output folder or move that folder aside.",
            shown));
    }
    struct stat own {};
    if (has_marker) {
        // lstat looks at the name itself, where stat would follow a link and report on its target.
        if (::lstat(marker.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) {
            throw InputError(fmt::format(
                "The frames folder's ownership marker is not a regular file (symlink or special "
                "file planted?): {}. Choose a different output folder or move that folder aside.",
                marker.string()));
        }
    } else {
        // O_EXCL makes the call fail if the name has appeared since the listing, so nothing
        // existing is opened or overwritten.
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw FileSystemError(fmt::format("Cannot create the frames folder's marker {}: {}",
                                              marker.string(), std::strerror(errno)));
        }
        std::string_view text = workspace::FRAMES_MARKER_TEXT;
        // A short write counts as a failure too. The fchmod that follows restores bits the umask
        // may have taken from the mode given to open.
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::fchmod(fd, 0644);
        ::close(fd);
        if (!written) {
            throw FileSystemError(
                fmt::format("Cannot write the frames folder's marker {}", marker.string()));
        }
    }

    std::vector<std::string> planted;
    for (const auto& name : entries) {
        if (!workspace::is_frame_file_name(name))
            continue;
        // ffmpeg runs with -y and would write through a link of this name to wherever it points. A
        // name that can no longer be examined is counted as well.
        if (::lstat((frames_dir / name).c_str(), &own) != 0 || !S_ISREG(own.st_mode)) {
            planted.push_back(name);
        }
    }
    if (!planted.empty()) {
        std::string names;
        for (std::size_t i = 0; i < std::min<std::size_t>(3, planted.size()); ++i) {
            if (i > 0)
                names += ", ";
            names += planted[i];
        }
        if (planted.size() > 3)
            names += "…";
        throw InputError(fmt::format(
            "Some frame files in {} are symlinks or special files rather than images ({}). "
            "Elvora never writes those, so something else put them there and writing frames "
            "would write through them. Choose a different output folder, or delete that "
            "'frames' folder and try again.",
            shown, names));
    }
}

// The folder must exist by now, because statvfs needs a real path; extract_frames therefore
// prepares it first.
void require_free_space(const fs::path& frames_dir, std::int64_t frame_count) {
    const std::int64_t needed = frame_count * FRAME_SIZE_ESTIMATE_BYTES;
    struct statvfs fs_info {};
    if (::statvfs(frames_dir.c_str(), &fs_info) != 0) {
        throw FileSystemError(fmt::format("Cannot read the free space at {}: {}",
                                          frames_dir.string(), std::strerror(errno)));
    }
    // Space free for the user, without the blocks reserved for the administrator.
    const double free_bytes =
        static_cast<double>(fs_info.f_bavail) * static_cast<double>(fs_info.f_frsize);
    if (free_bytes < static_cast<double>(needed)) {
        throw InputError(fmt::format(
            "Not enough free disk space for frame extraction: about {:.1f} GB is needed for "
            "~{} frames, but only {:.1f} GB is available at {}.",
            static_cast<double>(needed) / 1e9, frame_count, free_bytes / 1e9, frames_dir.string()));
    }
}

// The picture on screen at slot n × interval is the last frame that starts at or before it:
// round=up sends every frame to the first slot at or after its start, and the last frame sent
// to a slot is the one kept. (The default, round=near, keeps a frame up to half an interval
// after the slot, so each frame came out later than its time.) start_time=0 fills the first
// slot with the first frame when the picture starts a little after the sound.
std::string frame_filter(double interval) {
    // An interval of 2 seconds becomes a rate of 0.5. The height -2 lets ffmpeg keep the
    // proportions and round to an even number.
    return fmt::format("fps=fps={}:round=up:start_time=0,scale={}:-2", format_real(1.0 / interval),
                       config::FRAME_MAX_WIDTH);
}

}  // namespace

Candidates extract_frames(const std::string& video_path, const fs::path& workspace,
                          std::optional<double> interval_seconds, std::int64_t start_ms,
                          std::optional<std::int64_t> end_ms, const ProgressCallback& progress) {
    const double interval = interval_seconds.value_or(config::FRAME_INTERVAL_SECONDS);
    // Written as a negated test because NaN fails the comparison and would slip through a plain
    // interval <= 0.
    if (!(interval > 0) || !std::isfinite(interval)) {
        throw ValidationError(
            fmt::format("The frame interval must be a number of seconds above 0, "
                        "not {}",
                        format_shortest(interval)));
    }
    media_tools::VideoInfo info = media_tools::probe_video(video_path);
    const std::int64_t end = end_ms.value_or(info.duration_ms);

    const fs::path frames_dir = workspace::workspace_frames_dir(workspace);
    prepare_frames_folder(frames_dir);
    require_free_space(frames_dir, _estimated_frame_count(start_ms, end, interval));

    std::vector<std::string> command = {media_tools::get_ffmpeg().string()};
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    // -ss and -to stand before -i, so they are positions in the input, and the output clock starts
    // at 0 there; this is what makes file number 1 belong to start_ms. -y replaces frames of an
    // earlier run without asking.
    command.insert(
        command.end(),
        {"-ss", format_real(static_cast<double>(start_ms) / 1000.0), "-to",
         format_real(static_cast<double>(end) / 1000.0), "-i", media_tools::media_url(video_path), "-vf",
         frame_filter(interval),
         "-q:v", "3", "-y", (frames_dir / "frame_%08d.jpg").string()});
    report(progress, fmt::format("Extracting frames (single pass, 1 frame every {}s)...",
                                 format_shortest(interval)));
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.check = true;
    // The time allowed grows with the length of the span, on top of a fixed base, so a long video
    // gets more time than a short one.
    options.timeout_seconds =
        static_cast<double>(config::FFMPEG_TIMEOUT_BASE_SECONDS) +
        static_cast<double>(end - start_ms) / 1000.0 * config::FFMPEG_TIMEOUT_FACTOR;
    subprocess_tracker::run_tracked(command, options);

    // Times come from the sequence numbers, each slot's from its own number so that an interval
    // that is not a whole number of milliseconds does not drift; the first missing or empty file
    // ends the list.
    Candidates candidates;
    const auto step_ms = static_cast<std::int64_t>(std::trunc(interval * 1000.0));
    for (std::int64_t number = 1;; ++number) {
        // With 333.5 ms, number 4 gives floor(1000.5) = 1000, where adding 333 three times would
        // give 999. The 1e-6 lifts a product such as 2999.9999999, a rounding error below a whole
        // number, back to 3000.
        const std::int64_t t =
            start_ms + static_cast<std::int64_t>(
                           std::floor(static_cast<double>(number - 1) * interval * 1000.0 + 1e-6));
        // Times stay below end: from 0 to 10,000 ms at 2 seconds the last is 8000, and a file
        // numbered 6 is not collected.
        if (t >= end)
            break;
        fs::path file = frames_dir / frame_file_name(number);
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || st.st_size <= 0)
            break;
        auto candidate = std::make_shared<FrameCandidate>();
        candidate->timestamp_ms = t;
        candidate->frame_path = file.string();
        candidates.push_back(candidate);
        if (step_ms <= 0)
            break;  // an interval under a millisecond cannot advance the clock
    }
    // Each frame lasts until the next one starts and the last until end, so the periods follow
    // each other without gaps.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        candidates[i]->next_timestamp_ms =
            i + 1 < candidates.size() ? candidates[i + 1]->timestamp_ms : end;
    }
    report(progress, fmt::format("Extracted {} frames", candidates.size()));
    return candidates;
}

}  // namespace elvora::frames
