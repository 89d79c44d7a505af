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
#include "render/audio_stream.hpp"
#include "render/audio_track.hpp"
#include "render/extended_timeline.hpp"
#include "render/mixer.hpp"

namespace elvora::extended {

// How much quieter the original runs under a ducked description.
inline constexpr double DUCK_GAIN_DB = -12.0;

// The original streamed into the sink block by block with every clip of the timeline spoken at
// its stop; returns the frames written (none when there is nothing at all). Taking the
// inserted clips out leaves the original, every sample once and in order.
std::int64_t extend_streamed(audio::FrameSource& original,
                             const extended_timeline::Timeline& timeline, audio::FrameSink& out,
                             const ProgressCallback& progress = nullptr,
                             std::int64_t block_frames = audio::BLOCK_FRAMES);

// extend_streamed from a track in memory into a new one, on the clips' timeline over the
// track; nothing when there is nothing at all.
std::optional<audio::AudioTrack> build_extended_audio(
    const audio::AudioTrack& original, const std::vector<mixer::Clip>& clips,
    const ProgressCallback& progress = nullptr, std::int64_t block_frames = audio::BLOCK_FRAMES);

// The extended soundtrack as a WAV file ("extended_audio.wav" in the folder), with its length
// and the decoded original's.
struct ExtendedTrack {
    std::filesystem::path wav;
    std::int64_t original_ms = 0;
    std::int64_t extended_ms = 0;
};

// The input's soundtrack (`decoded`, or decoded here at the timeline's length) extended along
// the timeline into the folder; nothing when there is nothing at all.
std::optional<ExtendedTrack> extended_track(
    const std::string& input_path, const extended_timeline::Timeline& timeline,
    const std::filesystem::path& folder, const ProgressCallback& progress = nullptr,
    const std::optional<std::filesystem::path>& decoded = std::nullopt);

// The extended track as an MP3 at 192 kbit/s, and its length in the log.
void write_extended_mp3(const ExtendedTrack& extended, const std::filesystem::path& output_path,
                        const ProgressCallback& progress = nullptr);

// Decodes the input's soundtrack, builds the extended track and writes it as an MP3 at
// 192 kbit/s. Without a duration the container's is used for the time-out.
void assemble_extended(const std::string& input_path, const std::vector<mixer::Clip>& clips,
                       const std::filesystem::path& output_path,
                       const ProgressCallback& progress = nullptr,
                       std::optional<std::int64_t> input_duration_ms = std::nullopt);

}  // namespace elvora::extended
