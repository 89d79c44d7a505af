// The extended video: at each description the picture stops on the frame shown just before
// the description's point while the description plays, then resumes exactly where it stopped;
// descriptions flagged duck_audio play over the running video with its sound 12 dB lower. The
// picture is decoded once and encoded once: each hold repeats one frame inside the one filter
// graph, and the sound is the extended soundtrack, so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.hpp"
#include "render/captions.hpp"
#include "render/extended_timeline.hpp"
#include "render/mixer.hpp"

namespace elvora::subprocess_tracker {
class RunGroup;
}

namespace elvora::extended_video {

// A frame rate as a fraction (30000/1001 for NTSC video).
struct FrameRate {
    std::int64_t num = 25;
    std::int64_t den = 1;
};

// One hold in frames, in the loop filter's terms: `copies` repeats of the frame just before
// frame `start`, start counted on the stream after the earlier inserts.
struct FrameInsert {
    std::int64_t start = 0;
    std::int64_t copies = 0;
    bool operator==(const FrameInsert&) const = default;
};

// The holds (in time order) in frames at `rate`. A hold starts before the first frame at or
// after its point, and ends on the output frame nearest its end on the extended timeline, so
// the rounding of one hold never adds up with the next. Holds whose point lies at or past
// `last_start` (the last input frame) are left for the tail, returned in `tail_copies`: they
// repeat the last frame after it.
struct FramePlan {
    std::vector<FrameInsert> inserts;
    std::int64_t tail_copies = 0;
};
FramePlan frame_plan(const std::vector<captions::Hold>& holds, FrameRate rate,
                     std::int64_t last_start);

// The picture's filter graph from input 0 to the output label [v]: the input brought to a
// constant `rate` (a variable-rate input at its average), one loop per insert, the tail's
// copies and `pad_frames` more of the last frame, then timestamps counted frame by frame.
std::string picture_filter(const FramePlan& plan, FrameRate rate, std::int64_t pad_frames);

// The encoder arguments for the extended video by its file's extension: VP9 and Opus for
// WebM (the encoder's real-time settings), H.264 and MP3 for AVI, H.264 and AAC otherwise.
std::vector<std::string> codec_arguments(const std::string& extension);

// Writes the extended video to output_path (its container follows its name) in one ffmpeg
// run, stopping the picture where the timeline holds the original, with `extended_audio` (a
// WAV of the extended soundtrack made by the run on the same timeline) as its sound; without
// one the soundtrack is decoded and extended here. Progress is reported as percent of the
// output's frames; the written streams are checked against the timeline's length. The encode
// joins `group` when one is given, so that stopping the group stops it.
void assemble_extended_video(
    const std::string& input_path, const extended_timeline::Timeline& timeline,
    const std::filesystem::path& output_path, const ProgressCallback& progress = nullptr,
    const std::optional<std::filesystem::path>& extended_audio = std::nullopt,
    subprocess_tracker::RunGroup* group = nullptr);

// The same on the timeline of the clips over the input's probed length.
void assemble_extended_video(const std::string& input_path, const std::vector<mixer::Clip>& clips,
                             const std::filesystem::path& output_path,
                             const ProgressCallback& progress = nullptr);

}  // namespace elvora::extended_video
