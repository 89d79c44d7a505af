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

#include "core/progress.hpp"
#include "render/audio_track.hpp"
#include "speech/tts.hpp"

namespace elvora::mixer {

using Json = nlohmann::ordered_json;

// A description entry of the review document and the clip of its standard text.
using Clip = std::pair<Json, tts::TTSResult>;

struct Placement {
    Json entry;
    tts::TTSResult tts;
    std::int64_t position_ms = 0;  // on the input's time line
};

// Where a clip of the entry starts on the input's time line: at its frame's time when that
// leaves PLACEMENT_BUFFER_MS before the pause ends, else as late as the buffer allows, never
// before the pause begins. gap_end_ms and timestamp_ms default to gap_start_ms.
std::int64_t placement_ms(const Json& entry, std::int64_t clip_ms);

// Where each clip with a standard text starts: at its frame's time when that leaves
// PLACEMENT_BUFFER_MS before the pause ends, else as late as the buffer allows, never before
// the pause begins; a clip that would start before the previous one ends is skipped.
std::vector<Placement> plan_standard_placements(const std::vector<Clip>& clips,
                                                const ProgressCallback& progress = nullptr);

// The input's soundtrack as 16-bit PCM at TTS_SAMPLE_RATE, with the time-out of an FFmpeg job
// over that much media. Throws ProcessFailure for an input without sound.
audio::AudioTrack decode_soundtrack(const std::string& input_path, std::int64_t duration_ms);

// Decodes the input's soundtrack and overlays the placed clips; nothing when no clip could be
// placed. Without a duration the container's is used for the time-out.
std::optional<audio::AudioTrack> mix_standard_track(
    const std::string& input_path, const std::vector<Clip>& clips,
    const ProgressCallback& progress = nullptr,
    std::optional<std::int64_t> input_duration_ms = std::nullopt);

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

// The video with the mixed soundtrack (picture copied bit for bit), mixed here when no track is
// passed; nothing is written when there is nothing to mix.
void mix_standard(const std::string& input_path, const std::vector<Clip>& clips,
                  const std::filesystem::path& output_path, std::int64_t expected_duration_ms,
                  const ProgressCallback& progress = nullptr,
                  const std::optional<audio::AudioTrack>& mixed = std::nullopt,
                  const StandardVideoOptions& options = {});

// The mixed soundtrack as an MP3 at 192 kbit/s, mixed here when no track is passed.
void mix_standard_audio(const std::string& input_path, const std::vector<Clip>& clips,
                        const std::filesystem::path& output_path, std::int64_t expected_duration_ms,
                        const ProgressCallback& progress = nullptr,
                        const std::optional<audio::AudioTrack>& mixed = std::nullopt);

// ---- Steps, named as the rest of the renderer refers to them --------------------------------

// Mixes the placed clips into the track, each touching only its own span, each matched in level
// to the track as it was before any clip went in.
void _overlay_clips_in_place(audio::AudioTrack& track, const std::vector<Placement>& placements,
                             const ProgressCallback& progress = nullptr);

// The same on a copy, the original left as it was.
audio::AudioTrack _overlay_clips(const audio::AudioTrack& original,
                                 const std::vector<Placement>& placements,
                                 const ProgressCallback& progress = nullptr);

// The byte offset of a position in the track (the slicing rule, times the frame width).
std::size_t _frame_offset(std::int64_t position_ms, const audio::AudioTrack& track);

// Appends silence when the track is more than OUTPUT_DURATION_TOLERANCE_MS short.
audio::AudioTrack _pad_to_duration(audio::AudioTrack track, std::int64_t expected_duration_ms,
                                   const ProgressCallback& progress = nullptr);

// Fails (RuntimeFailure) when the written file's duration is off by more than the tolerance.
void _verify_duration(const std::filesystem::path& output_path, std::int64_t expected_ms,
                      const ProgressCallback& progress = nullptr);

}  // namespace elvora::mixer
