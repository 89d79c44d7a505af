/*
 * Identifies a video by its size and one SHA-256 taken over its first and last spans.
 * fingerprint_video feeds both spans through hash_span into a single digest context, head first,
 * so their order is part of the result. require_reviewed_video recomputes that value and compares
 * it with the recorded one.
 */
#include "analysis/review/video_fingerprint.hpp"

#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/errors.hpp"

namespace elvora::orchestrator {

namespace fs = std::filesystem;

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Holds the whole span in memory, so length should stay small; callers pass at most
// FINGERPRINT_SPAN_BYTES.
void hash_span(EVP_MD_CTX* context, std::ifstream& in, std::uintmax_t offset, std::uintmax_t length,
               const fs::path& video) {
    std::vector<char> block(static_cast<std::size_t>(length));
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // A short read, for instance when the file shrank after its size was taken, throws instead of
    // hashing a partial block.
    if (static_cast<std::uintmax_t>(in.gcount()) != length)
        throw FileSystemError(fmt::format("Cannot read the video {}", video.string()));
    EVP_DigestUpdate(context, block.data(), block.size());
}

}  // namespace

VideoFingerprint fingerprint_video(const fs::path& video) {
    std::error_code error;
    const auto size = fs::file_size(video, error);
    if (error) {
        throw FileSystemError(
            fmt::format("Cannot read the video {}: {}", video.string(), error.message()));
    }
    std::ifstream in(video, std::ios::binary);
    if (!in)
        throw FileSystemError(fmt::format("Cannot read the video {}", video.string()));
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    // A file shorter than two spans is hashed whole, once.
    const auto head = std::min(size, FINGERPRINT_SPAN_BYTES);
    hash_span(context.get(), in, 0, head, video);
    // Starting no earlier than head keeps the spans from overlapping. At 3 MiB the tail starts at
    // 2 MiB; at 1.5 MiB it starts at 1 MiB and covers the remaining half; at 1 MiB or less it
    // equals size and is skipped.
    const auto tail_start = std::max(
        head, size > FINGERPRINT_SPAN_BYTES ? size - FINGERPRINT_SPAN_BYTES : std::uintmax_t{0});
    if (tail_start < size)
        hash_span(context.get(), in, tail_start, size - tail_start, video);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    VideoFingerprint fingerprint{size, {}};
    // Two digits per byte, zero-padded, so SHA-256 always gives 64 characters and the strings
    // compare exactly.
    for (unsigned int i = 0; i < length; ++i)
        fingerprint.head_tail_sha256 += fmt::format("{:02x}", digest[i]);
    return fingerprint;
}

Json fingerprint_record(const VideoFingerprint& fingerprint) {
    return Json{{"size_bytes", fingerprint.size_bytes},
                {"head_tail_sha256", fingerprint.head_tail_sha256}};
}

void require_reviewed_video(const fs::path& video,
                            const std::optional<VideoFingerprint>& recorded) {
    // Without a record the video is not even opened, so an unreadable file raises no error here.
    if (!recorded || fingerprint_video(video) == *recorded)
        return;
    throw InputError(fmt::format(
        "The video at {} is not the one this review was made from (its size or its first or "
        "last MiB differ). Put the original video there, or run the analysis again on this "
        "one.",
        video.string()));
}

}  // namespace elvora::orchestrator
