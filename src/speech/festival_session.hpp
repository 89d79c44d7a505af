// One Festival process kept for many clips: started once, the voice loaded once, then one
// request per clip. The text of a clip never becomes part of a Scheme expression: it goes into
// a private file that Festival is told (by number) to read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::tts {

class FestivalSession {
  public:
    // Festival's own default Lisp heap is ten million cells (about 310 MiB, all touched at
    // start); a million serves a sentence of some three thousand words. A sentence that needs
    // more is spoken again by a process with the default heap.
    static constexpr long KEPT_HEAP_CELLS = 1'000'000;

    // festival: the program; nothing starts until the first request. heap_cells: the Lisp
    // heap the process starts with (0: Festival's default).
    explicit FestivalSession(std::filesystem::path festival, long heap_cells = KEPT_HEAP_CELLS);
    ~FestivalSession();
    FestivalSession(const FestivalSession&) = delete;
    FestivalSession& operator=(const FestivalSession&) = delete;

    // Speaks text with the voice (a plain installed voice name; nothing for Festival's own
    // default) into a WAV file of Festival's own format in the session's private folder, and
    // answers its path; the caller removes it. Throws FileSystemError when the process cannot
    // be started, TimeoutError when no answer comes within timeout_seconds, ProcessFailure
    // when Festival fails or ends; after a failure the process is gone and the next request
    // starts a new one. A text that overflows the small heap is spoken again at once by a new
    // process with the default heap, which then serves the rest of the session.
    std::filesystem::path speak(const std::string& text, const std::optional<std::string>& voice,
                                double timeout_seconds);

    // The process id while one runs (for tests), else -1.
    pid_t pid() const { return child_ ? child_->pid() : -1; }

  private:
    void start();
    void stop();
    std::vector<std::string> command() const;
    // Reads Festival's standard error until the marker of this request; false on a deadline.
    bool wait_for_marker(const std::string& marker, double timeout_seconds);
    std::filesystem::path speak_once(const std::string& text,
                                     const std::optional<std::string>& voice,
                                     double timeout_seconds);

    std::filesystem::path festival_;
    long heap_cells_;
    std::optional<workspace::ScopedWorkspace> folder_;
    std::unique_ptr<subprocess_tracker::ChildProcess> child_;
    std::optional<subprocess_tracker::Listed> listed_;
    std::optional<std::string> voice_;  // the voice loaded in the running process
    std::string errors_;                // what Festival said on standard error, last request
    std::string pending_;               // a partial line of standard error
    long next_request_ = 0;
};

}  // namespace elvora::tts
