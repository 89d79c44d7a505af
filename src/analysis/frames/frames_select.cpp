/*
 * Works out which extracted frames to keep and deletes the files of the others. compute_hashes
 * fills in the hashes that deduplicate, group_similar_runs and the second pass of
 * thin_scene_frames compare, so it has to run before them. Those three only mark frames, through
 * is_duplicate and skip_reason; the files go when cleanup_duplicate_frames is called. The lists
 * hold shared pointers, so a mark made through one list shows in the others.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "analysis/frames/frames.hpp"
#include "analysis/frames/phash.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/task_pool.hpp"

namespace elvora::frames {

namespace fs = std::filesystem;

Candidates& compute_hashes(Candidates& candidates) {
    const std::size_t count = candidates.size();
    // One slot per frame, so the tasks write without a lock. Hashes are copied to the candidates
    // only after the failure check, so a failed run changes none of them.
    std::vector<std::uint64_t> hashes(count);
    std::vector<std::exception_ptr> failures(count);
    TaskPool::run_all(count, core_count(), [&](std::size_t i) {
        try {
            hashes[i] = phash::phash_of_file(candidates[i]->frame_path);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    // The same frame fails the operation whatever the threads' timing: the first in the list.
    for (const auto& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
    for (std::size_t i = 0; i < count; ++i)
        candidates[i]->phash = hashes[i];
    return candidates;
}

Candidates& deduplicate(Candidates& candidates, std::optional<int> threshold,
                        std::optional<double> window_seconds) {
    const int limit = threshold.value_or(static_cast<int>(config::HASH_DISTANCE_THRESHOLD));
    const auto window_ms = static_cast<std::int64_t>(std::trunc(
        window_seconds.value_or(static_cast<double>(config::HASH_DEDUP_TIME_WINDOW_SECONDS)) *
        1000.0));
    std::vector<std::pair<std::uint64_t, std::int64_t>> kept;
    for (auto& candidate : candidates) {
        if (!candidate->phash)
            continue;
        bool duplicate = false;
        for (const auto& [hash, timestamp] : kept) {
            // Compared with the frames kept so far, not just the last. With a limit of 8 and a
            // window of 60 seconds, distance 7 at exactly 60,000 ms is a duplicate and distance 8
            // is not. Duplicates are not added to kept, so a slow drift is measured against frames
            // that stay.
            if (phash::distance(*candidate->phash, hash) < limit &&
                std::llabs(candidate->timestamp_ms - timestamp) <= window_ms) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) {
            candidate->is_duplicate = true;
            candidate->skip_reason = "duplicate-hash";
        } else {
            kept.emplace_back(*candidate->phash, candidate->timestamp_ms);
        }
    }
    return candidates;
}

Candidates get_unique_candidates(const Candidates& candidates) {
    Candidates unique;
    for (const auto& candidate : candidates) {
        if (!candidate->is_duplicate)
            unique.push_back(candidate);
    }
    return unique;
}

// An empty path means there is nothing left to delete, so a second call does no harm. The path is
// cleared only after the removal, and thin_scene_frames does not classify a frame without one.
void cleanup_frame(FrameCandidate& candidate) {
    if (candidate.frame_path.empty())
        return;
    std::error_code ec;
    if (!fs::exists(candidate.frame_path, ec))
        return;
    if (!fs::remove(candidate.frame_path, ec) && ec) {
        throw FileSystemError(
            fmt::format("Cannot delete the frame {}: {}", candidate.frame_path, ec.message()));
    }
    candidate.frame_path.clear();
}

void cleanup_duplicate_frames(Candidates& candidates) {
    for (auto& candidate : candidates) {
        if (candidate->is_duplicate)
            cleanup_frame(*candidate);
    }
}

Candidates& group_similar_runs(Candidates& candidates, std::optional<int> threshold) {
    if (candidates.empty())
        return candidates;
    const int limit = threshold.value_or(static_cast<int>(config::HASH_DISTANCE_THRESHOLD) + 2);
    // Marks the run's frames from first up to but not including last, so the latest version stays;
    // a run of one marks nothing.
    auto close_run = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            candidates[i]->is_duplicate = true;
            candidates[i]->skip_reason = "grouped-earlier-version";
        }
    };
    std::size_t run_start = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const auto& before = candidates[i - 1]->phash;
        const auto& here = candidates[i]->phash;
        // Each frame is compared with its direct neighbour, so a run may drift far from its start.
        // A frame without a hash ends the run. If 0, 1, 2 are alike and 3, 4 are alike, 2 and 4
        // stay.
        bool continues = before && here && phash::distance(*before, *here) < limit;
        if (!continues) {
            close_run(run_start, i - 1);
            run_start = i;
        }
    }
    // The last run has no break after it. The early return for an empty list keeps size() - 1 from
    // wrapping around.
    close_run(run_start, candidates.size() - 1);
    return candidates;
}

Candidates& thin_scene_frames(Candidates& candidates, std::optional<int> threshold) {
    const int limit = threshold.value_or(static_cast<int>(config::TRACKING_HASH_THRESHOLD));
    const std::int64_t scene_ms = config::SCENE_THIN_INTERVAL_SECONDS * 1000;
    const std::int64_t tracking_ms = config::TRACKING_THIN_INTERVAL_SECONDS * 1000;
    const std::int64_t unknown_ms = config::UNKNOWN_THIN_INTERVAL_SECONDS * 1000;

    // Pass 1: one camera scene per scene interval.
    std::map<std::int64_t, std::string> types;
    // Far enough back that a scene at time 0 is kept for intervals up to 999 seconds.
    std::int64_t last_scene_ms = -999999;
    for (auto& candidate : candidates) {
        if (candidate->is_duplicate || candidate->frame_path.empty())
            continue;
        std::string type = classify_frame_type(candidate->frame_path);
        types[candidate->timestamp_ms] = type;
        if (type != "likely-scene")
            continue;
        // Measured from the last kept scene: at 10 seconds, scenes at 0, 4, 8 and 12 seconds leave
        // 0 and 12.
        if (candidate->timestamp_ms - last_scene_ms >= scene_ms) {
            last_scene_ms = candidate->timestamp_ms;
        } else {
            candidate->is_duplicate = true;
            candidate->skip_reason = "scene-thinned";
        }
    }

    // Pass 2: chains of frames similar to the last kept one.
    Candidates remaining = get_unique_candidates(candidates);
    if (remaining.empty())
        return candidates;
    std::shared_ptr<FrameCandidate> reference = remaining.front();
    for (std::size_t i = 1; i < remaining.size(); ++i) {
        auto& candidate = remaining[i];
        if (!reference->phash || !candidate->phash ||
            phash::distance(*reference->phash, *candidate->phash) >= limit) {
            reference = candidate;
            continue;
        }
        // A frame with no recorded type is treated as unknown. A slide is kept even when it
        // resembles the reference, and becomes the new one.
        auto type = types.find(candidate->timestamp_ms);
        if (type != types.end() && type->second == "likely-slide") {
            reference = candidate;
            continue;
        }
        std::int64_t interval =
            type != types.end() && type->second == "likely-scene" ? tracking_ms : unknown_ms;
        // The reference stays put when a frame is dropped, so the gap grows until a frame is kept
        // again.
        if (candidate->timestamp_ms - reference->timestamp_ms < interval) {
            candidate->is_duplicate = true;
            candidate->skip_reason = "tracking-thinned";
        } else {
            reference = candidate;
        }
    }
    return candidates;
}

}  // namespace elvora::frames
