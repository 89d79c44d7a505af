/*
 * Turns a video's soundtrack into timed phrases on a background thread, and picks the phrases
 * around a given time. The worker runs run(), which calls transcribe() to have FFmpeg write a WAV
 * file and then run_helper() to feed that file to the companion program, whose output
 * _read_helper_output() parses line by line. Failures on the worker become a progress message and
 * an absent result. The worker and the caller share process_ and finished_ under mutex_ and
 * stopped_ as an atomic; result_ has no lock, because result() joins the thread before reading it.
 */
#include "analysis/soundtrack/transcript.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "platform/app_paths.hpp"
#include "system/media_tools.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::transcript {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Where the companion program is -----------------------------------------------------

namespace {

// The regular-file test is needed because directories usually carry the execute bit too, so
// access() alone would accept one.
bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A value that is not a string becomes its JSON text, so {"status": 5} gives "5" instead of a type
// exception.
std::string as_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Seconds to whole ms, toward zero; nothing when that does not fit.
std::optional<std::int64_t> seconds_to_ms(double seconds) {
    // 2.0005 s becomes 2000.5 and then 2000 ms. The limit of 9.0e18 lies a little under the
    // largest 64-bit integer, about 9.22e18, because converting a double outside the integer's
    // range is undefined behaviour.
    double ms = std::trunc(seconds * 1000.0);
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e18)
        return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

}  // namespace

std::optional<fs::path> helper_path() {
    if (auto tools = platform::bundle_tools_dir()) {
        if (is_executable_file(*tools / HELPER_NAME))
            return *tools / HELPER_NAME;
    }
    // Also reached when a bundled tools directory exists but holds no executable helper.
    if (auto build = platform::development_build_dir()) {
        fs::path built = *build / "helpers" / HELPER_NAME;
        if (is_executable_file(built))
            return built;
    }
    return std::nullopt;
}

int macos_major() {
    return 0;
}

bool is_supported() {
    return helper_path().has_value();
}

std::string unsupported_reason() {
    return "the transcription helper is missing from this build";
}

// ---- Reading the companion program ------------------------------------------------------

HelperOutput _read_helper_output(const std::function<std::optional<std::string>()>& next_line,
                                 const ProgressCallback& progress) {
    // Lines that are not JSON objects, or whose fields are missing or of the wrong type, are
    // skipped, so stray output does not end the reading. An object with a "status" key is taken as
    // a status even if it also has phrase fields, and a later status replaces an earlier one:
    // "installing-model" followed by "done" leaves "done".
    HelperOutput out;
    while (auto line = next_line()) {
        json value = json::parse(*line, nullptr, false);
        if (value.is_discarded() || !value.is_object())
            continue;
        if (auto status = value.find("status"); status != value.end()) {
            out.status = first_code_points(to_valid_utf8(as_text(*status)), 40);
            auto reason = value.find("reason");
            out.reason = reason == value.end()
                             ? ""
                             : first_code_points(to_valid_utf8(as_text(*reason)), 300);
            if (out.status == "installing-model") {
                report(progress,
                       "macOS is preparing its on-device speech model (one time, shared with "
                       "Dictation)...");
            }
            continue;
        }
        auto start = value.find("start");
        auto end = value.find("end");
        auto text = value.find("text");
        if (start == value.end() || end == value.end() || text == value.end())
            continue;
        if (!start->is_number() || !end->is_number() || !text->is_string())
            continue;
        double start_s = start->get<double>();
        double end_s = end->get<double>();
        // A phrase may have zero length but may not end before it starts. Once MAX_SEGMENTS is
        // reached, further phrases are dropped while the loop reads on, because the final status
        // line is still to come.
        if (!(0 <= start_s && start_s <= end_s) || out.segments.size() >= MAX_SEGMENTS)
            continue;
        auto start_ms = seconds_to_ms(start_s);
        auto end_ms = seconds_to_ms(end_s);
        if (!start_ms || !end_ms)
            continue;
        out.segments.push_back(
            {*start_ms, *end_ms,
             first_code_points(collapse_whitespace(text->get<std::string>()), MAX_SEGMENT_TEXT)});
    }
    return out;
}

std::string excerpt(const std::optional<Segments>& segments, std::int64_t time_ms) {
    if (!segments || segments->empty())
        return "";
    // Phrases that merely overlap the window are taken whole, and both edges count as inside. The
    // whole list is scanned and joined in list order, so nothing here relies on the phrases being
    // sorted.
    std::int64_t from = time_ms - config::TRANSCRIPT_BEFORE_SECONDS * 1000;
    std::int64_t to = time_ms + config::TRANSCRIPT_AFTER_SECONDS * 1000;
    std::string joined;
    bool first = true;
    for (const auto& segment : *segments) {
        if (segment.end_ms < from || segment.start_ms > to)
            continue;
        if (!first)
            joined += ' ';
        joined += segment.text;
        first = false;
    }
    if (utf8_length(joined) <= MAX_EXCERPT_CHARS)
        return joined;
    // Cutting by code points keeps a multi-byte character intact. The cut then drops back to the
    // last space, or stays where it is when there is none; the closing " ..." comes on top of the
    // limit.
    std::string cut = first_code_points(joined, MAX_EXCERPT_CHARS);
    if (auto space = cut.rfind(' '); space != std::string::npos)
        cut.erase(space);
    return cut + " ...";
}

// ---- The job ----------------------------------------------------------------------------

TranscriptJob::TranscriptJob(std::string input_path, fs::path workspace, std::int64_t duration_ms,
                             ProgressCallback progress, std::optional<fs::path> helper)
    : input_path_(std::move(input_path)),
      audio_path_(workspace / "transcript_audio.wav"),
      duration_ms_(duration_ms),
      progress_(std::move(progress)),
      helper_(std::move(helper)) {}

// The join is required, since destroying a std::thread that is still joinable terminates the
// program. It can take a while when an audio extraction is under way, because stop() does not
// interrupt that.
TranscriptJob::~TranscriptJob() {
    stop();
    if (worker_.joinable())
        worker_.join();
}

// Calling this again while the thread has not been joined starts nothing new.
TranscriptJob& TranscriptJob::start() {
    if (!worker_.joinable())
        worker_ = std::thread([this] { run(); });
    return *this;
}

bool TranscriptJob::wait(double timeout_seconds) {
    if (!worker_.joinable())
        return true;
    // The predicate covers a job that finished before the wait began as well as spurious wake-ups.
    // A negative timeout counts as 0 and so just checks the present state.
    std::unique_lock lock(mutex_);
    return finished_changed_.wait_for(lock,
                                      std::chrono::duration<double>(std::max(0.0, timeout_seconds)),
                                      [this] { return finished_; });
}

// Returns a copy and keeps result_, so a second call finds the thread already joined and gives the
// same answer.
std::optional<Segments> TranscriptJob::result() {
    if (worker_.joinable())
        worker_.join();
    return result_;
}

void TranscriptJob::stop() {
    // The flag is set before process_ is looked at, while run_helper() publishes process_ before
    // it looks at the flag. Whichever comes first, one of the two sides sees the other and sends
    // the kill. Holding the lock while signalling keeps the pointer valid, because run_helper()
    // must take the same lock to clear it.
    stopped_ = true;
    std::lock_guard lock(mutex_);
    if (process_ != nullptr)
        process_->send_signal(SIGKILL);
}

// Runs on the worker thread, and so do the progress callbacks made from here. An exception leaving
// a thread function would terminate the program, hence the catch around the whole job.
void TranscriptJob::run() {
    try {
        result_ = transcribe();
    } catch (const std::exception& e) {
        report(progress_,
               fmt::format("Transcript unavailable ({}); describing without it.", e.what()));
        result_.reset();
    }
    // Also reached after a failure or a stop. The error code overload keeps a missing file from
    // throwing, and the removal comes before finished_ is set, so it has been attempted by the
    // time wait() returns true.
    std::error_code ec;
    fs::remove(audio_path_, ec);  // the audio exists only while the job runs
    std::lock_guard lock(mutex_);
    finished_ = true;
    finished_changed_.notify_all();
}

std::optional<Segments> TranscriptJob::transcribe() {
    if (!helper_ || stopped_)
        return std::nullopt;
    const double timeout = media_tools::media_timeout(static_cast<double>(duration_ms_));
    std::vector<std::string> command = {media_tools::get_ffmpeg().string()};
    // FFmpeg applies options to the next file on its command line, so the guard options have to
    // stand before -i, and the audio format (mono, 16000 Hz, 16-bit PCM) between the input and the
    // WAV path.
    command.insert(command.end(), media_tools::GUARD_USER_INPUT.begin(),
                   media_tools::GUARD_USER_INPUT.end());
    command.insert(command.end(), {"-v", "error", "-i", media_tools::media_url(input_path_), "-vn", "-ac", "1", "-ar",
                                   "16000", "-c:a", "pcm_s16le", "-y", audio_path_.string()});
    subprocess_tracker::RunOptions options;
    options.capture = true;
    options.check = true;
    options.timeout_seconds = timeout;
    subprocess_tracker::run_tracked(command, options);
    // A stop during the extraction takes effect here, before the companion program is launched.
    if (stopped_)
        return std::nullopt;
    return run_helper(*helper_);
}

std::optional<Segments> TranscriptJob::run_helper(const fs::path& helper) {
    auto child = subprocess_tracker::ChildProcess::start_reading_stdout(
        {helper.string(), audio_path_.string()});
    // The declaration order matters: destructors run in reverse, so the timer goes first, then
    // process_ is cleared, then the listing ends, and child is destroyed last, after everything
    // that refers to it.
    subprocess_tracker::Listed listed(child.get());
    // stop() reaches the program through process_ while it runs.
    struct Shown {
        TranscriptJob& job;
        Shown(TranscriptJob& j, subprocess_tracker::ChildProcess* process) : job(j) {
            std::lock_guard lock(job.mutex_);
            job.process_ = process;
        }
        ~Shown() {
            std::lock_guard lock(job.mutex_);
            job.process_ = nullptr;
        }
    } shown(*this, child.get());
    if (stopped_)
        child->send_signal(SIGKILL);  // stop() came between the checks and here

    // Whatever happens below, the destructors stop the timer, take the program off the lists
    // and (when it was not waited for) kill and reap it.
    subprocess_tracker::KillTimer timer(
        *child, media_tools::media_timeout(static_cast<double>(duration_ms_)));
    // Holds bytes read but not yet returned, since a read may end in the middle of a line or bring
    // several. After "a\nb" the first call returns "a", and "b" waits for its newline or the end
    // of the output.
    std::string buffer;
    bool at_end = false;
    auto next_line = [&]() -> std::optional<std::string> {
        while (true) {
            if (auto newline = buffer.find('\n'); newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            if (at_end) {
                if (buffer.empty())
                    return std::nullopt;
                // A last line without a newline is still delivered; the swap empties the buffer,
                // so the following call reports the end.
                std::string line;
                line.swap(buffer);
                return line;
            }
            char chunk[8192];
            ssize_t n = ::read(child->stdout_fd(), chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A read interrupted by a signal is tried again; other errors are treated like the
                // end of the output.
                at_end = true;
            }
        }
    };
    HelperOutput output = _read_helper_output(next_line, progress_);
    // The timer is cancelled before wait() reaps the program, because a reaped process id may be
    // given to another process.
    timer.cancel();
    listed.end();  // before reaping: see register_process
    const int status = child->wait();

    // The order of these checks decides what the user hears. A killed program usually leaves no
    // "done", so without the first two checks a time-out or a stop would be reported as a failure
    // of the helper.
    if (timer.fired())
        throw RuntimeFailure("speech recognition did not finish in time");
    if (stopped_)
        return std::nullopt;
    if (output.status == "unavailable") {
        report(progress_, "Transcript skipped: " + output.reason);
        return std::nullopt;
    }
    // Phrases count only after a final "done"; without it those already read are discarded. The
    // exit status does not decide anything and appears just in the message when no reason was
    // given.
    if (output.status != "done") {
        throw RuntimeFailure(output.reason.empty() ? fmt::format("helper exited with {}", status)
                                                   : output.reason);
    }
    return output.segments;
}

}  // namespace elvora::transcript
