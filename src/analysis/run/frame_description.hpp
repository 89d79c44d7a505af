// Where descriptions can go and getting them written: every unique frame is matched to a pause
// of the soundtrack (frames no pause can hold are dropped before any model call), the matched
// frames are described by the model several at a time, and standard texts that are too long
// for their pause are rewritten to their word budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/frames/frames.hpp"
#include "analysis/run/rules.hpp"
#include "analysis/soundtrack/silence.hpp"
#include "analysis/soundtrack/transcript.hpp"
#include "core/progress.hpp"

namespace elvora::orchestrator {

// How a run reports: the log, the status line, the completion fraction, and the cancel check.
struct RunCallbacks {
    ProgressCallback message;
    ProgressCallback status;
    std::function<void(double)> fraction;
    CancelCheck cancel;

    void log(const std::string& text) const { report(message, text); }
    void set_status(const std::string& text) const { report(status, text); }
    void send_fraction(double value) const {
        if (fraction)
            fraction(value);
    }
    bool cancelled() const { return cancel && cancel(); }
};

struct QueuedFrame {
    std::shared_ptr<frames::FrameCandidate> frame;
    silence::SilentGap gap;
    std::vector<std::string> modes;
};

struct PauseMatch {
    std::vector<QueuedFrame> queued;
    // Frame times whose pause came from the regular pause search.
    std::set<std::int64_t> announcement_eligible;
};

// ["standard"], ["extended"] or both, for the run's mode.
std::vector<std::string> default_modes(const std::string& mode);

// Matches each unique frame (time order) to a pause; frames without one get a
// "no-qualifying-pause" record and lose their image. stretch_end_ms stands in for the next
// frame's time when a frame does not know it.
PauseMatch match_frames_to_pauses(const frames::Candidates& unique_frames,
                                  const std::vector<silence::SilentGap>& gaps,
                                  const std::string& mode, std::int64_t stretch_end_ms,
                                  std::vector<Json>& skipped, const DeleteImage& delete_image);

// "~$0.48, ~3:45" and the rest of the line announcing frame description.
std::string estimate_message(std::size_t frame_count);

// The same line when the frames are read on this computer: no cost, and nothing is sent.
std::string local_estimate_message(std::size_t frame_count, std::size_t workers);

// Whole seconds as "{m}:{ss}" from a minute up, else "{s}s".
std::string format_stage_time(double seconds);

struct DescriptionOutcome {
    std::vector<DescribedFrame> described;  // sorted by frame time
    std::int64_t api_calls = 0;
    std::optional<std::string> stopped_early;  // the warning text, when describing stopped
    bool cancelled = false;
};

// Describes the queued frames on GEMINI_CONCURRENCY workers with the extended prompt and the
// transcript excerpt at each frame's time; records failures and frames without content in
// skipped; stops sending after GEMINI_MAX_CONSECUTIVE_FAILURES failures in a row. With the
// "local" model the frames are read on this computer instead, one engine per processor core.
DescriptionOutcome describe_frames(const std::vector<QueuedFrame>& queued, const std::string& model,
                                   const std::optional<transcript::Segments>& transcript,
                                   const RunCallbacks& callbacks, std::vector<Json>& skipped,
                                   const DeleteImage& delete_image);

// Rewrites each queued entry's standard text to its word budget on GEMINI_CONCURRENCY workers,
// each call waiting for the call spacing; a failed call leaves the standard text empty. Adds
// the successful calls to api_calls, which the closing message reports with its label. With
// the "local" model the texts are cut on this computer and no call is made.
void shorten_standard_texts(std::vector<Json>& entries, const std::vector<ShortenRequest>& queue,
                            const std::string& model, std::int64_t& api_calls,
                            const RunCallbacks& callbacks,
                            std::string_view calls_label = "total API calls");

}  // namespace elvora::orchestrator
