// The extended video's picture made by copying: the input's coded frames are copied as they
// are wherever the picture runs on, and only in the stretches from one key frame (IDR) to the
// next that hold a freeze are frames decoded and encoded again, from the first freeze on; the
// frozen frames refer to the frame they repeat and cost no encoding. A
// three-hour meeting with a few dozen descriptions then costs minutes of encoding rather than
// hours, and the copied frames keep the recording's own quality.
//
// The copy is made only where it is safe: H.264 in MP4, MOV, M4V or MKV, 8-bit 4:2:0,
// progressive, one set of parameters, evenly spaced frames that are all coded between IDR
// frames, a key frame every few seconds near each freeze. Whatever else an input is, the
// caller encodes the picture whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/progress.hpp"

namespace elvora::picture_copy {

// The longest stretch between two key frames that is encoded again for a freeze inside it.
// Longer ones (a recording with one key frame a minute, or open GOPs that mark no IDR) would
// cost most of a whole encode; then the picture is encoded whole.
inline constexpr double MAX_ENCODED_STRETCH_SECONDS = 10.0;

// `copies` repeats of input frame `after` (counted from 0 in presentation order), right after
// it: the freeze of one hold.
struct Repeat {
    std::int64_t after = 0;
    std::int64_t copies = 0;
    bool operator==(const Repeat&) const = default;
};

// The frames from one IDR frame up to the next, in presentation order.
struct Gop {
    std::int64_t first_frame = 0;
    std::int64_t frames = 0;
};

// What one reading of the input's packets (no decoding) found.
struct Survey {
    // Why the picture cannot be copied, as words that follow "because" ("it is interlaced").
    std::optional<std::string> refusal;
    std::int64_t frames = 0;
    std::int64_t rate_num = 0;  // frames per second, as a fraction
    std::int64_t rate_den = 1;
    std::vector<Gop> gops;
    // Timing in the stream's time base: every frame lasts frame_ticks, the first is shown at
    // first_pts, and none is decoded more than reorder_frames frames ahead of its place.
    std::int64_t first_pts = 0;
    std::int64_t frame_ticks = 0;
    std::int64_t reorder_frames = 0;
};

Survey survey_input(const std::filesystem::path& input);

enum class GopWork {
    Copy,            // its packets as they are
    CopyThenRepeat,  // its packets as they are, then the repeats of its last frame (that
                     // frame encoded once, the rest referring to it)
    Encode,          // decoded and encoded again, the repeats inside it; its leading frames
                     // up to the first repeat still copied where the decode order allows a
                     // clean cut
};

struct CopyPlan {
    std::optional<std::string> refusal;  // as Survey's
    std::vector<GopWork> work;           // one per GOP
    std::vector<Repeat> repeats;         // in order, each within the input's frames
    std::int64_t output_frames = 0;
    std::int64_t encoded_input_frames = 0;  // input frames decoded and encoded again
};

// Which GOPs the repeats make encode again. Repeats past the last frame repeat the last frame.
CopyPlan plan_copy(const Survey& survey, std::vector<Repeat> repeats);

// Thrown while writing when the input turns out other than surveyed, or the encoder's output
// cannot join the copied frames: the caller encodes the picture whole instead.
class CopyNotSafe : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

struct Written {
    std::int64_t frames = 0;
    std::int64_t copied = 0;  // input frames written as they were coded
    // Frozen frames written as references to the frame before them, not encoded.
    std::int64_t repeated_by_reference = 0;
};

// Writes the picture alone as an MP4 at output: one H.264 track whose sample description holds
// the input's parameter sets and the encoder's. Progress in percent of the output's frames;
// `stopped` is asked between packets, and a stop ends the work with a RuntimeFailure.
Written write_picture(const std::filesystem::path& input, const Survey& survey,
                      const CopyPlan& plan, const std::filesystem::path& output,
                      const ProgressCallback& progress, const std::function<bool()>& stopped);

}  // namespace elvora::picture_copy
