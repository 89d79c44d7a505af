// The words spoken around each frame, recognized on this machine by the companion program
// elvora-transcribe while frames are extracted. A transcript is an improvement, never a
// requirement: on any failure the analysis goes on without one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/progress.hpp"

namespace elvora::subprocess_tracker {
class ChildProcess;
}

namespace elvora::transcript {

inline constexpr std::size_t MAX_SEGMENTS = 200000;
inline constexpr std::size_t MAX_SEGMENT_TEXT = 2000;
inline constexpr std::size_t MAX_EXCERPT_CHARS = 1500;
inline constexpr const char* HELPER_NAME = "elvora-transcribe";

// One recognized phrase.
struct TranscriptSegment {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;

    bool operator==(const TranscriptSegment&) const = default;
};

using Segments = std::vector<TranscriptSegment>;

// The companion program: the installation's, then the one built in this build tree. PATH is
// never searched. Nothing when neither is an executable regular file.
std::optional<std::filesystem::path> helper_path();

// The major macOS version; 0 here, where there is no macOS.
int macos_major();

// Whether transcripts can be made: the companion program is present and executable.
bool is_supported();

// Why not, for "Transcript skipped: {reason}. Describing without it."
std::string unsupported_reason();

// What the companion program said.
struct HelperOutput {
    Segments segments;
    std::string status;
    std::string reason;
};

// Reads the program's JSON lines (next_line gives each line, or nothing at the end).
HelperOutput _read_helper_output(const std::function<std::optional<std::string>()>& next_line,
                                 const ProgressCallback& progress);

// The text spoken from TRANSCRIPT_BEFORE_SECONDS before to TRANSCRIPT_AFTER_SECONDS after the
// time, cut at a word boundary to MAX_EXCERPT_CHARS with " ..." when longer.
std::string excerpt(const std::optional<Segments>& segments, std::int64_t time_ms);

// One background transcription of a video's soundtrack into the run's workspace.
class TranscriptJob {
  public:
    // helper: the companion program to run; by default helper_path().
    TranscriptJob(std::string input_path, std::filesystem::path workspace, std::int64_t duration_ms,
                  ProgressCallback progress,
                  std::optional<std::filesystem::path> helper = helper_path());
    // Stops the job and waits for its thread.
    ~TranscriptJob();
    TranscriptJob(const TranscriptJob&) = delete;
    TranscriptJob& operator=(const TranscriptJob&) = delete;

    // Starts the work on a background thread.
    TranscriptJob& start();
    // True once the job has finished (or was never started), waiting at most timeout_seconds.
    bool wait(double timeout_seconds);
    // Waits for the job without limit; the segments, or nothing after a failure, a stop, a
    // time-out or an "unavailable" answer.
    std::optional<Segments> result();
    // Ends the job early: a running companion program is killed. An audio extraction already
    // under way is not interrupted (a forced stop kills it).
    void stop();

    const std::filesystem::path& audio_path() const { return audio_path_; }

  private:
    void run();
    std::optional<Segments> transcribe();
    std::optional<Segments> run_helper(const std::filesystem::path& helper);

    std::string input_path_;
    std::filesystem::path audio_path_;
    std::int64_t duration_ms_;
    ProgressCallback progress_;
    std::optional<std::filesystem::path> helper_;

    std::mutex mutex_;  // guards process_ and finished_
    std::condition_variable finished_changed_;
    subprocess_tracker::ChildProcess* process_ = nullptr;
    bool finished_ = false;
    std::atomic<bool> stopped_{false};
    std::optional<Segments> result_;
    std::thread worker_;
};

}  // namespace elvora::transcript
