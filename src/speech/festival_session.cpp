/*
 * Keeps one Festival process in pipe mode and has it speak clip after clip. speak() runs
 * speak_once(), which starts the process if none is running, puts the text in a numbered file,
 * sends a short Scheme request on standard input and waits for the matching marker on standard
 * error. When a request fails, the process is dropped together with the record of its loaded
 * voice, and the next request starts a new one in the same folder. The session has one request
 * number, one line buffer and no lock, so requests must come one at a time.
 */
#include "speech/festival_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "system/private_file.hpp"

namespace elvora::tts {

namespace fs = std::filesystem;

namespace {

// Loaded once per process. A request "(elvora_speak "N")" (N: digits we chose) reads
// DIR/req_N.txt, writes every utterance of it into DIR/req_N.raw.wav as Festival's text2wave
// does, and says "ELVORA-DONE N" on standard error, which is not buffered.
constexpr const char* kSpeakerScript = R"scm(
(set! elvora_samples 0)
(set! elvora_utt nil)
(set! elvora_fp nil)
(define (elvora_save_wave utt)
  (if (eq? elvora_samples 0)
      (wave.save.header elvora_fp (utt.wave utt) 'riff nil (list (list "numsamples" 0))))
  (set! elvora_samples
        (+ elvora_samples (get_param 'num_samples (wave.info (utt.wave utt)) 0)))
  (wave.save.data.fp (utt.wave utt) elvora_fp 'riff nil)
  (set! elvora_utt utt))
(set! tts_hooks (list utt.synth elvora_save_wave))
(define (elvora_speak n)
  (set! elvora_samples 0)
  (set! elvora_utt nil)
  (set! elvora_fp (fopen (string-append elvora_dir "/req_" n ".raw.wav") "wb"))
  (tts_file (string-append elvora_dir "/req_" n ".txt") nil)
  (fseek elvora_fp 0 0)
  (wave.save.header elvora_fp (utt.wave elvora_utt) 'riff nil
                    (list (list "numsamples" elvora_samples)))
  (fclose elvora_fp)
  (format stderr "ELVORA-DONE %s\n" n))
)scm";

// The folder as a Scheme string literal. Only our own workspace path goes here; a path with
// control characters is refused rather than escaped.
std::string scheme_string(const std::string& text) {
    // Quotes and backslashes get a backslash in front, so a folder named a"b cannot end the
    // literal early.
    std::string out = "\"";
    for (char c : text) {
        // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
        // there, count as below 0x20 and be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw FileSystemError("The workspace path holds control characters: " + text);
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Uses the overload that reports through an error code, because it runs inside a destructor, where
// an exception would end the program.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

FestivalSession::FestivalSession(fs::path festival, long heap_cells)
    : festival_(std::move(festival)), heap_cells_(heap_cells) {}

FestivalSession::~FestivalSession() {
    // Members are destroyed after this body, so the process is gone before the folder it works in.
    stop();
}

// Needs folder_ to be set, which start() does first. stop() leaves folder_ alone, so failure
// messages can still call this after the process has ended.
std::vector<std::string> FestivalSession::command() const {
    std::vector<std::string> command = {festival_.string()};
    if (heap_cells_ > 0)
        command.insert(command.end(), {"--heap", std::to_string(heap_cells_)});
    command.insert(command.end(), {"--pipe", (folder_->path() / "speaker.scm").string()});
    return command;
}

void FestivalSession::start() {
    // The folder and the script in it outlive a restart; only the process is new.
    if (!folder_) {
        folder_.emplace();
        write_private_file(folder_->path() / "speaker.scm", kSpeakerScript);
    }
    child_ = subprocess_tracker::ChildProcess::start_conversation(command());
    listed_.emplace(child_.get());
    // A new process has no voice loaded yet, and half a line left by the old one would spoil the
    // first line read from this one.
    voice_.reset();
    pending_.clear();
    // Must come before the first request, since elvora_speak builds its file names from
    // elvora_dir.
    if (!child_->write_stdin("(set! elvora_dir " + scheme_string(folder_->path().string()) +
                             ")\n")) {
        stop();
        throw FileSystemError("Festival ended as soon as it started: " + festival_.string());
    }
}

void FestivalSession::stop() {
    listed_.reset();  // off the list before the process is reaped
    child_.reset();   // kills the process group and reaps it when still running
    voice_.reset();
}

bool FestivalSession::wait_for_marker(const std::string& marker, double timeout_seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(timeout_seconds * 1e6));
    while (true) {
        // Complete lines are used up before the deadline is checked, so a marker that has already
        // arrived still counts. A marker split over two reads waits in pending_ until its line
        // feed comes.
        for (auto newline = pending_.find('\n'); newline != std::string::npos;
             newline = pending_.find('\n')) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            // The whole line must match, so request 1 is not answered by "ELVORA-DONE 12".
            if (line == marker)
                return true;
            errors_ += line + "\n";
            if (line.find("ERROR") != std::string::npos) {
                stop();
                throw ProcessFailure("Festival could not speak the text: " + line, 1, command(), "",
                                     errors_);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd watch{child_->stderr_fd(), POLLIN, 0};
        // Waits at most a second at a time; after a quiet second or an interrupting signal the
        // loop works out the remaining time afresh.
        int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        char buffer[4096];
        ssize_t n = ::read(child_->stderr_fd(), buffer, sizeof buffer);
        if (n > 0) {
            // End of file, or a read error other than an interruption, means no marker will come.
            // The process is taken off the list before wait() reaps it, and the unfinished last
            // line goes into the message too.
            pending_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            listed_.reset();
            const int status = child_->wait();
            const std::string said = errors_ + pending_;
            child_.reset();
            voice_.reset();
            throw ProcessFailure(
                fmt::format("Festival ended before the clip was spoken (status {})", status),
                status, command(), "", said);
        }
    }
}

fs::path FestivalSession::speak(const std::string& text, const std::optional<std::string>& voice,
                                double timeout_seconds) {
    try {
        return speak_once(text, voice, timeout_seconds);
    } catch (const ProcessFailure&) {
        // errors_ still holds the output of the failed request, because speak_once() clears it
        // only when the next one begins. With the default heap already in use there is nothing
        // larger to try, so the failure goes to the caller.
        if (heap_cells_ == 0 || errors_.find("ran out of storage") == std::string::npos)
            throw;
    }
    // Every ProcessFailure path has already dropped the old process, so the second try starts one
    // without --heap. It gets the full timeout again.
    heap_cells_ = 0;  // this process and the next ones this session starts
    return speak_once(text, voice, timeout_seconds);
}

fs::path FestivalSession::speak_once(const std::string& text,
                                     const std::optional<std::string>& voice,
                                     double timeout_seconds) {
    if (!child_)
        start();
    // Numbers start at 1 and are not reused, even after a restart, so files and markers of
    // different requests cannot be confused.
    const std::string number = std::to_string(++next_request_);
    const fs::path text_file = folder_->path() / ("req_" + number + ".txt");
    const fs::path raw_file = folder_->path() / ("req_" + number + ".raw.wav");
    // Removes both files on every way out, including exceptions. It holds references, so it must
    // be declared after the two paths.
    struct Cleanup {
        const fs::path& text;
        const fs::path& raw;
        bool keep_raw = false;
        ~Cleanup() {
            remove_quietly(text);
            if (!keep_raw)
                remove_quietly(raw);
        }
    } cleanup{text_file, raw_file};
    write_private_file(text_file, text + "\n");

    errors_.clear();
    std::string request;
    // The voice is loaded only when it differs from the last one. Its name becomes part of a
    // Scheme expression, so the caller must pass only letters, digits and underscores.
    if (voice && voice != voice_)
        request += "(voice_" + *voice + ")\n";  // a plain installed voice name only
    request += "(elvora_speak \"" + number + "\")\n";
    if (!child_->write_stdin(request)) {
        stop();
        throw ProcessFailure("Festival stopped reading requests", 1, command(), "", errors_);
    }
    // Noted before the answer arrives, which is sound because each failure from here on clears
    // voice_ again.
    if (voice)
        voice_ = voice;
    if (!wait_for_marker("ELVORA-DONE " + number, timeout_seconds)) {
        stop();
        throw TimeoutError(command(), timeout_seconds, "", errors_);
    }
    // From here the caller owns the WAV file and has to remove it.
    cleanup.keep_raw = true;
    return raw_file;
}

}  // namespace elvora::tts
