// The mix run, the second phase: a review document whose descriptions the user approved is
// checked again, every approved description is spoken, and the chosen deliverables are written
// into the output folder, followed by the sidecar log. Also `process`, the unattended run: an
// analysis followed at once by a mix, without review.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/run/analysis.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "render/mixer.hpp"
#include "render/script_export.hpp"
#include "render/sidecar_log.hpp"

namespace elvora::orchestrator {

// What a deliverable is made from.
enum class Needs {
    StandardTrack,  // the soundtrack with the standard clips mixed in
    ExtendedTrack,  // the soundtrack paused for each extended clip
    Speech,         // the clips alone
    Nothing,        // texts only
};

// How much room a deliverable takes, for the check before work.
enum class Size {
    Video,      // about the input's size
    Programme,  // an MP3 of the programme's length
    Text,       // little
};

// One deliverable a mix can make: adding one is one row here and its producer in mix_run.cpp.
struct Deliverable {
    std::string_view key;     // the name by which callers choose it (--exports, the desktop)
    std::string_view label;   // how the log names it ("{label} failed: {reason}")
    std::string_view choice;  // the desktop's check box; empty when it offers none
    Needs needs;
    bool beside;  // encoded on a thread of its own beside the others
    bool extra;   // made only when asked for by name (the extended captions also whenever
                  // captions are given and no list is)
    // Its files, each "{base}{file}" with "{video}" standing for the input's extension; the
    // second one only where it has one.
    std::array<std::string_view, 2> files;
    Size size;
};

// In the order of the list of outputs; kept a row to a line, as the table it is.
// clang-format off
inline constexpr Deliverable DELIVERABLES[] = {
    {"standard_video", "Standard video", "Standard Audio/Video", Needs::StandardTrack, false,
     false, {"_elvora_standard{video}", ""}, Size::Video},
    {"standard_audio", "Standard audio", "Standard Audio (MP3)", Needs::StandardTrack, false,
     false, {"_elvora_standard.mp3", ""}, Size::Programme},
    {"extended_audio", "Extended audio", "Extended Audio (MP3)", Needs::ExtendedTrack, false,
     false, {"_elvora_extended.mp3", ""}, Size::Programme},
    {"extended_video", "Extended video", "Extended Audio/Video", Needs::ExtendedTrack, true,
     false, {"_elvora_extended{video}", ""}, Size::Video},
    {"extended_captions", "Extended captions", "", Needs::Nothing, false, true,
     {"_elvora_extended.vtt", "_elvora_extended.srt"}, Size::Text},
    {"descriptions_only", "Descriptions-only audio", "Descriptions-Only Audio", Needs::Speech,
     false, false, {"_descriptions_only.mp3", ""}, Size::Programme},
    {"descriptions_script", "Descriptions script", "Descriptions Script (VTT + TXT)",
     Needs::Speech, false, false, {"_descriptions.vtt", "_descriptions.txt"}, Size::Text},
    {"text_alternative", "Text alternative", "", Needs::Nothing, false, true,
     {"_alternative.html", ""}, Size::Text},
};
// clang-format on

// The sidecar log beside them: "{base}{LOG_FILE}".
inline constexpr std::string_view LOG_FILE = "_elvora_log.json";

// The row of a key; std::out_of_range for a key that is not one.
const Deliverable& deliverable(std::string_view key);

// The keys of the deliverables made unless a list leaves them out, and of those made only when
// named, in the table's order.
std::vector<std::string> export_keys(bool extra);
inline const std::vector<std::string> EXPORT_KEYS = export_keys(false);
inline const std::vector<std::string> EXTRA_EXPORT_KEYS = export_keys(true);

// No set: every deliverable of EXPORT_KEYS is wanted.
using ExportKeys = std::optional<std::set<std::string>>;

struct MixCallbacks {
    ProgressCallback message;  // the log
    CancelCheck cancel;        // asked at the run's cancel points
    ProgressCallback status;   // a short phase text
};

// A mix run that wrote its log and the deliverables it could, but not every one asked for:
// "{k} of {n} deliverables failed: {key} ({reason}); the others were written."
class DeliverablesFailed : public RuntimeFailure {
  public:
    DeliverablesFailed(std::vector<std::filesystem::path> made,
                       std::vector<logger::FailedOutput> failed);
    // The deliverables that were written, in the order they were made.
    const std::vector<std::filesystem::path>& made() const { return made_; }
    const std::vector<logger::FailedOutput>& failed() const { return failed_; }

  private:
    std::vector<std::filesystem::path> made_;
    std::vector<logger::FailedOutput> failed_;
};

// Returns the deliverables made, in the order they were made (the log is not listed); throws
// DeliverablesFailed, after writing the rest and the log, when one that was asked for failed. The
// output folder defaults to the review document's folder. captions: the publisher's WebVTT or
// SubRip file, carried in the standard video, re-timed for the extended one and read in the
// text alternative; checked before any work starts.
std::vector<std::filesystem::path> mix(
    const std::filesystem::path& review_path,
    const std::optional<std::filesystem::path>& output_dir, bool verbose = false,
    const MixCallbacks& callbacks = {}, const ExportKeys& exports = std::nullopt,
    const std::optional<std::filesystem::path>& captions = std::nullopt);

// analyze, then mix the review it wrote; refuses to mix an analysis that stopped early.
std::vector<std::filesystem::path> process(
    const std::string& input_path, const std::string& mode, const std::filesystem::path& output_dir,
    const std::optional<std::string>& api_key = std::nullopt,
    const std::optional<std::string>& model = std::nullopt, bool verbose = false,
    const AnalyzeCallbacks& callbacks = {}, const ExportKeys& exports = std::nullopt,
    const std::optional<std::filesystem::path>& captions = std::nullopt);

bool _should_export(const ExportKeys& exports, const std::string& key);

// For the keys of EXTRA_EXPORT_KEYS: named in the list, or by_default when there is no list.
bool _should_export_extra(const ExportKeys& exports, const std::string& key, bool by_default);

// The deliverables' names: "{base}{suffix}", the base being the input's name without its
// extension; `video_extension` gives the input's extension, ".mp4" when it has none.
std::string _base_name(const std::string& input_path);
std::string _video_extension(const std::string& input_path);

// Every file a mix of this input may write into the output folder, by name.
struct DeliverableNames {
    std::string standard_video, standard_audio, extended_audio, extended_video, extended_vtt,
        extended_srt, descriptions_only, descriptions_vtt, descriptions_txt, alternative, log;
    std::vector<std::string> all;  // every one of them, in the table's order, the log last
};
DeliverableNames _deliverable_names(const std::string& input_path);

// The clip file of a description: "tts_{id:04d}_std.wav" or "tts_{id:04d}_ext.wav".
std::string _clip_file_name(const orchestrator::Description& entry, bool extended);

// The descriptions-only track: a silent mono 16-bit track as long as the input (at the rate of
// the first clip heard) with each clip where it is heard (script_export::heard), at its own
// level; overlapping clips add up, a clip past the end is cut. Streamed block by block.
audio::AudioTrack _descriptions_only_format(const std::vector<script_export::Heard>& heard);
void _stream_descriptions_only(const std::vector<script_export::Heard>& heard,
                               std::int64_t duration_ms, audio::FrameSink& out,
                               std::int64_t block_frames = audio::BLOCK_FRAMES);
// The same into a track in memory.
audio::AudioTrack _descriptions_only_track(const std::vector<script_export::Heard>& heard,
                                           std::int64_t duration_ms,
                                           std::int64_t block_frames = audio::BLOCK_FRAMES);

}  // namespace elvora::orchestrator
