// The desktop program's runs (analysis, mix, one-step process, adding standard texts): each
// takes everything it needs when it starts, runs on one worker thread the controller owns, and
// reports back through the controller's signals on the interface thread. Nothing on the worker
// holds a widget; the controller stops and waits for its worker before it goes.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QObject>

#include "analysis/run/analysis.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::gui {

// What one run is asked to do, fixed when it starts: later changes in the window do not
// reach it.
struct RunRequest {
    enum class Kind { analyze, mix, process, add_standard };
    Kind kind = Kind::analyze;
    // analyze and process: the videos, in order (more than one is a batch).
    std::vector<std::filesystem::path> videos;
    // mix and add_standard: the review document.
    std::filesystem::path review;
    // mix: the folder to write into.
    std::filesystem::path mix_folder;
    std::string mode;
    std::string output_text;  // the output folder as typed
    bool subfolder = true;    // a "<video>_elvora" folder inside it for each video
    std::set<std::string> exports;
    std::optional<std::string> key;  // the Gemini key read at the start, if any
    bool sends = true;               // add_standard: the texts come from Gemini
};

// Where a video's deliverables go: the folder as typed, or with subfolders its
// "<video>_elvora" folder inside it.
std::filesystem::path video_output_folder(const RunRequest& request,
                                          const std::filesystem::path& video);

// What a run (one video of a batch of analyses, or the whole of any other run) ended with.
struct RunResult {
    RunRequest::Kind kind = RunRequest::Kind::analyze;
    std::optional<std::filesystem::path> review;      // the review written or updated
    std::optional<std::filesystem::path> output_dir;  // the folder of the last video's files
    std::vector<std::filesystem::path> made;          // deliverables written
    std::string completion;                           // the status to show; empty: "Ready"
    bool cancelled = false;
    bool failed = false;           // ended with an error (logged)
    std::string error;             // the error that ended it, if one did
    bool batch_continues = false;  // a batch of analyses has videos left
};

class RunController : public QObject {
    Q_OBJECT

  public:
    explicit RunController(QObject* parent = nullptr);
    ~RunController() override;  // stops the run and waits for the worker

    bool running() const { return running_; }
    bool cancel_requested() const { return cancel_requested_; }
    // Starts a run (interface thread); false when one is already running. A batch of analyses
    // runs its first video; continue_batch runs the next, with the same request.
    bool start(RunRequest request);
    bool continue_batch();
    void drop_batch();
    // Video n of the batch of analyses (1-based) and the batch's size; 0 when none.
    int batch_index() const { return batch_index_; }
    int batch_total() const { return batch_total_; }
    // First press: the run stops at its next step. Second: its programs are killed.
    // Answers true for the first press.
    bool cancel();
    // Cancels, kills the run's programs and waits for the worker to end.
    void stop_and_wait();

  signals:
    void logged(const std::string& line);
    void status_changed(const std::string& status);
    void progress_changed(double fraction);  // 1.0 or more: busy without a measure
    void outputs_made(const std::vector<std::filesystem::path>& made);
    void finished(const RunResult& result);

  private:
    void launch(std::function<RunResult()> work);
    void post(std::function<void()> task);  // runs on the interface thread, in order
    void log(const std::string& line) {
        post([this, line] { emit logged(line); });
    }

    // The log, status, progress and cancel check of an analysis, reaching the signals.
    orchestrator::AnalyzeCallbacks analysis_callbacks();
    // The work of each kind, on the worker thread.
    RunResult analyze(const RunRequest& request, const std::filesystem::path& video);
    RunResult mix(const RunRequest& request);
    RunResult process(const RunRequest& request);
    RunResult process_one(const RunRequest& request, const std::filesystem::path& video);
    RunResult add_standard(const RunRequest& request);
    // Logs what a mix or process run wrote and fills in the result: the completion ("{done} —
    // N outputs saved", or the failures) and the list of outputs for the window.
    void report_outputs(const std::vector<std::filesystem::path>& made, std::size_t failed,
                        const std::string& done, RunResult& result);
    std::filesystem::path output_dir_for(const RunRequest& request,
                                         const std::filesystem::path& video);

    std::thread worker_;
    // The programs of the run in progress: a forced stop kills these and nothing else.
    std::shared_ptr<subprocess_tracker::RunGroup> run_programs_ =
        std::make_shared<subprocess_tracker::RunGroup>();
    bool running_ = false;
    std::atomic<bool> cancel_requested_{false};
    std::optional<RunRequest> batch_;  // a batch of analyses between its videos
    std::deque<std::filesystem::path> batch_queue_;
    int batch_index_ = 0;
    int batch_total_ = 0;
};

}  // namespace elvora::gui
