// The extended video: at each description the picture stops on a still of the current frame
// while the description plays, then resumes exactly where it stopped; descriptions flagged
// duck_audio play over the running video with its sound 12 dB lower. The input is re-encoded
// piece by piece (MPEG-TS, one set of video and audio parameters) on a small pool of workers,
// and the pieces are joined in plan order without re-encoding.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.hpp"
#include "render/captions.hpp"
#include "render/mixer.hpp"

namespace elvora::subprocess_tracker {
class RunGroup;
}

namespace elvora::extended_video {

// The shortest stretch of original video worth a piece of its own, in seconds.
inline constexpr double MIN_SEGMENT_S = 0.1;

// Pieces encoded at once. The encoder already spreads one piece over the cores; a second piece
// at a time covers each piece's start-up and its single-threaded stretches.
inline constexpr std::size_t ENCODE_WORKERS = 2;

struct PlanStep {
    enum class Kind { Orig, Freeze, Duck };
    Kind kind = Kind::Orig;
    double start = 0;  // orig and duck: the stretch of the input, in seconds
    double end = 0;
    double at = 0;                      // freeze: where the still is taken, in seconds
    const mixer::Clip* clip = nullptr;  // freeze and duck
};

// The pieces in time order: orig and duck stretches tile the input from 0 to its duration,
// with a freeze at each other description. The clips must be sorted by gap_start_ms and
// outlive the plan.
std::vector<PlanStep> plan_extended_video(const std::vector<mixer::Clip>& clips,
                                          double total_duration_s);

// Where the extended video stops the original, in plan order: each freeze for its clip, and
// the still held after a ducked stretch that its clip outlasts.
std::vector<captions::Hold> holds_of(const std::vector<PlanStep>& plan);

// Plans, encodes the pieces and joins them into output_path (its container follows its
// name). Nothing is written when no piece comes out. The first failure of any piece stops the
// others and is thrown.
void assemble_extended_video(const std::string& input_path, const std::vector<mixer::Clip>& clips,
                             const std::filesystem::path& output_path,
                             const ProgressCallback& progress = nullptr);

// ---- Steps, one piece each; they run on the workers and report through `messages` -------

struct Encoding {
    std::filesystem::path ffmpeg;
    std::string input_path;
    std::filesystem::path folder;  // the temporary folder of the pieces
    double total_duration_s = 0;
    subprocess_tracker::RunGroup* group = nullptr;  // the runs that stop together
};

std::optional<std::filesystem::path> _encode_original(const Encoding& job, std::size_t idx,
                                                      double start, double end,
                                                      std::vector<std::string>& messages);

std::filesystem::path _extract_frame(const Encoding& job, std::size_t idx, double at);

std::optional<std::filesystem::path> _encode_freeze(const Encoding& job, std::size_t idx,
                                                    const std::filesystem::path& still,
                                                    const std::filesystem::path& wav,
                                                    double length_s, double at,
                                                    const std::string& label,
                                                    std::vector<std::string>& messages);

// The running piece and, when the clip outlasts the stretch, the held piece.
std::vector<std::filesystem::path> _encode_ducked(const Encoding& job, std::size_t idx,
                                                  double start, double end,
                                                  const mixer::Clip& clip);

}  // namespace elvora::extended_video
