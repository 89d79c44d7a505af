// The extended soundtrack: the original halts for each description and resumes at the very
// sample where it halted, so a description may be longer than its pause. Descriptions flagged
// duck_audio (intro and outro) play over the original lowered by 12 dB instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.hpp"
#include "render/audio_track.hpp"
#include "render/mixer.hpp"

namespace elvora::extended {

// How much quieter the original runs under a ducked description.
inline constexpr double DUCK_GAIN_DB = -12.0;

// The original with every clip inserted in order of gap_start_ms; nothing when there is
// nothing at all (no clips and an empty original). Taking the inserted clips out leaves the
// original, every sample once and in order.
std::optional<audio::AudioTrack> build_extended_audio(const audio::AudioTrack& original,
                                                      const std::vector<mixer::Clip>& clips,
                                                      const ProgressCallback& progress = nullptr);

// The input's soundtrack decoded and extended, with the decoded original's length; nothing
// when there is nothing at all.
struct ExtendedTrack {
    audio::AudioTrack track;
    std::int64_t original_ms = 0;
};
std::optional<ExtendedTrack> extended_track(const std::string& input_path,
                                            const std::vector<mixer::Clip>& clips,
                                            std::int64_t input_duration_ms,
                                            const ProgressCallback& progress = nullptr);

// The extended track as an MP3 at 192 kbit/s, and its length in the log.
void write_extended_mp3(const ExtendedTrack& extended, const std::filesystem::path& output_path,
                        const ProgressCallback& progress = nullptr);

// Decodes the input's soundtrack, builds the extended track and writes it as an MP3 at
// 192 kbit/s. Without a duration the container's is used for the time-out.
void assemble_extended(const std::string& input_path, const std::vector<mixer::Clip>& clips,
                       const std::filesystem::path& output_path,
                       const ProgressCallback& progress = nullptr,
                       std::optional<std::int64_t> input_duration_ms = std::nullopt);

// The tracks end to end: in one pass when they share a format, else joined pairwise from the
// left in their common format.
audio::AudioTrack _concat(const std::vector<audio::AudioTrack>& tracks);

// A ducked stretch: the original's stretch lowered by DUCK_GAIN_DB, lengthened with silence
// when the clip is longer, and the clip mixed in from its start. The clip must already have
// the stretch's channels and rate.
audio::AudioTrack _ducked(audio::AudioTrack stretch, const audio::AudioTrack& clip);

}  // namespace elvora::extended
