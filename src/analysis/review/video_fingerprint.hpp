// A cheap fingerprint of the video a review was made from: its size and a SHA-256 of its first
// and last MiB. Two recordings of one meeting often have the same length, and a review mixed
// into the wrong one lays every description over speech; reading two MiB tells them apart
// without hashing hours of video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "analysis/review/review_document.hpp"

namespace elvora::orchestrator {

inline constexpr std::uintmax_t FINGERPRINT_SPAN_BYTES = 1024 * 1024;

struct VideoFingerprint {
    std::uintmax_t size_bytes = 0;
    std::string head_tail_sha256;  // lower-case hex

    bool operator==(const VideoFingerprint&) const = default;
};

// The file's fingerprint; FileSystemError naming it when it cannot be read.
VideoFingerprint fingerprint_video(const std::filesystem::path& video);

// The review's "input_fingerprint" record: {"size_bytes", "head_tail_sha256"}.
Json fingerprint_record(const VideoFingerprint& fingerprint);

// Refuses (InputError) a video whose fingerprint differs from the one the review recorded; a
// review without one (written before fingerprints) is taken as it is.
void require_reviewed_video(const std::filesystem::path& video,
                            const std::optional<VideoFingerprint>& recorded);

}  // namespace elvora::orchestrator
