// The standard mix: each standard description spoken inside a pause of the original soundtrack,
// at a level matched to its neighbourhood, and the two standard deliverables written from the
// mixed track (the video with the mixed soundtrack, and its MP3), both checked to be as long as
// the input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/review/description.hpp"
#include "core/progress.hpp"
#include "render/audio_stream.hpp"
#include "render/audio_track.hpp"
#include "speech/tts.hpp"

namespace elvora::mixer {

using Json = nlohmann::ordered_json;

// A description of the review document and the clip of one of its texts.
using Clip = std::pair<orchestrator::Description, tts::TTSResult>;

// The clips stably sorted by pause start: the one ordering rule of every step of the mix.
std::vector<const Clip*> by_pause_start(const std::vector<Clip>& clips);

struct Placement {
    orchestrator::Description description;
    tts::TTSResult tts;
    std::int64_t position_ms = 0;  // on the input's time line
};

// Where a clip of the entry starts on the input's time line: at its frame's time when that
// leaves PLACEMENT_BUFFER_MS before the pause ends, else as late as the buffer allows, never
// before the pause begins. Without an end or a frame time, the pause's start stands for them.
std::int64_t placement_ms(const orchestrator::Description& description, std::int64_t clip_ms);

// Where each clip with a standard text starts: at its frame's time when that leaves
// PLACEMENT_BUFFER_MS before the pause ends, else as late as the buffer allows, never before
// the pause begins; a clip that would start before the previous one ends is skipped, and so is
// one that would start at or after end_ms (the input's end: nobody would hear it).
std::vector<Placement> plan_standard_placements(
    const std::vector<Clip>& clips, const ProgressCallback& progress = nullptr,
    std::optional<std::int64_t> end_ms = std::nullopt);

// The placed clips mixed into the original as it streams past, block by block, into the sink,
// each touching only its own span and matched in level to the original's ±5 s around it;
// padded with silence up to pad_to_ms when the original is more than
// OUTPUT_DURATION_TOLERANCE_MS short of it.
void overlay_clips_streamed(audio::FrameSource& original, const std::vector<Placement>& placements,
                            audio::FrameSink& out, std::optional<std::int64_t> pad_to_ms,
                            const ProgressCallback& progress = nullptr,
                            std::int64_t block_frames = audio::BLOCK_FRAMES);

// The standard track as a WAV file in the folder ("standard_audio.wav"), as long as the input:
// the soundtrack (`decoded`, or decoded here) with the placed clips mixed in. Nothing when no
// clip could be placed. Without a duration the container's is used.
std::optional<std::filesystem::path> mix_standard_track(
    const std::string& input_path, const std::vector<Clip>& clips,
    const std::filesystem::path& folder, const ProgressCallback& progress = nullptr,
    std::optional<std::int64_t> input_duration_ms = std::nullopt,
    const std::optional<std::filesystem::path>& decoded = std::nullopt);

// What the standard video carries beside the picture and the mixed soundtrack.
struct StandardVideoOptions {
    // The original soundtrack as the first audio track ("Original", copied as it was) and the
    // mix as the second ("Audio description", marked for the visually impaired).
    bool keep_original_audio = false;
    // A WebVTT file written by this program (never the user's own file) to carry as a
    // subtitle stream: mov_text in MP4 and QuickTime, WebVTT in Matroska and WebM.
    std::optional<std::filesystem::path> captions_vtt;
};

// The subtitle codec for captions in a container with this file extension, or nothing when
// Elvora does not write captions into it.
std::optional<std::string> subtitle_codec_for(const std::string& extension);

// The video with the mixed soundtrack (picture copied bit for bit), mixed here when no track
// (from mix_standard_track) is passed; nothing is written when there is nothing to mix.
void mix_standard(const std::string& input_path, const std::vector<Clip>& clips,
                  const std::filesystem::path& output_path, std::int64_t expected_duration_ms,
                  const ProgressCallback& progress = nullptr,
                  const std::optional<std::filesystem::path>& mixed = std::nullopt,
                  const StandardVideoOptions& options = {});

// The mixed soundtrack as an MP3 at 192 kbit/s, mixed here when no track is passed.
void mix_standard_audio(const std::string& input_path, const std::vector<Clip>& clips,
                        const std::filesystem::path& output_path, std::int64_t expected_duration_ms,
                        const ProgressCallback& progress = nullptr,
                        const std::optional<std::filesystem::path>& mixed = std::nullopt);

// ---- Steps, named as the rest of the renderer refers to them --------------------------------

// overlay_clips_streamed from a track in memory into a new one, without padding.
audio::AudioTrack _overlay_clips(const audio::AudioTrack& original,
                                 const std::vector<Placement>& placements,
                                 const ProgressCallback& progress = nullptr,
                                 std::int64_t block_frames = audio::BLOCK_FRAMES);

// The byte offset of a position in the track (the slicing rule, times the frame width).
std::size_t _frame_offset(std::int64_t position_ms, const audio::AudioTrack& track);

// The frames of silence a track of track_frames needs to reach the expected duration: none
// unless it is more than OUTPUT_DURATION_TOLERANCE_MS short; the shortfall logged.
std::int64_t _padding_frames(std::int64_t track_frames, int sample_rate,
                             std::int64_t expected_duration_ms,
                             const ProgressCallback& progress = nullptr);

// Appends silence when the track is more than OUTPUT_DURATION_TOLERANCE_MS short.
audio::AudioTrack _pad_to_duration(audio::AudioTrack track, std::int64_t expected_duration_ms,
                                   const ProgressCallback& progress = nullptr);

// Fails (RuntimeFailure) when the written file's duration is off by more than the tolerance.
void _verify_duration(const std::filesystem::path& output_path, std::int64_t expected_ms,
                      const ProgressCallback& progress = nullptr);

}  // namespace elvora::mixer
