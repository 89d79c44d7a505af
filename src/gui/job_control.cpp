// Job control: one run at a time on a worker thread; its log, status, progress and completion
// reach the window through queued calls, in the order they were posted.
#include <fstream>
#include <thread>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/review/review_document.hpp"
#include "analysis/review/review_edits.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "gui/main_window.hpp"
#include "gui/review_window.hpp"
#include "render/mix_run.hpp"
#include "system/subprocess_tracker.hpp"
#include "system/workspace.hpp"

namespace elvora::gui {

namespace fs = std::filesystem;

namespace {

// The whole of a small text file, such as a review document; empty when it cannot be read.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* const kBellKeywords[] = {"Mixing",    "Loading",    "Analyzing",  "Exporting",
                                     "Filtering", "Assembling", "Extracting", "Generating TTS"};

// The deliverables of a mix (or process) run, also those written before a failed one ended it
// (its message is logged).
struct MixOutcome {
    std::vector<fs::path> made;
    std::size_t failed = 0;
};

template <typename Job>
MixOutcome mix_outcome(const std::function<void(const std::string&)>& log, Job&& job) {
    try {
        return {job(), 0};
    } catch (const orchestrator::DeliverablesFailed& e) {
        log(std::string("ERROR: ") + e.what());
        return {e.made(), e.failed().size()};
    }
}

std::string count_text(std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string finished_with_errors(std::size_t saved, std::size_t failed) {
    return fmt::format("Mixing finished with errors \u2014 {} saved, {} failed (see the log)", saved,
                       failed);
}

}  // namespace

void ElvoraApp::post(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

ElvoraApp::RunChoices ElvoraApp::read_choices() {
    RunChoices choices;
    auto read = [&] {
        choices.mode = mode_menu_->currentText().toStdString();
        choices.output_text = output_entry_->text().trimmed().toStdString();
        choices.subfolder = subfolder_box_->isChecked();
        choices.exports = selected_exports();
    };
    if (QThread::currentThread() == thread())
        read();
    else
        QMetaObject::invokeMethod(this, read, Qt::BlockingQueuedConnection);
    return choices;
}

void ElvoraApp::set_status(const std::string& message) {
    post([this, message] { show_status(message); });
}

void ElvoraApp::show_status(const std::string& message) {
    status_label_->setText(QString::fromStdString(message));
    status_label_->setAccessibleName("Status: " + status_label_->text());
    // Screen readers hear the new status, not only see it.
    QAccessibleEvent changed(status_label_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    if (config::ACCESSIBILITY_SOUNDS) {
        for (const char* keyword : kBellKeywords) {
            if (message.find(keyword) != std::string::npos) {
                ring_bell();
                break;
            }
        }
    }
}

void ElvoraApp::set_progress(double fraction) {
    post([this, fraction] {
        if (fraction < 1.0) {
            progress_->setRange(0, 1000);
            progress_->setValue(static_cast<int>(fraction * 1000));
        } else {
            progress_->setRange(0, 0);
        }
    });
}

void ElvoraApp::ring_bell() {
    QApplication::beep();
}

void ElvoraApp::run_threaded(Work work) {
    if (running_) {
        log("Already processing. Please wait.");
        return;
    }
    running_ = true;
    cancel_requested_ = false;
    hide_settings();  // settings changed now would not reach this run
    set_buttons_enabled(false);
    cancel_button_->show();
    set_status("Processing...");
    progress_->setRange(0, 0);
    progress_->show();
    std::thread([this, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            log(std::string("ERROR: ") + e.what());
        }
        post([this] { on_complete(); });
    }).detach();
}

void ElvoraApp::on_complete() {
    running_ = false;
    cancel_requested_ = false;
    bool advance = false;
    {
        std::lock_guard lock(handover_);
        advance = batch_advance_pending_;
        batch_advance_pending_ = false;
    }
    if (advance) {
        advance_batch();
        if (running_)
            return;
    }
    set_buttons_enabled(true);
    cancel_button_->hide();
    progress_->hide();
    if (config::ACCESSIBILITY_SOUNDS)
        ring_bell();
    std::string message;
    {
        std::lock_guard lock(handover_);
        message.swap(completion_msg_);
    }
    if (message.empty()) {
        show_status("Ready");
    } else {
        show_status(message);
        QTimer::singleShot(3000, this, [this] { show_status("Ready"); });
    }
    emit run_finished();
}

std::optional<std::vector<fs::path>> ElvoraApp::checked_videos() {
    if (!validate_input())
        return std::nullopt;
    if (!is_batch_)
        return std::vector<fs::path>{*input_path_};
    auto videos = scan_video_files(*input_path_);
    if (videos.empty()) {
        log("ERROR: No video files found in folder.");
        return std::nullopt;
    }
    return videos;
}

void ElvoraApp::run_analyze() {
    const auto checked = checked_videos();
    if (!checked)
        return;
    const auto& videos = *checked;
    if (is_batch_) {
        batch_queue_.assign(videos.begin() + 1, videos.end());
        batch_index_ = 1;
        batch_total_ = static_cast<int>(videos.size());
        log(fmt::format("\u2550\u2550\u2550 Batch: Video 1 of {}: {} \u2550\u2550\u2550",
                        batch_total_, videos.front().filename().string()));
        const fs::path first = videos.front();
        run_threaded([this, first] { do_analyze(first); });
    } else {
        batch_queue_.clear();
        const fs::path video = *input_path_;
        run_threaded([this, video] { do_analyze(video); });
    }
}

fs::path ElvoraApp::fix_output_dir(const fs::path& video, const RunChoices& choices) {
    fs::path out = choices.output_text;
    if (choices.subfolder)
        out /= video.stem().string() + "_elvora";
    fs::create_directories(out);
    std::lock_guard lock(handover_);
    output_dir_ = out;
    return out;
}

std::optional<std::string> ElvoraApp::run_key() {
    std::lock_guard lock(handover_);
    return run_key_;
}

orchestrator::AnalyzeCallbacks ElvoraApp::run_callbacks() {
    orchestrator::AnalyzeCallbacks callbacks;
    callbacks.message = [this](const std::string& m) { log(m); };
    callbacks.status = [this](const std::string& m) { set_status(m); };
    callbacks.fraction = [this](double f) { set_progress(f); };
    callbacks.cancel = [this] { return cancel_requested_.load(); };
    return callbacks;
}

void ElvoraApp::do_analyze(const fs::path& video) {
    const RunChoices choices = read_choices();
    const fs::path out = fix_output_dir(video, choices);
    const auto callbacks = run_callbacks();
    const fs::path review = orchestrator::analyze(video.string(), choices.mode, out, run_key(),
                                                  std::nullopt, true, callbacks);
    {
        std::lock_guard lock(handover_);
        review_path_ = review;
    }
    if (cancel_requested_) {
        log("Analysis cancelled. Partial results saved.");
        post([this] { batch_queue_.clear(); });
        post([this] {
            mix_button_->setEnabled(true);
            open_review_button_->setEnabled(true);
        });
        return;
    }
    std::string message = "Analysis complete";
    try {
        const auto document = orchestrator::parse_review_text(read_text_file(review));
        const auto n = document.at("descriptions").size();
        const bool stopped =
            document.contains("stopped_early") && !document["stopped_early"].is_null();
        message = stopped
                      ? fmt::format("Analysis stopped early \u2014 {} descriptions; see the log", n)
                      : fmt::format("Analysis complete \u2014 {} descriptions generated", n);
    } catch (const std::exception&) {
    }
    {
        std::lock_guard lock(handover_);
        completion_msg_ = message;
    }
    post([this] { on_analyze_complete(); });
}

void ElvoraApp::on_analyze_complete() {
    open_review_button_->setEnabled(true);
    mix_button_->setEnabled(true);
    std::error_code error;
    if (review_path_ && fs::exists(*review_path_, error))
        show_review_window();
}

void ElvoraApp::show_review_window() {
    if (review_window_open() || !review_path_)
        return;
    ReviewHost host;
    host.parent = this;
    host.on_save = [this](const fs::path& review) { on_review_saved(review); };
    host.on_add_standard = [this](const fs::path& review) { on_add_standard(review); };
    host.export_flag = [this](const std::string& key) { return export_flag(key); };
    host.set_export_flag = [this](const std::string& key, bool on) { set_export_flag(key, on); };
    host.redo_permission = [this]() -> std::pair<std::optional<std::string>, QString> {
        if (!check_api_key())
            return {std::nullopt, "Not sent: no Gemini API key is stored yet."};
        if (!confirm_cloud_disclosure())
            return {std::nullopt, "Not sent: the cloud processing notice was not accepted."};
        return {run_key(), QString()};
    };
    try {
        auto* window = new ReviewWindow(*review_path_, std::move(host));
        review_window_ = window;
        window->open();
    } catch (const std::exception& e) {
        log(std::string("ERROR: ") + e.what());
    }
}

ReviewWindow* ElvoraApp::review_window() const {
    return review_window_.data();
}

bool ElvoraApp::review_window_open() const {
    return !review_window_.isNull();
}

void ElvoraApp::run_mix() {
    std::error_code error;
    if (!review_path_ || !fs::exists(*review_path_, error)) {
        log("ERROR: No review file available. Run Analyze first.");
        return;
    }
    run_threaded([this] { do_mix(); });
}

void ElvoraApp::do_mix() {
    const RunChoices choices = read_choices();
    fs::path review;
    std::optional<fs::path> out;
    {
        std::lock_guard lock(handover_);
        review = *review_path_;
        out = output_dir_;
    }
    if (!out) {
        fs::path folder = choices.output_text;
        if (choices.subfolder && input_path_)
            folder /= input_path_->stem().string() + "_elvora";
        fs::create_directories(folder);
        out = folder;
    }
    orchestrator::MixCallbacks callbacks;
    callbacks.message = [this](const std::string& m) { log(m); };
    callbacks.status = [this](const std::string& m) { set_status(m); };
    callbacks.cancel = [this] { return cancel_requested_.load(); };
    const MixOutcome outcome = mix_outcome([this](const std::string& m) { log(m); }, [&] {
        return orchestrator::mix(review, out, true, callbacks, choices.exports);
    });
    const std::vector<fs::path>& made = outcome.made;
    const std::size_t failed = outcome.failed;
    for (const auto& path : made)
        log("Output: " + path.string());
    std::lock_guard lock(handover_);
    if (failed > 0)
        completion_msg_ = finished_with_errors(made.size(), failed);
    else if (!made.empty())
        completion_msg_ =
            "Mixing complete \u2014 " + count_text(made.size(), "output saved", "outputs saved");
    if (!made.empty())
        post([this, made] { show_output_files(made); });
    if (!cancel_requested_) {
        // The queue is the interface thread's: it decides when the completion runs.
        post([this] {
            std::lock_guard inner(handover_);
            batch_advance_pending_ = !batch_queue_.empty();
        });
    }
}

void ElvoraApp::advance_batch() {
    if (batch_queue_.empty()) {
        log("");
        log("\u2550\u2550\u2550 Batch complete \u2550\u2550\u2550");
        return;
    }
    const fs::path next = batch_queue_.front();
    batch_queue_.pop_front();
    ++batch_index_;
    log("");
    log(fmt::format("\u2550\u2550\u2550 Batch: Video {} of {}: {} \u2550\u2550\u2550", batch_index_,
                    batch_total_, next.filename().string()));
    run_threaded([this, next] { do_analyze(next); });
}

void ElvoraApp::run_process() {
    const auto checked = checked_videos();
    if (!checked)
        return;
    const auto& videos = *checked;
    if (is_batch_) {
        batch_queue_.clear();
        batch_total_ = static_cast<int>(videos.size());
        run_threaded([this, videos] { do_batch_process(videos); });
    } else {
        const fs::path video = *input_path_;
        run_threaded([this, video] { do_process(video); });
    }
}

void ElvoraApp::do_process(const fs::path& video) {
    const RunChoices choices = read_choices();
    const fs::path out = fix_output_dir(video, choices);
    const auto callbacks = run_callbacks();
    const MixOutcome outcome = mix_outcome([this](const std::string& m) { log(m); }, [&] {
        return orchestrator::process(video.string(), choices.mode, out, run_key(), std::nullopt,
                                     true, callbacks, choices.exports);
    });
    const std::vector<fs::path>& made = outcome.made;
    const std::size_t failed = outcome.failed;
    for (const auto& path : made)
        log("Output: " + path.string());
    if (made.empty() && failed == 0) {
        log("No output files produced (no describable content).");
        return;
    }
    {
        std::lock_guard lock(handover_);
        completion_msg_ = failed > 0 ? finished_with_errors(made.size(), failed)
                                     : "Complete \u2014 " + count_text(made.size(), "output saved",
                                                                       "outputs saved");
    }
    post([this, made] { show_output_files(made); });
}

void ElvoraApp::do_batch_process(const std::vector<fs::path>& videos) {
    const std::size_t n = videos.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (cancel_requested_) {
            log(fmt::format("Batch cancelled at video {} of {}.", i + 1, n));
            return;
        }
        log("");
        log(fmt::format("\u2550\u2550\u2550 Batch: Video {} of {}: {} \u2550\u2550\u2550", i + 1, n,
                        videos[i].filename().string()));
        try {
            do_process(videos[i]);
        } catch (const std::exception& e) {
            log(std::string("ERROR: ") + e.what());
        }
    }
    log("");
    log(fmt::format("\u2550\u2550\u2550 Batch complete: {} videos processed \u2550\u2550\u2550",
                    n));
}

void ElvoraApp::cancel() {
    if (!running_)
        return;
    if (!cancel_requested_) {
        cancel_requested_ = true;
        batch_queue_.clear();
        show_status("Cancelling...");
        log("Cancel requested \u2014 stopping after current operation. Press Cancel again to stop "
            "immediately.");
        return;
    }
    show_status("Force cancelling...");
    log("Force cancel \u2014 killing active processes...");
    subprocess_tracker::kill_all();
}

bool ElvoraApp::idle_main() const {
    return !running_ && !review_window_open();
}

void ElvoraApp::open_review_ui() {
    if (running_ || review_window_open())
        return;
    std::error_code error;
    if (!review_path_ || !fs::exists(*review_path_, error)) {
        open_review_file();
        return;
    }
    show_review_window();
}

void ElvoraApp::open_review_file(const std::optional<fs::path>& chosen) {
    if (running_)
        return;
    fs::path path;
    if (chosen) {
        path = *chosen;
    } else {
        const QString picked = QFileDialog::getOpenFileName(
            this, "Open a saved Elvora review", QString(),
            "Elvora review (*_elvora_review.json);;JSON files (*.json)");
        if (picked.isEmpty())
            return;
        path = picked.toStdString();
    }
    nlohmann::json document;
    try {
        document = orchestrator::read_review(path);
    } catch (const std::exception& e) {
        log(std::string("ERROR: ") + e.what());
        return;
    }
    review_path_ = fs::absolute(path);
    output_dir_ = review_path_->parent_path();
    batch_queue_.clear();
    batch_index_ = 0;
    batch_total_ = 0;
    is_batch_ = false;
    const std::string video = document.value("input_file", std::string());
    std::error_code error;
    if (!video.empty() && fs::exists(video, error)) {
        input_path_ = fs::path(video);
        input_label_->setText(QString::fromStdString(input_path_->filename().string()));
        input_label_->setStyleSheet("");
        mode_label_->setText("Single file");
        if (output_entry_->text().trimmed().isEmpty())
            output_entry_->setText(QString::fromStdString(output_dir_->string()));
    } else {
        input_path_.reset();
        input_label_->setText("No file selected");
        input_label_->setStyleSheet("color: grey;");
        mode_label_->clear();
        log(
            fmt::format("Note: the video this review was made from is missing ({}). You can "
                        "review the descriptions, but mixing needs the video back in place.",
                        video));
    }
    const std::string mode = document.value("mode", std::string("standard"));
    mode_menu_->setCurrentText(QString::fromStdString(mode));
    build_export_checkboxes();
    set_buttons_enabled(true);
    log("Opened saved review: " + review_path_->string());
    open_review_ui();
}

void ElvoraApp::on_review_saved(const fs::path& review) {
    review_path_ = review;
    log("Review saved. Starting mix...");
    run_threaded([this] { do_mix(); });
}

void ElvoraApp::on_add_standard(const fs::path& review) {
    bool sends = true;
    try {
        sends = orchestrator::sends_to_gemini(
            orchestrator::parse_review_text(read_text_file(review)));
    } catch (const std::exception&) {
        // the run itself reports what is wrong with the document
    }
    // The key is read here: the key store answers on the interface thread only.
    if (sends && !ready_to_send())
        return;
    review_path_ = review;
    log("Adding standard descriptions to existing review...");
    run_threaded([this, review, sends] {
        const auto cancelled = [this] { return cancel_requested_.load(); };
        orchestrator::add_standard_descriptions(
            review, [this](const std::string& m) { log(m); }, cancelled,
            [this](const std::string& m) { set_status(m); },
            sends ? run_key() : std::nullopt);
        if (cancel_requested_)
            return;
        {
            std::lock_guard lock(handover_);
            completion_msg_ = "Standard descriptions added";
        }
        post([this] {
            mode_menu_->setCurrentText("both");
            build_export_checkboxes();
            on_analyze_complete();
        });
    });
}

void ElvoraApp::new_project() {
    cleanup_frames();
    input_path_.reset();
    is_batch_ = false;
    review_path_.reset();
    output_dir_.reset();
    batch_queue_.clear();
    batch_index_ = 0;
    batch_total_ = 0;
    input_label_->setText("No file selected");
    input_label_->setStyleSheet("color: grey;");
    mode_label_->clear();
    output_entry_->clear();
    mix_button_->setEnabled(false);
    refresh_start_buttons();
    show_output_files({});
    log_box_->clear();
    log("New project. Select a video file to begin.");
}

void ElvoraApp::cleanup_frames() {
    std::error_code error;
    if (review_path_ && fs::exists(*review_path_, error)) {
        try {
            const auto document =
                orchestrator::parse_review_text(read_text_file(*review_path_));
            const auto frames = document.value("frames_dir", std::string());
            if (!frames.empty()) {
                const fs::path workspace = fs::absolute(fs::path(frames)).parent_path();
                if (workspace::is_app_workspace(workspace))
                    workspace::cleanup_frames_workspace(workspace);
            }
        } catch (const std::exception&) {
        }
    }
    if (output_dir_)
        workspace::cleanup_frames_dir(*output_dir_);
}

void ElvoraApp::refresh_start_buttons() {
    const bool can_start = input_path_.has_value() && !running_;
    analyze_button_->setEnabled(can_start);
    process_button_->setEnabled(can_start);
    sync_menu_states();
    update_hints();
    if (!input_path_ && !running_)
        set_status("Choose a video file or folder to begin.");
}

void ElvoraApp::set_buttons_enabled(bool idle) {
    refresh_start_buttons();
    sync_update_button(idle);
    for (auto* button : {browse_button_, settings_button_, new_project_button_})
        button->setEnabled(idle);
    mix_button_->setEnabled(idle && review_path_.has_value());
    open_review_button_->setEnabled(idle);
    sync_menu_states();
    update_hints();
}

void ElvoraApp::update_hints() {
    const QString busy = "Processing. Wait for it to finish, or press Cancel.";
    const QString no_input =
        "Choose a video first: click Browse and pick a video file, or a folder of videos to "
        "process as a batch.";
    auto hint = [](QPushButton* button, const QString& text) {
        button->setToolTip(text);
        button->setAccessibleDescription(text);
    };
    hint(analyze_button_,
         running_ ? busy
         : !input_path_
             ? no_input
             : "Find slides, charts and on-screen text, then open the review window so you can "
               "check the descriptions before mixing.");
    hint(process_button_, running_ ? busy
                          : !input_path_
                              ? no_input
                              : "Analyze and mix in one step, skipping the review window.");
    hint(open_review_button_, running_        ? busy
                              : !review_path_ ? "Open a review you saved earlier with Save "
                                                "Descriptions."
                                              : "Reopen the review window to check and edit "
                                                "descriptions.");
    hint(mix_button_, running_ ? busy
                      : !review_path_
                          ? "Available after Analyze Video finishes, or after opening a saved "
                            "review."
                          : "Turn the approved descriptions into the audio and video exports.");
}

}  // namespace elvora::gui
