/*
 * Runs one job at a time on a worker thread and carries its results back to the interface thread.
 * A request enters through start, which picks the work function and hands it to launch; launch
 * runs it, turns exceptions into a failed result and queues the final step that emits finished.
 * Worker code reaches the signals through post, so log lines, status and the end of a run arrive
 * in the order they were queued. The running flag and the batch queue are touched on the interface
 * thread alone; the cancel flag is atomic because both sides use it. A batch of analyses advances
 * one video per continue_batch call, while a batch of process runs loops inside a single run.
 */
#include "gui/run_controller.hpp"

#include <QMetaObject>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/review/review.hpp"
#include "analysis/review/review_edits.hpp"
#include "analysis/run/analysis.hpp"
#include "render/mix_run.hpp"
#include "system/subprocess_tracker.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

namespace {

// Singular for exactly 1, plural otherwise: 1 gives "1 output saved", 0 gives "0 outputs saved".
std::string count_text(std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string finished_with_errors(std::size_t saved, std::size_t failed) {
    return fmt::format("Mixing finished with errors \u2014 {} saved, {} failed (see the log)",
                       saved, failed);
}

// The index is 1-based, so callers that loop from 0 add one first.
std::string batch_heading(std::size_t index, std::size_t total, const fs::path& video) {
    return fmt::format("\u2550\u2550\u2550 Batch: Video {} of {}: {} \u2550\u2550\u2550", index,
                       total, video.filename().string());
}

// The deliverables of a mix (or process) run, also those written before a failed one ended it
// (its message is logged).
struct MixOutcome {
    std::vector<fs::path> made;
    std::size_t failed = 0;
};

// Turns a partly failed job into an ordinary outcome, so the files that were written still get
// reported. Any other exception passes through to the caller: the loop in process for a batch, or
// launch otherwise.
template <typename Job>
MixOutcome mix_outcome(const std::function<void(const std::string&)>& log, Job&& job) {
    try {
        return {job(), 0};
    } catch (const orchestrator::DeliverablesFailed& e) {
        log(std::string("ERROR: ") + e.what());
        return {e.made(), e.failed().size()};
    }
}

}  // namespace

RunController::RunController(QObject* parent) : QObject(parent) {
    // Made on the interface thread, whose own programs (a preview, the voice list) are no
    // part of any run.
    subprocess_tracker::keep_thread_outside_runs();
}

// Joining here is required: destroying a std::thread that is still joinable ends the program.
RunController::~RunController() {
    stop_and_wait();
}

void RunController::post(std::function<void()> task) {
    // The controller outlives its worker (the destructor joins it), so `this` is safe here;
    // calls still queued when the controller goes are dropped by Qt.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

bool RunController::start(RunRequest request) {
    if (running_)
        return false;
    // A mix between two videos of a batch of analyses keeps the batch; a new analysis or
    // process ends it.
    if (request.kind == RunRequest::Kind::analyze || request.kind == RunRequest::Kind::process)
        drop_batch();
    if (request.kind == RunRequest::Kind::analyze && request.videos.size() > 1) {
        // The first video starts at once, so only the rest are queued. With three videos the queue
        // holds two, the index is 1 and the total 3.
        batch_queue_.assign(request.videos.begin() + 1, request.videos.end());
        batch_index_ = 1;
        batch_total_ = static_cast<int>(request.videos.size());
        emit logged(batch_heading(1, request.videos.size(), request.videos.front()));
        // Copied out, like the batch's request below, before the request is moved into the lambda.
        const fs::path first = request.videos.front();
        batch_ = request;
        launch([this, request = std::move(request), first] { return analyze(request, first); });
        return true;
    }
    switch (request.kind) {
        case RunRequest::Kind::analyze:
            launch([this, request = std::move(request)] {
                return analyze(request, request.videos.front());
            });
            break;
        case RunRequest::Kind::mix:
            launch([this, request = std::move(request)] { return mix(request); });
            break;
        case RunRequest::Kind::process:
            launch([this, request = std::move(request)] { return process(request); });
            break;
        case RunRequest::Kind::add_standard:
            launch([this, request = std::move(request)] { return add_standard(request); });
            break;
    }
    return true;
}

// Meant to be called once the previous run has finished; while one is running it changes nothing.
// For three videos, the first two calls start videos 2 and 3, and the third finds the queue empty,
// forgets the batch and logs its completion.
bool RunController::continue_batch() {
    if (running_ || !batch_)
        return false;
    if (batch_queue_.empty()) {
        drop_batch();
        emit logged("");
        emit logged("\u2550\u2550\u2550 Batch complete \u2550\u2550\u2550");
        return false;
    }
    const fs::path next = batch_queue_.front();
    batch_queue_.pop_front();
    ++batch_index_;
    emit logged("");
    emit logged(batch_heading(static_cast<std::size_t>(batch_index_),
                              static_cast<std::size_t>(batch_total_), next));
    // The stored request is copied, not moved, because the following videos need it too.
    launch([this, request = *batch_, next] { return analyze(request, next); });
    return true;
}

void RunController::drop_batch() {
    batch_.reset();
    batch_queue_.clear();
    batch_index_ = 0;
    batch_total_ = 0;
}

// Order matters here: the old thread is joined before worker_ is assigned, since assigning over a
// joinable std::thread ends the program. The flags and a fresh program group are set before the
// new thread starts, so it can't see the last run's cancel or join its stopped group.
void RunController::launch(std::function<RunResult()> work) {
    if (worker_.joinable())
        worker_.join();  // the last run has ended (its result was delivered): this is quick
    running_ = true;
    cancel_requested_ = false;
    run_programs_ = std::make_shared<subprocess_tracker::RunGroup>();
    subprocess_tracker::set_current_run(run_programs_);
    worker_ = std::thread([this, work = std::move(work)] {
        RunResult result;
        // An exception that left the thread would end the program, so it becomes a logged, failed
        // result instead.
        try {
            result = work();
        } catch (const std::exception& e) {
            log(std::string("ERROR: ") + e.what());
            result.error = e.what();
            result.failed = true;
        }
        // Work that threw, or returned without noticing the cancel, is still reported as cancelled
        // if the user asked for it.
        result.cancelled = result.cancelled || cancel_requested_;
        subprocess_tracker::set_current_run(nullptr);
        // The worker's last act. The running flag falls and the queue is settled before finished
        // is emitted, so a slot connected to it can call start or continue_batch straight away.
        post([this, result] {
            running_ = false;
            if (!result.batch_continues || result.cancelled)
                batch_queue_.clear();
            emit finished(result);
        });
    });
}

// False means either that nothing is running or that this was a repeated press, which stops the
// run's programs. The first press also empties the batch queue, so no further video follows.
bool RunController::cancel() {
    if (!running_)
        return false;
    if (!cancel_requested_) {
        cancel_requested_ = true;
        batch_queue_.clear();
        return true;
    }
    run_programs_->stop();
    return false;
}

void RunController::stop_and_wait() {
    // A worker that has ended but was not joined still counts as joinable and goes through the
    // join below. After that, another call returns here.
    if (!worker_.joinable())
        return;
    cancel_requested_ = true;
    batch_queue_.clear();
    // A program the worker starts after this, before it sees the cancel, is killed as it
    // joins the stopped run.
    run_programs_->stop();
    worker_.join();
}

// With subfolders, "talk.mp4" and the typed folder "out" give "out/talk_elvora"; without them, the
// result is "out" itself.
fs::path video_output_folder(const RunRequest& request, const fs::path& video) {
    fs::path out = request.output_text;
    if (request.subfolder)
        out /= video.stem().string() + "_elvora";
    return out;
}

fs::path RunController::output_dir_for(const RunRequest& request, const fs::path& video) {
    const fs::path out = video_output_folder(request, video);
    // An existing folder is fine. A folder that can't be created throws, which ends this video's
    // work before any analysis begins.
    fs::create_directories(out);
    return out;
}

// These callbacks are called during the work on the worker thread, so the text or number is copied
// into the queued task and the signal is emitted later on the interface thread.
orchestrator::AnalyzeCallbacks RunController::analysis_callbacks() {
    orchestrator::AnalyzeCallbacks callbacks;
    callbacks.message = [this](const std::string& m) { log(m); };
    callbacks.status = [this](const std::string& m) {
        post([this, m] { emit status_changed(m); });
    };
    callbacks.fraction = [this](double f) { post([this, f] { emit progress_changed(f); }); };
    callbacks.cancel = [this] { return cancel_requested_.load(); };
    return callbacks;
}

RunResult RunController::analyze(const RunRequest& request, const fs::path& video) {
    RunResult result;
    result.kind = RunRequest::Kind::analyze;
    const fs::path out = output_dir_for(request, video);
    result.output_dir = out;
    const orchestrator::AnalyzeCallbacks callbacks = analysis_callbacks();
    const fs::path review = orchestrator::analyze(video.string(), request.mode, out, request.key,
                                                  std::nullopt, true, callbacks);
    // Set before the cancel check, so a cancelled analysis still hands back the path of its
    // partial review.
    result.review = review;
    if (cancel_requested_) {
        log("Analysis cancelled. Partial results saved.");
        result.cancelled = true;
        return result;
    }
    result.completion = "Analysis complete";
    // In a batch, the next video is analysed once this one's review has been mixed.
    result.batch_continues = true;
    // The document is read back only to put the number of descriptions in the status. If that
    // fails, the plain "Analysis complete" stands and the run still counts as successful.
    try {
        const auto document = orchestrator::read_review(review);
        const auto n = document.descriptions.size();
        const bool stopped = document.stopped_early.has_value();
        result.completion =
            stopped ? fmt::format("Analysis stopped early \u2014 {} descriptions; see the log", n)
                    : fmt::format("Analysis complete \u2014 {} descriptions generated", n);
    } catch (const std::exception&) {
    }
    return result;
}

void RunController::report_outputs(const std::vector<fs::path>& made, std::size_t failed,
                                   const std::string& done, RunResult& result) {
    for (const auto& path : made)
        log("Output: " + path.string());
    result.made = made;
    // Failed deliverables set this flag but leave the error text empty; launch fills the error
    // only when an exception ended the run.
    result.failed = failed > 0;
    // With nothing written and nothing failed, the completion stays empty and no list is sent.
    // Otherwise, 2 written and 1 failed gives "2 saved, 1 failed", and 3 written after a mix gives
    // "Mixing complete — 3 outputs saved".
    if (made.empty() && failed == 0)
        return;
    result.completion =
        failed > 0 ? finished_with_errors(made.size(), failed)
                   : done + " \u2014 " + count_text(made.size(), "output saved", "outputs saved");
    // After a failure too, so that the list does not go on showing an earlier run's files.
    post([this, made] { emit outputs_made(made); });
}

RunResult RunController::mix(const RunRequest& request) {
    RunResult result;
    result.kind = RunRequest::Kind::mix;
    fs::create_directories(request.mix_folder);
    orchestrator::MixCallbacks callbacks;
    callbacks.message = [this](const std::string& m) { log(m); };
    callbacks.status = [this](const std::string& m) {
        post([this, m] { emit status_changed(m); });
    };
    callbacks.cancel = [this] { return cancel_requested_.load(); };
    const MixOutcome outcome =
        mix_outcome([this](const std::string& m) { log(m); },
                    [&] {
                        return orchestrator::mix(request.review, request.mix_folder, true,
                                                 callbacks, request.exports);
                    });
    report_outputs(outcome.made, outcome.failed, "Mixing complete", result);
    // Keeps the queue of a batch of analyses alive through the mix of one video's review; launch
    // empties it when this is false.
    result.batch_continues = !cancel_requested_;
    return result;
}

RunResult RunController::process_one(const RunRequest& request, const fs::path& video) {
    RunResult result;
    result.kind = RunRequest::Kind::process;
    const fs::path out = output_dir_for(request, video);
    result.output_dir = out;
    const orchestrator::AnalyzeCallbacks callbacks = analysis_callbacks();
    const MixOutcome outcome = mix_outcome([this](const std::string& m) { log(m); },
                                           [&] {
                                               return orchestrator::process(
                                                   video.string(), request.mode, out, request.key,
                                                   std::nullopt, true, callbacks, request.exports);
                                           });
    report_outputs(outcome.made, outcome.failed, "Complete", result);
    if (outcome.made.empty() && outcome.failed == 0)
        log("No output files produced (no describable content).");
    return result;
}

RunResult RunController::process(const RunRequest& request) {
    if (request.videos.size() == 1)
        return process_one(request, request.videos.front());
    // A batch: one video after another, each failure logged and passed.
    const std::size_t n = request.videos.size();
    RunResult last;
    last.kind = RunRequest::Kind::process;
    for (std::size_t i = 0; i < n; ++i) {
        // Checked before each video, so a cancel during video 2 of 4 is logged as "cancelled at
        // video 3 of 4", the first one not started.
        if (cancel_requested_) {
            log(fmt::format("Batch cancelled at video {} of {}.", i + 1, n));
            last.cancelled = true;
            return last;
        }
        log("");
        log(batch_heading(i + 1, n, request.videos[i]));
        try {
            last = process_one(request, request.videos[i]);
        } catch (const std::exception& e) {
            log(std::string("ERROR: ") + e.what());
        }
    }
    log("");
    log(fmt::format("\u2550\u2550\u2550 Batch complete: {} videos processed \u2550\u2550\u2550",
                    n));
    return last;
}

RunResult RunController::add_standard(const RunRequest& request) {
    RunResult result;
    result.kind = RunRequest::Kind::add_standard;
    orchestrator::add_standard_descriptions(
        request.review, [this](const std::string& m) { log(m); },
        [this] { return cancel_requested_.load(); },
        [this](const std::string& m) { post([this, m] { emit status_changed(m); }); },
        request.sends ? request.key : std::nullopt);
    if (cancel_requested_) {
        result.cancelled = true;
        return result;
    }
    result.review = request.review;
    result.completion = "Standard descriptions added";
    return result;
}

}  // namespace elvora::gui
